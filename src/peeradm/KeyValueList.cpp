/*
 * Loads and saves an ordered list of key/value pairs held in two parallel vectors, which only set
 * appends to, so they always have the same length. read splits each line at the first separator,
 * trims both sides and merges repeated keys through set. write first checks that every pair would
 * read back as itself, then replaces the file atomically.
 */
#include "peeradm/KeyValueList.h"

#include <fstream>

#include "common/FileUtils.h"

namespace {

bool isBlankOrControl(char c)
{
    const unsigned char byte = static_cast<unsigned char>(c);
    // Bytes 0 through 0x20 include space, tab, CR and LF, so trimming also drops the CR that
    // getline leaves at the end of a CRLF line.
    return byte <= 0x20 || byte == 0x7f;
}

std::string trimmed(const std::string& text, size_t begin, size_t end)
{
    while (begin < end && isBlankOrControl(text[begin]))
        ++begin;
    while (end > begin && isBlankOrControl(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

bool breaksLine(const std::string& text)
{
    // The explicit length of 3 keeps the NUL in the character set; a plain "\r\n" literal would
    // stop before it.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

} // namespace

bool KeyValueList::read(const StringArg& path, char separator, char comment)
{
    keys_.clear();
    values_.clear();
    if (path.isEmpty())
        return false;
    std::ifstream in(path.c_str());
    if (!in.is_open())
        return false;
    std::string line;
    while (std::getline(in, line)) {
        // Only the first separator splits the line, so "a=b=c" gives key "a" and value "b=c".
        const size_t sep = line.find(separator);
        if (sep == std::string::npos)
            continue;
        size_t end = line.size();
        if (comment != 0) {
            const size_t mark = line.find(comment);
            // A missing comment character is npos, which is never below a found separator, so such
            // a line passes; "#a=b" is skipped, while in "a=b#x" the comment only shortens the
            // value to "b".
            if (mark < sep)
                continue;
            if (mark != std::string::npos)
                end = mark;
        }
        const std::string key = trimmed(line, 0, sep);
        if (!key.empty())
            set(key, trimmed(line, sep + 1, end));
    }
    return true;
}

bool KeyValueList::write(const StringArg& path, char separator) const
{
    std::string text;
    for (int i = 0; i < count(); ++i) {
        const std::string& key = keys_[i];
        const std::string& value = values_[i];
        // A key that holds the separator, or any line break or NUL, would split differently on
        // reading, so the whole write is refused before the file is touched.
        if (key.empty() || key.find(separator) != std::string::npos || breaksLine(key) || breaksLine(value))
            return false;
        text += key + separator + value + "\n";
    }
    return FileUtils::writeFileAtomic(path, text, 0644).isOk();
}

void KeyValueList::set(const std::string& key, const std::string& value)
{
    const int i = indexOf(key);
    if (i >= 0) {
        values_[i] = value;
        return;
    }
    keys_.push_back(key);
    values_.push_back(value);
}

const std::string& KeyValueList::keyAt(int i) const
{
    static const std::string none;
    return i >= 0 && i < count() ? keys_[i] : none;
}

const std::string& KeyValueList::valueAt(int i) const
{
    static const std::string none;
    return i >= 0 && i < count() ? values_[i] : none;
}

int KeyValueList::indexOf(std::string_view key) const
{
    for (int i = 0; i < count(); ++i) {
        if (keys_[i] == key)
            return i;
    }
    return -1;
}
