#pragma once

#include <istream>
#include <map>
#include <string>

#include "common/StringArg.h"

// Files of key=value lines (hip.conf, nodrik.conf, ...), read and rewritten
// under the file's lock (FileLock). A line: leading white space is ignored; a
// line without the separator, or whose first '#' comes before it, is no
// entry; the key is the trimmed text before the first separator; a '#' more
// than one position after the separator starts a trailing comment; the value
// is trimmed and loses one pair of surrounding quotes (' or "). A later line
// of the same key wins. Other separators serve other files (TAB for rt_tables).
using KeyValueMap = std::map<std::string, std::string>;

// Adds every entry of the file to the map. False when the lock cannot be
// taken, or the file cannot be opened or read to its end.
bool readKeyValueFile(const StringArg& path, KeyValueMap& map, char separator = '=');

// The same line rules on a stream the caller opened, without a lock; false
// only when the stream is unreadable from the start.
bool parseKeyValueStream(std::istream& in, KeyValueMap& map, char separator = '=');

// Parses one line (left-trimmed in place). The comment is a blank followed by
// the text from the '#' on, or empty. False for a line that is no entry.
bool parseKeyValueLine(std::string& line, std::string& key, std::string& value, std::string& comment,
                       char separator = '=');

std::string formatKeyValueLine(const StringArg& key, const StringArg& value, char separator = '=');

// True when the entry can be written so that it reads back as given without
// changing the file's other lines: the key holds no separator, '#', white space
// or NUL, the value no CR, LF, NUL or comment start (" #"). A value with outer
// white space or quotes is written in double quotes.
bool isWritableKeyValue(const std::string& key, const std::string& value, char separator = '=');

// Rewrites the file to hold exactly the map's entries, keeping comments,
// foreign lines and the order of lines; new keys are appended in key order.
// The file is replaced atomically and only when something changed. False, with
// the file unchanged, when the lock cannot be taken, the file exists but
// cannot be read whole, an entry is not writable, or the write fails.
bool writeKeyValueFile(const StringArg& path, const KeyValueMap& map, char separator = '=');

// Sets one key of an '=' file under one lock across read and write. True
// without writing when the key already holds the value (an absent key holds
// the empty value).
bool setKeyValue(const StringArg& path, const StringArg& key, const StringArg& value);

// Removes every line of the key, under one lock across read and write.
bool eraseKeyValue(const StringArg& path, const StringArg& key, char separator = '=');

// The key's value in an '=' file; empty when absent or unreadable.
std::string getKeyValue(const StringArg& path, const StringArg& key);

// The decimal number at the start of the value (leading white space and a
// sign allowed, the rest ignored); the default when there is none or it lies
// outside the 32-bit range.
int getKeyValueInt(const StringArg& path, const StringArg& key, int defaultValue);

// Plain-function entry points for the protocol engine; 1 on success, else 0.
// file_get_key_value gives 1 only when the whole value fitted the buffer.
extern "C" {
int file_set_key_value(const char* path, const char* key, const char* value);
int file_get_key_value(char* buffer, int size, const char* path, const char* key);
int file_erase_key_value(const char* path, const char* key, char separator);
}
