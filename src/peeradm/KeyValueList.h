#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/StringArg.h"

// The keys and values of a file of "key<separator>value" lines, in file
// order: the daemon's status variables ("hipvars.txt") as the control tool
// reads them.
class KeyValueList {
public:
    // Replaces the list with the file's pairs; false, with the list empty,
    // for an empty path or a file that cannot be opened. Lines are read whole,
    // so a long value never passes a piece of itself off as a line. A line
    // without the separator is skipped, and so is one whose comment character
    // (none when 0) stands before the separator; after it the comment
    // character ends the line. Key and value lose blanks, control characters
    // and DEL at both ends; an empty key is skipped; a repeated key replaces
    // the earlier value in its place.
    bool read(const StringArg& path, char separator, char comment = 0);
    // One "key<separator>value" line per pair, the file replaced whole; false
    // when a pair would not read back as itself or the write fails.
    bool write(const StringArg& path, char separator) const;

    // Replaces the value of an existing key, else appends the pair.
    void set(const std::string& key, const std::string& value);
    int count() const { return static_cast<int>(keys_.size()); }
    // Empty for an index out of range.
    const std::string& keyAt(int i) const;
    const std::string& valueAt(int i) const;
    // -1 when the key is absent.
    int indexOf(std::string_view key) const;
    bool has(std::string_view key) const { return indexOf(key) >= 0; }
    // Empty when the key is absent.
    const std::string& value(std::string_view key) const { return valueAt(indexOf(key)); }

private:
    std::vector<std::string> keys_;
    std::vector<std::string> values_;
};
