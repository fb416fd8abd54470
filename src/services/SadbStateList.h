#pragma once

// The pairs of "sadb.state" in file order, as the support feature's check of
// the security associations reads them. Unlike the control tool's list of
// status variables (peeradm/KeyValueList.h), the first of two equal keys wins
// and blanks around "=" stay part of key and value.

#include <string>
#include <string_view>

#include "common/StringArg.h"

namespace support {

class KeyValueList {
public:
    // Appends the file's pairs; nothing when it cannot be opened. Lines are
    // read in pieces of at most kPieceSize - 1 bytes, each piece a line. A
    // line loses its non-printable characters at both ends; one without "="
    // is no pair.
    static constexpr size_t kPieceSize = 8000;
    void load(const std::string& path);
    // The same rules on text already in memory.
    void parse(std::string_view text);

    // The value of the first equal key (exact, case-sensitive); false and ""
    // when there is none.
    bool lookup(std::string_view key, std::string& value) const;

    int size() const { return keys.size(); }
    const std::string& keyAt(int i) const { return keys.at(i); }
    const std::string& valueAt(int i) const { return values.at(i); }

private:
    void addLine(std::string_view line);

    StringList keys;
    StringList values;
};

} // namespace support
