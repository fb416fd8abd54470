/*
 * Table-driven tests of the free string helpers: strict parsing of integers, hex and booleans,
 * number and hex formatting, trimming and ASCII-only case mapping, splitting and joining, bounded
 * buffer copies, URL encoding, URL splitting and rebuilding, and narrow/wide conversion. Most
 * helpers write into an output argument, so the tests pre-fill it to show whether it is replaced,
 * left alone or reset when the call fails.
 */
#include "common/StringUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

TEST(StringUtilsTest, ParseIntArg)
{
    // A leading space is accepted but a trailing one is not, and values one past either int32
    // limit are rejected.
    const struct {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"42", true, 42},
        {" 42", true, 42},
        {"-2147483648", true, INT32_MIN},
        {"2147483647", true, INT32_MAX},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"42x", false, 0},
        {"42 ", false, 0},
        {"", false, 0},
        {" ", false, 0},
    };
    for (const auto& c : cases) {
        // The 99 pre-fill shows that a failed parse sets the output to 0.
        int32_t out = 99;
        EXPECT_EQ(c.ok, parseIntArg(c.text, out)) << '"' << c.text << '"';
        EXPECT_EQ(c.value, out) << '"' << c.text << '"';
    }
}

TEST(StringUtilsTest, ParseLongSaturatesLikeStrtoll)
{
    int64_t out = 0;
    // Overflow still succeeds and clamps to INT64_MAX, matching strtoll.
    EXPECT_TRUE(parseLongArg("99999999999999999999", out));
    EXPECT_EQ(INT64_MAX, out);
}

TEST(StringUtilsTest, ParseHexUIntArg)
{
    // Eight f digits is the maximum; nine digits overflow 32 bits, a 0x prefix is accepted and a
    // minus sign is rejected.
    const struct {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"ffffffff", true, 0xFFFFFFFFu},
        {"0x1A", true, 0x1Au},
        {"100000000", false, 0},
        {"-1", false, 0},
        {"fg", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t out = 99;
        EXPECT_EQ(c.ok, parseHexUIntArg(c.text, out)) << c.text;
        EXPECT_EQ(c.value, out) << c.text;
    }
}

TEST(StringUtilsTest, ParseBoolArg)
{
    const struct {
        const char* text;
        bool ok;
        bool value;
    } cases[] = {
        {"On", true, true},   {"TRUE", true, true}, {"yes", true, true},   {"1", true, true},
        {"off", true, false}, {"No", true, false},  {"0", true, false},    {"false", true, false},
        {"2", false, false},  {"", false, false},   {"onn", false, false},
    };
    for (const auto& c : cases) {
        // Pre-filled with the opposite value; every failing case expects false, so a failed parse
        // sets the output to false.
        bool out = !c.value;
        EXPECT_EQ(c.ok, parseBoolArg(c.text, out)) << c.text;
        EXPECT_EQ(c.value, out) << c.text;
    }
}

TEST(StringUtilsTest, NumbersToText)
{
    std::string out = "old";
    intToString(out, -7);
    EXPECT_EQ("-7", out);
    longToString(out, 1L << 40);
    EXPECT_EQ("1099511627776", out);
    boolToString(out, false);
    EXPECT_EQ("false", out);
}

TEST(StringUtilsTest, HexDigits)
{
    EXPECT_EQ(11, hexDigitValue('b'));
    EXPECT_EQ(11, hexDigitValue('B'));
    EXPECT_EQ(-1, hexDigitValue('g'));
    EXPECT_EQ(0, hexDigitValueOrZero('g'));
    // Values outside 0 to 15 give '?'.
    EXPECT_EQ('?', hexDigitChar(16, 'a'));
    EXPECT_EQ('?', hexDigitChar(-1, 'a'));
    EXPECT_EQ('e', hexDigit(14, true));
    EXPECT_EQ('E', hexDigit(14, false));
    // Only the low four bits are used: 0x1C & 0xF = 12, printed as C.
    EXPECT_STREQ("C", hexDigitText(0x1C));

    char buf[17] = {};
    formatHex16(buf, 0xAB, 'a');
    // Padded to four digits; the 'a' argument selects lowercase.
    EXPECT_STREQ("00ab", buf);
    formatHex64(buf, 0x0123456789ABCDEFull, 'A');
    EXPECT_STREQ("0123456789ABCDEF", buf);

    std::string out;
    toHexString8(out, 0x5, true);
    EXPECT_EQ("05", out);
    toHexString32(out, 0xBEEF, false);
    // Padded to eight digits; false gives uppercase here, as it does for hexDigit above.
    EXPECT_EQ("0000BEEF", out);
}

TEST(StringUtilsTest, AppendHexPutsSeparatorOnlyBetweenBytes)
{
    const unsigned char bytes[] = {0x00, 0xA1, 0xFF};
    std::string out = "mac ";
    // Appends to the existing text, with the separator only between bytes, never at the ends.
    appendHex(out, bytes, 3, true, ':');
    EXPECT_EQ("mac 00:a1:ff", out);
    out.clear();
    // A '\0' separator means none.
    appendHex(out, bytes, 3, false, '\0');
    EXPECT_EQ("00A1FF", out);
}

TEST(StringUtilsTest, AssignTrimmedRemovesEverythingOutsidePrintableAscii)
{
    std::string out;
    // Bytes outside printable ASCII, including the space, tab and DEL, are removed from both ends.
    assignTrimmed(out, " \tabc\x7f");
    EXPECT_EQ("abc", out);
    // The UTF-8 bytes of é are outside printable ASCII too, so they are removed at both ends.
    assignTrimmed(out, "\xc3\xa9"
                       "caf\xc3\xa9");
    EXPECT_EQ("caf", out);
    assignTrimmed(out, " \n ");
    EXPECT_EQ("", out);

    std::string s = "\xc3\xa9 caf\xc3\xa9 \t\n";
    // trim removes only whitespace and keeps the non-ASCII bytes.
    trim(s);
    EXPECT_EQ("\xc3\xa9 caf\xc3\xa9", s);
    s = "  x  ";
    trimLeft(s);
    EXPECT_EQ("x  ", s);
    trimRight(s);
    EXPECT_EQ("x", s);
}

TEST(StringUtilsTest, LineBreaksAndControlCharacters)
{
    EXPECT_EQ("ab=c", withoutLineBreaks("a\r\nb=c\n"));
    EXPECT_EQ("", withoutLineBreaks(static_cast<const char*>(nullptr)));
    EXPECT_EQ("a\tb", withoutLineBreaks("a\tb"));
    // Bytes of 0x80 and above do not count as control characters, while 0x7f does.
    EXPECT_FALSE(hasControlCharacter("BHI@32473#4712 \xc3\xa9"));
    for (const char* text : {"a\nb", "\t", "x\x7f", "\x1f"})
        EXPECT_TRUE(hasControlCharacter(text)) << text;
}

TEST(StringUtilsTest, CaseMappingIsAsciiOnly)
{
    std::string out;
    toUpper(out, "abc-\xe9");
    // Only ASCII letters change; the byte 0xE9 is left as it is.
    EXPECT_EQ("ABC-\xe9", out);
    toLower(out, "ABC");
    EXPECT_EQ("abc", out);
    std::string s = "MiXeD";
    toLowerInPlace(s);
    EXPECT_EQ("mixed", s);
}

TEST(StringUtilsTest, SplitAtFirstSeparator)
{
    std::string before = "keep";
    std::string after = "keep";
    // A failed split leaves both outputs untouched.
    EXPECT_FALSE(splitAt("a=b", before, after, "::"));
    EXPECT_EQ("keep", before);
    EXPECT_EQ("keep", after);
    EXPECT_TRUE(splitAt("a::b::c", before, after, "::"));
    EXPECT_EQ("a", before);
    EXPECT_EQ("b::c", after);

    std::string line = "key=value";
    // The input may also be one of the outputs.
    EXPECT_TRUE(splitAt(line, line, after, "="));
    EXPECT_EQ("key", line);
    EXPECT_EQ("value", after);

    // Unlike splitAt, splitAtChar without a separator puts the whole text in before and clears
    // after.
    EXPECT_FALSE(splitAtChar(before, after, "abc", '='));
    EXPECT_EQ("abc", before);
    EXPECT_EQ("", after);
    EXPECT_TRUE(splitAtChar(before, after, "k=v=w", '='));
    EXPECT_EQ("k", before);
    EXPECT_EQ("v=w", after);
}

TEST(StringUtilsTest, SplitIntoBehavesLikeALineReader)
{
    const struct {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}},
        {"a,b,", {"a", "b"}},
        {"a,,b", {"a", "", "b"}},
        {",a", {"", "a"}},
    };
    // Empty text gives no pieces, and a trailing separator adds no empty last piece, unlike
    // StringList::split.
    for (const auto& c : cases)
        EXPECT_EQ(c.pieces, split(c.text, ',')) << '"' << c.text << '"';

    std::vector<std::string> out = {"kept"};
    // splitInto appends to the vector rather than replacing its content.
    splitInto("x", ',', out);
    EXPECT_EQ((std::vector<std::string> {"kept", "x"}), out);

    out.clear();
    splitWords("  one\ttwo \n three ", out);
    EXPECT_EQ((std::vector<std::string> {"one", "two", "three"}), out);
}

TEST(StringUtilsTest, Join)
{
    EXPECT_EQ("", join(',', {}));
    EXPECT_EQ("a", join(',', {"a"}));
    EXPECT_EQ("a,,b", join(',', {"a", "", "b"}));
}

TEST(StringUtilsTest, ConcatSkipsEmptyPiecesAndMayReuseItsOutput)
{
    std::string out = "old";
    // Empty pieces add nothing; numbers and characters are formatted in place.
    concat(out, "a", "", "b", 7, '!');
    EXPECT_EQ("ab7!", out);
    // out is read as a piece while also being the output, and the result is still correct.
    concat(out, "<", out, ">");
    EXPECT_EQ("<ab7!>", out);
    concat(out);
    EXPECT_EQ("", out);
}

TEST(StringUtilsTest, CopyToBufferNeverOverruns)
{
    char buf[4];
    memset(buf, 'x', sizeof buf);
    // Copies at most size - 1 bytes, adds the NUL and returns the number copied: 3 for a 4-byte
    // buffer.
    EXPECT_EQ(3, copyToBuffer(buf, sizeof buf, "abcdef"));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(1, copyToBufferN(buf, sizeof buf, "abcdef", 1));
    EXPECT_STREQ("a", buf);
    buf[0] = 'x';
    // With size 0 nothing is written, not even the NUL.
    EXPECT_EQ(0, copyToBuffer(buf, 0, "abc"));
    EXPECT_EQ('x', buf[0]);
}

TEST(StringUtilsTest, UrlEncodeAndDecode)
{
    std::string out;
    urlEncode(out, "a b-c.d_e~f/\xff");
    // Only letters and digits stay as they are; space, punctuation, / and 0xFF are all
    // percent-encoded.
    EXPECT_EQ("a%20b%2Dc%2Ed%5Fe%7Ef%2F%FF", out);
    // + is not turned into a space.
    urlDecode(out, "a%20b%2Fc+d");
    EXPECT_EQ("a b/c+d", out);
    // An escape cut short at the end is dropped.
    urlDecode(out, "ab%4");
    EXPECT_EQ("ab", out);
    // An escape with non-hex digits decodes to a zero byte.
    urlDecode(out, "%zz!");
    EXPECT_EQ(std::string("\0!", 2), out);
}

TEST(StringUtilsTest, SplitUrl)
{
    // h:x shows that a non-numeric part after the colon is not a port and joins the path; a colon
    // after the first / is part of the path, and an empty or unclosed bracketed host fails.
    const struct {
        const char* url;
        bool ok;
        const char* scheme;
        const char* host;
        const char* port;
        const char* path;
    } cases[] = {
        {"https://[fe80::1]:8443/a/b", true, "https://", "fe80::1", "8443", "/a/b"},
        {"https://h:x/p", true, "https://", "h", "", "x/p"},
        {"https://host", true, "https://", "host", "", ""},
        {"https://host:443", true, "https://", "host", "443", ""},
        {"http://host/p:8", true, "http://", "host", "", "/p:8"},
        {"https://[::1]", true, "https://", "::1", "", ""},
        {"host:443/p", false, "", "", "", ""},
        {"https://", false, "", "", "", ""},
        {"https://:443/p", false, "", "", "", ""},
        {"https:///p", false, "", "", "", ""},
        {"https://[fe80::1/p", false, "", "", "", ""},
        {"https://[]:1/", false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        // Pre-filled with x, so the failing cases prove every output is cleared.
        std::string scheme = "x", host = "x", port = "x", path = "x";
        EXPECT_EQ(c.ok, splitUrl(scheme, host, port, path, c.url)) << c.url;
        EXPECT_EQ(c.scheme, scheme) << c.url;
        EXPECT_EQ(c.host, host) << c.url;
        EXPECT_EQ(c.port, port) << c.url;
        EXPECT_EQ(c.path, path) << c.url;
    }
}

TEST(StringUtilsTest, BuildUrlRoundTripsThroughSplitUrl)
{
    for (const char* url : {"https://[fe80::1]:8443/a/b", "https://host", "http://h:80", "https://h/p?q=1"}) {
        std::string scheme, host, port, path, rebuilt;
        ASSERT_TRUE(splitUrl(scheme, host, port, path, url)) << url;
        ASSERT_TRUE(buildUrl(scheme, host, port, path, rebuilt)) << url;
        EXPECT_EQ(url, rebuilt);
    }

    std::string out = "untouched";
    // An empty host or empty scheme fails and leaves the output unchanged.
    EXPECT_FALSE(buildUrl("https://", "", "1", "/", out));
    EXPECT_FALSE(buildUrl("", "h", "1", "/", out));
    EXPECT_EQ("untouched", out);
}

TEST(StringUtilsTest, WideTextConversions)
{
    std::wstring wide;
    widen(wide, "a\xe9");
    ASSERT_EQ(2u, wide.size());
    EXPECT_EQ(L'a', wide[0]);
    // Each char is sign-extended, so 0xE9 becomes a negative wchar_t.
    EXPECT_EQ(static_cast<wchar_t>(static_cast<signed char>('\xe9')), wide[1]);
    widen(wide, nullptr);
    EXPECT_TRUE(wide.empty());

    EXPECT_EQ(3, wideLength(L"abc"));
    EXPECT_EQ(0, wideLength(nullptr));

    std::string narrowed = "old";
    narrow(narrowed, L"a\x00e9\tb");
    // Both é and the tab fall outside printable ASCII and become '?'.
    EXPECT_EQ("a??b", narrowed);
    narrow(narrowed, nullptr);
    EXPECT_EQ("", narrowed);
}
