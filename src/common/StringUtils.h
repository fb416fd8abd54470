#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/StringArg.h"

// Number and boolean parsing. On failure the output is 0 (false) and the
// result false.
bool parseLongArg(const StringArg& text, int64_t& out);
bool parseHexLongArg(const StringArg& text, int64_t& out);
bool parseIntArg(const StringArg& text, int32_t& out);
bool parseHexUIntArg(const StringArg& text, uint32_t& out);
// "true", "yes", "1", "on" and "false", "no", "0", "off", ignoring case.
bool parseBoolArg(const StringArg& text, bool& out);

void intToString(std::string& out, int value);
void longToString(std::string& out, long value);
void boolToString(std::string& out, bool value);

// Hexadecimal digits.
int hexDigitValue(char c);
int hexDigitValueOrZero(char c);
char hexDigitChar(int value, char letterBase);
char hexDigit(int value, bool lowerCase);
// Exactly 2, 4, 8 or 16 digits, most significant first, no terminator.
void formatHex8(char* out, uint8_t value, char letterBase);
void formatHex16(char* out, uint16_t value, char letterBase);
void formatHex32(char* out, uint32_t value, char letterBase);
void formatHex64(char* out, uint64_t value, char letterBase);
void toHexString8(std::string& out, uint8_t value, bool lowerCase);
void toHexString16(std::string& out, uint16_t value, bool lowerCase);
void toHexString32(std::string& out, uint32_t value, bool lowerCase);
void toHexString64(std::string& out, uint64_t value, bool lowerCase);
// The control tool's name for toHexString32.
inline std::string hexText32(uint32_t value, bool lowerCase)
{
    std::string out;
    toHexString32(out, value, lowerCase);
    return out;
}
// Appends two digits per byte; a separator other than NUL goes between bytes.
void appendHex(std::string& out, const void* bytes, int count, bool lowerCase, char separator);
// One-character text of the low four bits, upper case.
const char* hexDigitText(int value);

// Removes the bytes outside 0x21..0x7E at both ends (also every byte >= 0x80).
void assignTrimmed(std::string& out, const StringArg& text);
// These remove white space only.
void trimLeft(std::string& text);
void trimRight(std::string& text);
void trim(std::string& text);

// The text without its CR and LF bytes: a value from outside written into a
// line-based file (status variables, state files) must not start a line of
// its own.
std::string withoutLineBreaks(const StringArg& text);
// Whether the text holds a byte below 0x20 or DEL: no name from outside
// (device ids, channel ids) may.
bool hasControlCharacter(const StringArg& text);

char toUpperChar(char c);
char toLowerChar(char c);
void toUpperInPlace(std::string& text);
void toLowerInPlace(std::string& text);
void toUpper(std::string& out, const StringArg& text);
void toLower(std::string& out, const StringArg& text);

// At the first occurrence of the separator; when absent returns false and
// leaves both outputs untouched.
bool splitAt(const StringArg& text, std::string& before, std::string& after, const StringArg& separator);
// Without the character: before = the whole text, after = "", false.
bool splitAtChar(std::string& before, std::string& after, const StringArg& text, char c);
// Appends the pieces a line reader with `delimiter` as line end would yield:
// no trailing empty piece, no piece at all for an empty text.
void splitInto(const StringArg& text, char delimiter, std::vector<std::string>& out);
std::vector<std::string> split(const StringArg& text, char delimiter);
void splitWords(const StringArg& text, std::vector<std::string>& out);
void joinInto(std::string& out, char separator, const std::vector<std::string>& items);
std::string join(char separator, const std::vector<std::string>& items);

// out = the pieces that have text, in order. A piece may refer to out itself.
void concat(std::string& out, const StringArg& p1 = StringArg::empty(), const StringArg& p2 = StringArg::empty(),
            const StringArg& p3 = StringArg::empty(), const StringArg& p4 = StringArg::empty(),
            const StringArg& p5 = StringArg::empty(), const StringArg& p6 = StringArg::empty(),
            const StringArg& p7 = StringArg::empty(), const StringArg& p8 = StringArg::empty(),
            const StringArg& p9 = StringArg::empty(), const StringArg& p10 = StringArg::empty());

// Copies at most size-1 bytes (and at most `limit`) and a NUL; returns the
// bytes copied. A size <= 0 writes nothing.
int copyToBuffer(char* dest, int size, const StringArg& text);
int copyToBufferN(char* dest, int size, const StringArg& text, int limit);

// Every byte but A-Z, a-z, 0-9 becomes %XX.
void urlEncode(std::string& out, const StringArg& text);
// A "%" with fewer than two characters behind it ends the text; "+" stays "+".
void urlDecode(std::string& out, const StringArg& text);

// scheme keeps its "://"; an IPv6 host comes without its brackets.
bool splitUrl(std::string& scheme, std::string& host, std::string& port, std::string& path, const StringArg& url);
bool buildUrl(const StringArg& scheme, const StringArg& host, const StringArg& port, const StringArg& path,
              std::string& out);

// One wide character per byte (read as signed char) and back; wide values
// outside 32..126 narrow to "?".
void widen(std::wstring& out, const char* text);
int wideLength(const wchar_t* text);
void narrow(std::string& out, const wchar_t* text);
