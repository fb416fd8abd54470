/*
 * Reads JSON text into JsonNode trees and writes escaped string text back. numberLength measures
 * how far a number runs, and Parser walks one buffer with a single position and a nesting depth.
 * The public entry points decide how much of the text must be consumed: parse wants exactly one
 * value with only whitespace around it, parseInto fills an existing JsonHash from the first '{',
 * and parseArray keeps only an array result. Nodes are made with new and owned by the caller. On
 * failure parse deletes what it built, while parseInto leaves the members already read in its
 * target.
 */
#include "common/JsonUtil.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>

namespace {

// Also treats \v and \f, the bytes from tab to carriage return, as whitespace.
bool isSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAlnum(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Only the text is folded to lower case, so word must be given in lower case; no byte past
// available is read.
bool matchesIgnoreCase(const char* text, size_t available, const char* word)
{
    size_t length = std::strlen(word);
    if (available < length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return true;
}

size_t digitRun(const char* text, size_t i, size_t length, bool hex)
{
    while (i < length && (hex ? isHexDigit(text[i]) : isDigit(text[i])))
        ++i;
    return i;
}

// How many characters strtold (C locale) would accept at `text`, found without
// looking past `length`: the server's number texts are kept exactly as
// written, and strtold itself may read beyond the end of the buffer.
size_t numberLength(const char* text, size_t length)
{
    size_t i = 0;
    if (i < length && (text[i] == '+' || text[i] == '-'))
        ++i;
    // "inf" or "infinity" in any case may follow the optional sign: "-Infinity" measures 9 and
    // "infx" measures 3.
    if (matchesIgnoreCase(text + i, length - i, "inf"))
        return i + (matchesIgnoreCase(text + i, length - i, "infinity") ? 8 : 3);
    if (matchesIgnoreCase(text + i, length - i, "nan")) {
        // "nan(abc_1)" is taken whole; without a closing ')' only the three letters count, so
        // "nan(x" measures 3.
        size_t end = i + 3;
        if (end < length && text[end] == '(') {
            size_t k = end + 1;
            while (k < length && (isAlnum(text[k]) || text[k] == '_'))
                ++k;
            if (k < length && text[k] == ')')
                return k + 1;
        }
        return end;
    }
    // A hex form needs "0x" right after the sign, and its fraction digits are hex too. Its
    // exponent letter is p, but the exponent digits stay decimal.
    bool hex = i + 1 < length && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X');
    size_t start = hex ? i + 2 : i;
    size_t end = digitRun(text, start, length, hex);
    size_t digits = end - start;
    // A dot joins the number only when digits stand on at least one side of it: "5." measures 2,
    // ".5" measures 2, and "." alone measures 0.
    if (end < length && text[end] == '.') {
        size_t fractionEnd = digitRun(text, end + 1, length, hex);
        digits += fractionEnd - (end + 1);
        if (digits > 0)
            end = fractionEnd;
    }
    if (digits == 0)
        return hex ? i + 1 : 0; // "0x" without digits is the number 0
    char exponent = hex ? 'p' : 'e';
    // An exponent counts only with at least one digit, so "1e" and "1e+" measure 1, and "-12.5e3x"
    // measures 7.
    if (end < length && (text[end] == exponent || text[end] == exponent - 'a' + 'A')) {
        size_t k = end + 1;
        if (k < length && (text[k] == '+' || text[k] == '-'))
            ++k;
        if (k < length && isDigit(text[k]))
            end = digitRun(text, k, length, false);
    }
    return end;
}

// A recursive-descent reader over one text; the position is shared by all
// steps of one parse.
class Parser {
public:
    Parser(const char* text, size_t length) : text_(text), length_(length) {}

    bool atEnd() const { return pos_ >= length_; }
    // current is valid only while atEnd is false; callers check atEnd first.
    char current() const { return text_[pos_]; }

    void skipWhitespace()
    {
        while (pos_ < length_ && isSpace(text_[pos_]))
            ++pos_;
    }

    // Jumps to the next occurrence of c without looking at the bytes in between; on false the
    // position is unchanged.
    bool seekChar(char c)
    {
        const void* found = pos_ < length_ ? std::memchr(text_ + pos_, c, length_ - pos_) : nullptr;
        if (!found)
            return false;
        pos_ = static_cast<size_t>(static_cast<const char*>(found) - text_);
        return true;
    }

    // The first byte picks the reader. Other bytes try a number first, so "NaN" or "-Infinity"
    // become a JsonNum before true, false and null are tried. A null result, also for an unknown
    // byte, makes every caller fail.
    JsonNode* readValue()
    {
        if (atEnd())
            return nullptr;
        switch (current()) {
        case '{': {
            auto hash = std::make_unique<JsonHash>();
            return readMembers(*hash) ? hash.release() : nullptr;
        }
        case '[':
            return readArray();
        case '"':
            return readString();
        default:
            if (JsonNode* number = readNumber())
                return number;
            if (JsonNode* flag = readBool())
                return flag;
            return readNull();
        }
    }

    // At "{": reads the members into `target` and steps over the "}".
    bool readMembers(JsonHash& target)
    {
        // Each nested object or array adds one level, and going past JsonUtil::kMaxDepth fails the
        // parse, which bounds the recursion.
        if (++depth_ > JsonUtil::kMaxDepth)
            return false;
        for (;;) {
            // The same step passes the opening brace and each comma, so a comma directly before
            // '}' is accepted: {"a":1,} reads one member.
            ++pos_; // over "{" or ","
            skipWhitespace();
            if (atEnd())
                return false;
            if (current() != '}') {
                if (!readMember(target))
                    return false;
                skipWhitespace();
                if (atEnd())
                    return false;
                if (current() == ',')
                    continue;
                if (current() != '}')
                    return false;
            }
            ++pos_;
            --depth_;
            return true;
        }
    }

    bool readMember(JsonHash& target)
    {
        if (current() != '"')
            return false;
        std::string key;
        if (!readStringText(key))
            return false;
        // Whatever stands between the key and its colon is skipped unseen.
        if (!seekChar(':'))
            return false;
        ++pos_;
        skipWhitespace();
        JsonNode* value = readValue();
        if (!value)
            return false;
        // A repeated key replaces the earlier value, so {"a":1,"a":2} keeps 2.
        target.set(std::move(key), value);
        return true;
    }

    JsonArray* readArray()
    {
        if (++depth_ > JsonUtil::kMaxDepth)
            return nullptr;
        // The array owns each appended element, so releasing it on any failure frees everything
        // read so far.
        auto array = std::make_unique<JsonArray>();
        ++pos_;
        skipWhitespace();
        if (!atEnd() && current() == ']') {
            ++pos_;
            --depth_;
            return array.release();
        }
        for (;;) {
            // A "]" right after a "," is no value, so a trailing comma fails here.
            JsonNode* value = readValue();
            if (!value)
                return nullptr;
            array->append(value);
            skipWhitespace();
            if (atEnd())
                return nullptr;
            if (current() == ']') {
                ++pos_;
                --depth_;
                return array.release();
            }
            if (current() != ',')
                return nullptr;
            ++pos_;
            skipWhitespace();
        }
    }

    JsonString* readString()
    {
        std::string value;
        return readStringText(value) ? new JsonString(std::move(value)) : nullptr;
    }

    // At a double quote: the unescaped text up to the closing quote.
    bool readStringText(std::string& out)
    {
        ++pos_;
        for (;;) {
            // Plain bytes, control bytes included, are copied in runs up to the next quote or
            // backslash; running out before a closing quote fails.
            size_t runStart = pos_;
            while (pos_ < length_ && text_[pos_] != '"' && text_[pos_] != '\\')
                ++pos_;
            out.append(text_ + runStart, pos_ - runStart);
            if (atEnd())
                return false;
            if (current() == '"') {
                ++pos_;
                return true;
            }
            ++pos_; // over the backslash
            if (atEnd())
                return false;
            char escaped = text_[pos_++];
            switch (escaped) {
            case '"':
            case '\\':
            case '/':
                out.push_back(escaped);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                if (length_ - pos_ < 4)
                    return false;
                long codePoint = hexValue(text_ + pos_);
                pos_ += 4;
                if (codePoint == 0)
                    return false;
                writeUtf8(out, codePoint);
                break;
            }
            default:
                return false;
            }
        }
    }

    JsonNum* readNumber()
    {
        size_t length = numberLength(text_ + pos_, length_ - pos_);
        if (length == 0)
            return nullptr;
        // The number text is kept exactly as measured, so 1.50 and 0x10 are stored as written.
        auto* number = new JsonNum(std::string(text_ + pos_, length));
        pos_ += length;
        return number;
    }

    JsonBool* readBool()
    {
        // Matching is case-sensitive and does not look at the byte that follows, so "truex" reads
        // true and leaves "x" for the caller to reject.
        if (matchesLiteral("true"))
            return new JsonBool(true);
        if (matchesLiteral("false"))
            return new JsonBool(false);
        return nullptr;
    }

    JsonNull* readNull() { return matchesLiteral("null") ? new JsonNull() : nullptr; }

    // The four characters after \u as strtol reads them in base 16, so that
    // "12zz" gives 0x12 and a sign or "0x" is taken too.
    static long hexValue(const char* four)
    {
        char digits[5];
        std::memcpy(digits, four, 4);
        digits[4] = '\0';
        return std::strtol(digits, nullptr, 16);
    }

    // Surrogate halves are encoded one by one; a negative value (read with a
    // sign) appends nothing.
    static void writeUtf8(std::string& out, long codePoint)
    {
        if (codePoint < 0)
            return;
        auto byte = [&out](long value) { out.push_back(static_cast<char>(value)); };
        // Example: 0x20AC is below 0x10000 and gives the bytes E2 82 AC; values of 0x110000 and
        // above append nothing.
        if (codePoint < 0x80) {
            byte(codePoint);
        } else if (codePoint < 0x800) {
            byte(0xC0 | (codePoint >> 6));
            byte(0x80 | (codePoint & 0x3F));
        } else if (codePoint < 0x10000) {
            byte(0xE0 | (codePoint >> 12));
            byte(0x80 | ((codePoint >> 6) & 0x3F));
            byte(0x80 | (codePoint & 0x3F));
        } else if (codePoint < 0x110000) {
            byte(0xF0 | (codePoint >> 18));
            byte(0x80 | ((codePoint >> 12) & 0x3F));
            byte(0x80 | ((codePoint >> 6) & 0x3F));
            byte(0x80 | (codePoint & 0x3F));
        }
    }

private:
    bool matchesLiteral(const char* word)
    {
        size_t length = std::strlen(word);
        // The length check keeps memcmp inside the buffer; the bytes must match exactly, so "True"
        // and "NULL" do not.
        if (length_ - pos_ < length || std::memcmp(text_ + pos_, word, length) != 0)
            return false;
        pos_ += length;
        return true;
    }

    const char* text_;
    size_t length_;
    size_t pos_ = 0;
    // Counts the containers open at the current position; it drops only when a container closes
    // successfully.
    int depth_ = 0;
};

bool tooLong(size_t length)
{
    return length > static_cast<size_t>(INT32_MAX);
}

} // namespace

// Whitespace may stand before and after the value, but anything else after it fails: "1 2" gives
// null, and the unique_ptr deletes the 1. Empty or all-whitespace text also gives null.
JsonNode* JsonUtil::parse(std::string_view text)
{
    if (tooLong(text.size()))
        return nullptr;
    Parser parser(text.data(), text.size());
    parser.skipWhitespace();
    if (parser.atEnd())
        return nullptr;
    std::unique_ptr<JsonNode> root(parser.readValue());
    if (!root)
        return nullptr;
    parser.skipWhitespace();
    return parser.atEnd() ? root.release() : nullptr;
}

// A negative length means the text ends at its NUL byte and is measured with strlen.
JsonNode* JsonUtil::parse(const char* text, int length)
{
    if (!text)
        return nullptr;
    return parse(std::string_view(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length)));
}

// Anything before the first '{' is skipped unseen, and the members are added to target without
// clearing it. On failure, members read before the error stay in target, as does anything it held
// before.
bool JsonUtil::parseInto(std::string_view text, JsonHash& target)
{
    if (tooLong(text.size()))
        return false;
    Parser parser(text.data(), text.size());
    if (!parser.seekChar('{') || !parser.readMembers(target))
        return false;
    parser.skipWhitespace();
    return parser.atEnd();
}

bool JsonUtil::parseInto(const char* text, JsonHash& target, int length)
{
    if (!text)
        return false;
    return parseInto(std::string_view(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length)), target);
}

// A valid result of another kind, such as an object, is deleted and null is returned.
JsonArray* JsonUtil::parseArray(std::string_view text)
{
    JsonNode* root = parse(text);
    if (root && root->type() == JSON_ARRAY)
        return static_cast<JsonArray*>(root);
    delete root;
    return nullptr;
}

// Bytes that need no escape are written in runs, one write per run; bytes from 0x80 up pass
// unchanged, and '/' is not escaped.
void JsonUtil::escape(std::string_view text, std::ostream& out)
{
    static const char hexDigits[] = "0123456789abcdef";
    size_t runStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.write(text.data() + runStart, static_cast<std::streamsize>(i - runStart));
        runStart = i + 1;
        switch (c) {
        case '"':
            out.write("\\\"", 2);
            break;
        case '\\':
            out.write("\\\\", 2);
            break;
        case '\b':
            out.write("\\b", 2);
            break;
        case '\t':
            out.write("\\t", 2);
            break;
        case '\n':
            out.write("\\n", 2);
            break;
        case '\f':
            out.write("\\f", 2);
            break;
        case '\r':
            out.write("\\r", 2);
            break;
        default: {
            // Raw control bytes are not valid inside a JSON string.
            char escaped[6] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0xF]};
            out.write(escaped, 6);
        }
        }
    }
    // Writes the run after the last escaped byte, or the whole text when nothing needed escaping.
    out.write(text.data() + runStart, static_cast<std::streamsize>(text.size() - runStart));
}
