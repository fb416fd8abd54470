/*
 * Turns file or in-memory text into key/value pairs: each line is trimmed of non-printable bytes
 * at both ends and split at its first "=", and the key and value are appended at the same index of
 * two parallel lists.
 */
#include "services/SadbStateList.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace support {

namespace {

bool isPrintable(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f;
}

} // namespace

void KeyValueList::load(const std::string& path)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "r"), fclose);
    if (!file)
        return;
    char buffer[kPieceSize];
    while (fgets(buffer, sizeof buffer, file.get()) != nullptr)
        addLine(buffer);
}

void KeyValueList::parse(std::string_view text)
{
    while (!text.empty()) {
        size_t length = text.find('\n');
        length = length == std::string_view::npos ? text.size() : length + 1;
        // Caps a piece at kPieceSize - 1 bytes, as fgets does in load: a 9000-byte line becomes
        // pieces of 7999 and 1001 bytes, each parsed on its own.
        length = std::min(length, kPieceSize - 1);
        addLine(text.substr(0, length));
        text.remove_prefix(length);
    }
}

void KeyValueList::addLine(std::string_view line)
{
    while (!line.empty() && !isPrintable(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && !isPrintable(line.back()))
        line.remove_suffix(1);
    // The first "=" splits, so "a=b=c" gives key "a" and value "b=c".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return;
    keys.add(std::string(line.substr(0, equals)));
    values.add(std::string(line.substr(equals + 1)));
}

bool KeyValueList::lookup(std::string_view key, std::string& value) const
{
    for (int i = 0; i < keys.size(); ++i)
        if (keys.at(i) == key) {
            value = values.at(i);
            return true;
        }
    value.clear();
    return false;
}

} // namespace support
