/*
 * Text helpers: parsing of numbers and booleans, decimal and hexadecimal formatting, trimming,
 * case mapping, splitting and joining, bounded copies, URL percent coding, URL splitting and
 * byte-to-wide conversion. All number parsers go through one strtoll-based routine and reset their
 * output before trying. Most functions that produce a std::string build it in a local and move it
 * into the output at the end, so an output may be the same string as an input. Case mapping and
 * hex digits are ASCII only and do not depend on the locale.
 */
#include "common/StringUtils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <strings.h>

namespace {

bool parseWithBase(const StringArg& text, int64_t& out, int base)
{
    // Reset first so that every failed parse leaves 0.
    out = 0;
    if (text.isEmpty())
        return false;
    char* end = nullptr;
    long long value = strtoll(text.c_str(), &end, base);
    // end at the start means no digits were read; a character other than NUL at end means trailing
    // text, so "12x" fails. strtoll itself accepts leading white space and a sign, and in base 16
    // a "0x" prefix.
    if (end == text.c_str() || *end != '\0')
        return false;
    out = value;
    return true;
}

bool isPrintableNonBlank(unsigned char c)
{
    return c >= 0x21 && c <= 0x7E;
}

} // namespace

bool parseLongArg(const StringArg& text, int64_t& out)
{
    return parseWithBase(text, out, 10);
}

bool parseHexLongArg(const StringArg& text, int64_t& out)
{
    return parseWithBase(text, out, 16);
}

bool parseIntArg(const StringArg& text, int32_t& out)
{
    int64_t value = 0;
    out = 0;
    // "3000000000" parses as a 64-bit value and is refused here, leaving out at 0.
    if (!parseLongArg(text, value) || value < INT32_MIN || value > INT32_MAX)
        return false;
    out = static_cast<int32_t>(value);
    return true;
}

bool parseHexUIntArg(const StringArg& text, uint32_t& out)
{
    int64_t value = 0;
    out = 0;
    // The unsigned cast makes a negative value huge, so "-1" fails here while "FFFFFFFF" passes.
    if (!parseHexLongArg(text, value) || static_cast<uint64_t>(value) > 0xFFFFFFFFull)
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

bool parseBoolArg(const StringArg& text, bool& out)
{
    // The result says whether the word was recognised, the output which value it means: "Off"
    // returns true with false, "maybe" returns false.
    out = false;
    for (const char* word : {"true", "yes", "1", "on"})
        if (text.equalsIgnoreCase(word)) {
            out = true;
            return true;
        }
    for (const char* word : {"false", "no", "0", "off"})
        if (text.equalsIgnoreCase(word))
            return true;
    return false;
}

void intToString(std::string& out, int value)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%d", value);
    out = buffer;
}

void longToString(std::string& out, long value)
{
    char buffer[100];
    snprintf(buffer, sizeof buffer, "%ld", value);
    out = buffer;
}

void boolToString(std::string& out, bool value)
{
    out = value ? "true" : "false";
}

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int hexDigitValueOrZero(char c)
{
    int value = hexDigitValue(c);
    // Any non-hex character counts as 0; urlDecode relies on this.
    return value < 0 ? 0 : value;
}

char hexDigitChar(int value, char letterBase)
{
    if (value >= 0 && value <= 9)
        return static_cast<char>('0' + value);
    if (value >= 10 && value <= 15)
        return static_cast<char>(letterBase + value - 10);
    // Values outside 0..15 give "?" rather than a letter past "F".
    return '?';
}

char hexDigit(int value, bool lowerCase)
{
    return hexDigitChar(value, lowerCase ? 'a' : 'A');
}

namespace {

void formatHexDigits(char* out, uint64_t value, int digits, char letterBase)
{
    // Fills from the last position backwards, taking the low four bits each time: 0x1A3 with 4
    // digits gives "01A3", and higher digits beyond the count are dropped.
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = hexDigitChar(static_cast<int>(value & 0xF), letterBase);
        value >>= 4;
    }
}

void hexString(std::string& out, uint64_t value, int digits, bool lowerCase)
{
    // 16 digits, the most any caller asks for, fit a 64-bit value.
    char buffer[16];
    formatHexDigits(buffer, value, digits, lowerCase ? 'a' : 'A');
    out.assign(buffer, digits);
}

} // namespace

void formatHex8(char* out, uint8_t value, char letterBase)
{
    formatHexDigits(out, value, 2, letterBase);
}
void formatHex16(char* out, uint16_t value, char letterBase)
{
    formatHexDigits(out, value, 4, letterBase);
}
void formatHex32(char* out, uint32_t value, char letterBase)
{
    formatHexDigits(out, value, 8, letterBase);
}
void formatHex64(char* out, uint64_t value, char letterBase)
{
    formatHexDigits(out, value, 16, letterBase);
}

void toHexString8(std::string& out, uint8_t value, bool lowerCase)
{
    hexString(out, value, 2, lowerCase);
}
void toHexString16(std::string& out, uint16_t value, bool lowerCase)
{
    hexString(out, value, 4, lowerCase);
}
void toHexString32(std::string& out, uint32_t value, bool lowerCase)
{
    hexString(out, value, 8, lowerCase);
}
void toHexString64(std::string& out, uint64_t value, bool lowerCase)
{
    hexString(out, value, 16, lowerCase);
}

void appendHex(std::string& out, const void* bytes, int count, bool lowerCase, char separator)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (int i = 0; i < count; ++i) {
        // Bytes 0x0F, 0xA0 in lower case with ':' give "0f:a0".
        if (i > 0 && separator != '\0')
            out += separator;
        out += hexDigit(p[i] >> 4, lowerCase);
        out += hexDigit(p[i] & 0xF, lowerCase);
    }
}

const char* hexDigitText(int value)
{
    static const char* const texts[16] = {"0", "1", "2", "3", "4", "5", "6", "7",
                                          "8", "9", "A", "B", "C", "D", "E", "F"};
    // Masking makes any int a valid index: 0x1C gives "C".
    return texts[value & 0xF];
}

void assignTrimmed(std::string& out, const StringArg& text)
{
    const auto* begin = reinterpret_cast<const unsigned char*>(text.c_str());
    const unsigned char* end = begin + text.length();
    // Each side stops at its first byte in 0x21..0x7E, so inner spaces stay: "  a b\n" gives "a
    // b".
    while (begin < end && !isPrintableNonBlank(*begin))
        ++begin;
    while (end > begin && !isPrintableNonBlank(end[-1]))
        --end;
    out.assign(reinterpret_cast<const char*>(begin), end - begin);
}

void trimLeft(std::string& text)
{
    size_t n = 0;
    while (n < text.size() && isspace(static_cast<unsigned char>(text[n])))
        ++n;
    text.erase(0, n);
}

void trimRight(std::string& text)
{
    size_t n = text.size();
    while (n > 0 && isspace(static_cast<unsigned char>(text[n - 1])))
        --n;
    text.erase(n);
}

void trim(std::string& text)
{
    trimRight(text);
    trimLeft(text);
}

std::string withoutLineBreaks(const StringArg& text)
{
    std::string out;
    // The result is never longer than the input, so one reservation suffices.
    out.reserve(static_cast<size_t>(text.length()));
    for (const char* p = text.c_str(); p != text.c_str() + text.length(); ++p)
        if (*p != '\n' && *p != '\r')
            out += *p;
    return out;
}

bool hasControlCharacter(const StringArg& text)
{
    // Bytes from 0x80 up are not counted, because each char is read as unsigned.
    for (const char* p = text.c_str(); p != text.c_str() + text.length(); ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return true;
    return false;
}

char toUpperChar(char c)
{
    // Only ASCII letters change, whatever the locale.
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char toLowerChar(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void toUpperInPlace(std::string& text)
{
    for (char& c : text)
        c = toUpperChar(c);
}

void toLowerInPlace(std::string& text)
{
    for (char& c : text)
        c = toLowerChar(c);
}

void toUpper(std::string& out, const StringArg& text)
{
    // Copied into a local first, so out may be the same string as text.
    std::string result(text.c_str(), text.length());
    toUpperInPlace(result);
    out = std::move(result);
}

void toLower(std::string& out, const StringArg& text)
{
    std::string result(text.c_str(), text.length());
    toLowerInPlace(result);
    out = std::move(result);
}

bool splitAt(const StringArg& text, std::string& before, std::string& after, const StringArg& separator)
{
    // An empty separator matches at the start, giving an empty before and the whole text after.
    const char* found = strstr(text.c_str(), separator.c_str());
    if (found == nullptr)
        return false;
    // The outputs may be the text itself: build both before assigning.
    std::string head(text.c_str(), found - text.c_str());
    std::string tail(found + separator.length());
    before = std::move(head);
    after = std::move(tail);
    return true;
}

bool splitAtChar(std::string& before, std::string& after, const StringArg& text, char c)
{
    int at = text.indexOf(c);
    if (at < 0) {
        std::string whole(text.c_str(), text.length());
        before = std::move(whole);
        after.clear();
        return false;
    }
    // "a=b=c" with '=' gives "a" and "b=c".
    std::string head(text.c_str(), at);
    std::string tail(text.c_str() + at + 1, text.length() - at - 1);
    before = std::move(head);
    after = std::move(tail);
    return true;
}

void splitInto(const StringArg& text, char delimiter, std::vector<std::string>& out)
{
    std::istringstream in(std::string(text.c_str(), text.length()));
    std::string piece;
    // getline treats the delimiter as a line end: "a,b," gives "a", "b" and ",a" gives "", "a".
    // The output is appended to, never cleared.
    while (std::getline(in, piece, delimiter))
        out.push_back(piece);
}

std::vector<std::string> split(const StringArg& text, char delimiter)
{
    std::vector<std::string> pieces;
    splitInto(text, delimiter, pieces);
    return pieces;
}

void splitWords(const StringArg& text, std::vector<std::string>& out)
{
    std::istringstream in(std::string(text.c_str(), text.length()));
    std::string word;
    // Extraction skips any run of white space, so no empty words arise.
    while (in >> word)
        out.push_back(word);
}

void joinInto(std::string& out, char separator, const std::vector<std::string>& items)
{
    // Built aside so that out may be one of the items.
    std::string result;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            result += separator;
        result += items[i];
    }
    out = std::move(result);
}

std::string join(char separator, const std::vector<std::string>& items)
{
    std::string result;
    joinInto(result, separator, items);
    return result;
}

void concat(std::string& out, const StringArg& p1, const StringArg& p2, const StringArg& p3, const StringArg& p4,
            const StringArg& p5, const StringArg& p6, const StringArg& p7, const StringArg& p8, const StringArg& p9,
            const StringArg& p10)
{
    // A piece may be out itself, so the result is built aside first.
    std::string result;
    // Each piece is appended up to its first NUL, so a std::string holding a NUL is cut there.
    for (const StringArg* piece : {&p1, &p2, &p3, &p4, &p5, &p6, &p7, &p8, &p9, &p10})
        if (piece->hasText())
            result.append(piece->c_str());
    out = std::move(result);
}

int copyToBuffer(char* dest, int size, const StringArg& text)
{
    if (size <= 0)
        return 0;
    // Size 5 with "abcdef" copies "abcd", adds a NUL and returns 4.
    int n = text.length() < size - 1 ? text.length() : size - 1;
    memcpy(dest, text.c_str(), n);
    dest[n] = '\0';
    return n;
}

int copyToBufferN(char* dest, int size, const StringArg& text, int limit)
{
    if (size <= 0)
        return 0;
    int n = text.length() < size - 1 ? text.length() : size - 1;
    // A negative limit adds no limit beyond the buffer size.
    if (limit >= 0 && n > limit)
        n = limit;
    memcpy(dest, text.c_str(), n);
    dest[n] = '\0';
    return n;
}

void urlEncode(std::string& out, const StringArg& text)
{
    std::string result;
    for (int i = 0; i < text.length(); ++i) {
        auto c = static_cast<unsigned char>(text.c_str()[i]);
        // The c < 0x80 test keeps locale letters above ASCII from passing unencoded; digits come
        // out upper case, so a space gives "%20" and "/" gives "%2F".
        if (isalnum(c) && c < 0x80) {
            result += static_cast<char>(c);
        } else {
            result += '%';
            result += hexDigit(c >> 4, false);
            result += hexDigit(c & 0xF, false);
        }
    }
    out = std::move(result);
}

void urlDecode(std::string& out, const StringArg& text)
{
    std::string result;
    const char* p = text.c_str();
    int n = text.length();
    for (int i = 0; i < n; ++i) {
        if (p[i] != '%') {
            result += p[i];
            continue;
        }
        // Fewer than three characters from the "%" on: the rest is dropped, so "ab%4" gives "ab".
        if (n - i < 3)
            break;
        // Non-hex characters count as 0: "%41" gives "A", "%G1" a byte 0x01.
        result += static_cast<char>(16 * hexDigitValueOrZero(p[i + 1]) + hexDigitValueOrZero(p[i + 2]));
        i += 2;
    }
    out = std::move(result);
}

bool splitUrl(std::string& scheme, std::string& host, std::string& port, std::string& path, const StringArg& url)
{
    // All outputs are cleared first, so a false result leaves them all empty.
    scheme.clear();
    host.clear();
    port.clear();
    path.clear();
    const std::string text(url.c_str(), url.length());
    const size_t marker = text.find("://");
    if (marker == std::string::npos)
        return false;
    size_t p = marker + 3;
    if (p >= text.size())
        return false;
    std::string hostPart;
    if (text[p] == '[') {
        const size_t close = text.find(']', p + 1);
        if (close == std::string::npos)
            return false;
        hostPart = text.substr(p + 1, close - p - 1);
        p = close + 1;
    } else {
        const size_t stop = text.find_first_of(":/", p);
        if (stop == std::string::npos) {
            scheme = text.substr(0, marker + 3);
            host = text.substr(p);
            return true;
        }
        hostPart = text.substr(p, stop - p);
        p = stop;
    }
    if (hostPart.empty())
        return false;
    std::string portPart;
    if (p < text.size() && text[p] == ':') {
        size_t digitsEnd = p + 1;
        // The port is only the run of digits after ":"; whatever follows it goes to path.
        while (digitsEnd < text.size() && isdigit(static_cast<unsigned char>(text[digitsEnd])))
            ++digitsEnd;
        portPart = text.substr(p + 1, digitsEnd - p - 1);
        p = digitsEnd;
    }
    scheme = text.substr(0, marker + 3);
    host = std::move(hostPart);
    port = std::move(portPart);
    path = text.substr(p);
    return true;
}

bool buildUrl(const StringArg& scheme, const StringArg& host, const StringArg& port, const StringArg& path,
              std::string& out)
{
    if (scheme.isEmpty() || host.isEmpty())
        return false;
    // The scheme is written as given; splitUrl's scheme already ends in "://".
    std::string result(scheme.c_str());
    // A host holding ":" is an IPv6 address and gets its brackets back, mirroring splitUrl.
    const bool bracket = host.indexOf(':') >= 0;
    if (bracket)
        result += '[';
    result += host.c_str();
    if (bracket)
        result += ']';
    if (port.hasText()) {
        result += ':';
        result += port.c_str();
    }
    if (path.hasText())
        result += path.c_str();
    out = std::move(result);
    return true;
}

void widen(std::wstring& out, const char* text)
{
    out.clear();
    if (text == nullptr)
        return;
    // The signed char cast makes bytes from 0x80 up negative before widening, so they do not map
    // to the values 128..255.
    for (const char* p = text; *p != '\0'; ++p)
        out += static_cast<wchar_t>(static_cast<signed char>(*p));
}

int wideLength(const wchar_t* text)
{
    if (text == nullptr)
        return 0;
    int n = 0;
    while (text[n] != L'\0')
        ++n;
    return n;
}

void narrow(std::string& out, const wchar_t* text)
{
    out.clear();
    if (text == nullptr)
        return;
    // Anything outside 32..126, those widened high bytes included, becomes "?", so widening and
    // narrowing keep only printable ASCII.
    for (const wchar_t* p = text; *p != L'\0'; ++p)
        out += (*p >= 32 && *p <= 126) ? static_cast<char>(*p) : '?';
}
