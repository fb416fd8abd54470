#include "common/KeyValueFile.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <vector>

#include "common/BasicLog.h"
#include "common/FileLock.h"
#include "common/FileUtils.h"
#include "common/StringUtils.h"

QVR_FILE_LOGGER("basiclib")

namespace {

using Lines = std::vector<std::string>;

std::string fullText(const StringArg& arg)
{
    return std::string(arg.c_str(), static_cast<size_t>(arg.length()));
}

void unquote(std::string& value)
{
    if (value.size() > 1 && value.front() == value.back() && (value.front() == '\'' || value.front() == '"'))
        value = value.substr(1, value.size() - 2);
}

// Reads the data file's lines; a file that does not exist reads as empty. Any
// other failure (unreadable, a read error, an over-long line) is false, so a
// rewrite never starts from a partial view of the file.
bool loadLines(const StringArg& path, Lines& lines)
{
    if (FileUtils::readLines(lines, path).isOk())
        return true;
    lines.clear();
    return !FileUtils::fileExists(path);
}

void parseLines(const Lines& lines, KeyValueMap& map, char separator)
{
    std::string work, key, value, comment;
    for (const std::string& line : lines) {
        work = line;
        if (parseKeyValueLine(work, key, value, comment, separator))
            map[key] = value;
    }
}

// The line that writes the entry so that it reads back exactly as given: the
// plain form, or the value in double quotes when the plain form would lose
// its outer white space or quotes. False when neither does: a CR, LF or NUL,
// a key the reader would not give back, a " #" that would start a comment.
bool entryLine(const std::string& key, const std::string& value, char separator, std::string& line)
{
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return false;
    std::string work, readKey, readValue, comment;
    for (const std::string& candidate :
         {formatKeyValueLine(key, value, separator), formatKeyValueLine(key, "\"" + value + "\"", separator)}) {
        work = candidate;
        if (parseKeyValueLine(work, readKey, readValue, comment, separator) && readKey == key && readValue == value &&
            comment.empty()) {
            line = candidate;
            return true;
        }
    }
    return false;
}

bool refuse(const std::string& key)
{
    QVR_LOG_ERROR(logger(), "refusing to write a key=value entry that would change the file's lines")
        .addParam("key", key);
    return false;
}

// Builds the new text from the old lines and the map and replaces the file
// when anything changed. The caller holds the lock. A file with a NUL byte is
// never rewritten: its lines could not be written back as they are.
bool rewrite(const StringArg& path, const Lines& lines, const KeyValueMap& map, char separator)
{
    for (const std::string& line : lines) {
        if (line.find('\0') != std::string::npos) {
            QVR_LOG_ERROR(logger(), "refusing to rewrite a key=value file that holds a NUL byte")
                .addParam("path", path.c_str());
            return false;
        }
    }
    std::string text;
    std::set<std::string> written;
    bool changed = false;
    std::string work, key, value, comment;
    for (size_t i = 0; i < lines.size(); ++i) {
        work = lines[i];
        if (!parseKeyValueLine(work, key, value, comment, separator)) {
            if (i + 1 == lines.size() && work.empty())
                break;
            text += work;
            text += '\n';
            continue;
        }
        auto entry = map.find(key);
        if (entry == map.end()) {
            changed = true;
            continue;
        }
        std::string line;
        if (entry->second != value) {
            if (!isWritableKeyValue(key, entry->second, separator) || !entryLine(key, entry->second, separator, line))
                return refuse(key);
            changed = true;
            text += line + comment;
        } else if (entryLine(key, value, separator, line)) {
            text += line + comment;
        } else {
            // An untouched entry that no written form reads back the same
            // keeps its line as it is.
            text += work;
        }
        text += '\n';
        written.insert(key);
    }
    for (const auto& [newKey, newValue] : map) {
        if (written.count(newKey) != 0)
            continue;
        std::string line;
        if (!isWritableKeyValue(newKey, newValue, separator) || !entryLine(newKey, newValue, separator, line))
            return refuse(newKey);
        text += line;
        text += '\n';
        changed = true;
    }
    if (!changed)
        return true;
    return FileUtils::writeFileAtomic(path, text, 0640).isOk();
}

// Takes the file's lock, reads its lines and hands them to `use`, whose result
// it returns, still under the lock. False without calling `use` when the lock
// cannot be taken or the file cannot be read whole; a missing file reads as
// empty only for the writers that create it (`missingIsEmpty`).
template <typename Use>
bool withLinesLocked(const StringArg& path, bool missingIsEmpty, Use use)
{
    FileLock lock(path);
    if (!lock.isLocked())
        return false;
    Lines lines;
    if (!(missingIsEmpty ? loadLines(path, lines) : FileUtils::readLines(lines, path).isOk()))
        return false;
    return use(lines);
}

} // namespace

bool parseKeyValueLine(std::string& line, std::string& key, std::string& value, std::string& comment, char separator)
{
    key.clear();
    value.clear();
    comment.clear();
    trimLeft(line);
    if (line.empty())
        return false;
    size_t sep = line.find(separator);
    if (sep == std::string::npos)
        return false;
    if (line.find('#') < sep)
        return false;
    key = line.substr(0, sep);
    trim(key);
    // A '#' right after the separator belongs to the value ("key=#x").
    size_t hash = sep + 2 <= line.size() ? line.find('#', sep + 2) : std::string::npos;
    if (hash != std::string::npos) {
        comment = " " + line.substr(hash);
        value = line.substr(sep + 1, hash - sep - 1);
    } else {
        value = line.substr(sep + 1);
    }
    trim(value);
    unquote(value);
    return true;
}

bool parseKeyValueStream(std::istream& in, KeyValueMap& map, char separator)
{
    if (!in.good())
        return false;
    std::string line, key, value, comment;
    while (std::getline(in, line)) {
        if (parseKeyValueLine(line, key, value, comment, separator))
            map[key] = value;
    }
    return true;
}

std::string formatKeyValueLine(const StringArg& key, const StringArg& value, char separator)
{
    std::string line = key.c_str();
    line += separator;
    line += value.c_str();
    return line;
}

bool isWritableKeyValue(const std::string& key, const std::string& value, char separator)
{
    // New keys are plain words, although the reader takes keys with inner
    // blanks from lines it finds.
    for (char c : key) {
        if (c == separator || c == '#' || c == '\0' || std::isspace(static_cast<unsigned char>(c)))
            return false;
    }
    std::string line;
    return entryLine(key, value, separator, line);
}

bool readKeyValueFile(const StringArg& path, KeyValueMap& map, char separator)
{
    return withLinesLocked(path, false, [&](const Lines& lines) {
        parseLines(lines, map, separator);
        return true;
    });
}

bool writeKeyValueFile(const StringArg& path, const KeyValueMap& map, char separator)
{
    return withLinesLocked(path, true, [&](const Lines& lines) { return rewrite(path, lines, map, separator); });
}

bool setKeyValue(const StringArg& path, const StringArg& key, const StringArg& value)
{
    std::string newKey = fullText(key);
    std::string newValue = fullText(value);
    if (!isWritableKeyValue(newKey, newValue, '='))
        return refuse(newKey);
    // One lock across read and write, so a change made by another writer in
    // between cannot be lost.
    return withLinesLocked(path, true, [&](const Lines& lines) {
        KeyValueMap map;
        parseLines(lines, map, '=');
        auto entry = map.find(newKey);
        if ((entry == map.end() ? std::string() : entry->second) == newValue)
            return true;
        map[newKey] = newValue;
        return rewrite(path, lines, map, '=');
    });
}

bool eraseKeyValue(const StringArg& path, const StringArg& key, char separator)
{
    return withLinesLocked(path, false, [&](const Lines& lines) {
        KeyValueMap map;
        parseLines(lines, map, separator);
        map.erase(fullText(key));
        return rewrite(path, lines, map, separator);
    });
}

std::string getKeyValue(const StringArg& path, const StringArg& key)
{
    KeyValueMap map;
    if (!readKeyValueFile(path, map, '='))
        return std::string();
    auto entry = map.find(fullText(key));
    return entry == map.end() ? std::string() : entry->second;
}

int getKeyValueInt(const StringArg& path, const StringArg& key, int defaultValue)
{
    std::string value = getKeyValue(path, key);
    const char* start = value.c_str();
    char* end = nullptr;
    errno = 0;
    long long number = strtoll(start, &end, 10);
    if (end == start || errno == ERANGE || number < INT_MIN || number > INT_MAX)
        return defaultValue;
    return static_cast<int>(number);
}

extern "C" {

int file_set_key_value(const char* path, const char* key, const char* value)
{
    return setKeyValue(path, key, value) ? 1 : 0;
}

int file_get_key_value(char* buffer, int size, const char* path, const char* key)
{
    std::string value = getKeyValue(path, key);
    int copied = copyToBuffer(buffer, size, value);
    return size > 0 && copied == static_cast<int>(value.size()) ? 1 : 0;
}

int file_erase_key_value(const char* path, const char* key, char separator)
{
    return eraseKeyValue(path, key, separator) ? 1 : 0;
}

} // extern "C"
