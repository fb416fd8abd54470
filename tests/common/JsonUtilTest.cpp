/*
 * Tests JsonUtil's parser and writer. parse accepts exactly one value with surrounding whitespace
 * and a few lenient forms, reads numbers as strtold does but keeps their original text, limits
 * nesting to 512 containers and honours an explicit length. parseInto fills an existing hash from
 * the first object in a text, and parseArray returns only arrays. Written text is compact, orders
 * hash members by key bytes and escapes quotes, backslashes and control bytes.
 */
#include "common/JsonUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace {

std::unique_ptr<JsonNode> parseText(const std::string& text)
{
    // Takes ownership of the result, which is nullptr when the text is rejected.
    return std::unique_ptr<JsonNode>(JsonUtil::parse(text));
}

// The written form of a parsed text, or "<rejected>".
std::string reparse(const std::string& text)
{
    auto root = parseText(text);
    return root ? root->toJson() : "<rejected>";
}

std::string escaped(const std::string& text)
{
    std::ostringstream out;
    JsonUtil::escape(text, out);
    return out.str();
}

std::string nestedArrays(int depth)
{
    // For example, depth 3 gives "[[[]]]".
    return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace

TEST(JsonUtilTest, RejectsTextsThatAreNotExactlyOneValue)
{
    // These cover empty input, trailing values or characters, unclosed containers, missing or
    // extra separators, a trailing comma inside an array, unquoted keys, misspelled or wrongly
    // cased literals, and unterminated strings or escapes.
    const char* cases[] = {
        "",           "   \n\t",           "1 2",          "{\"a\":1} {}",
        "{\"a\":{}", // the inner object's brace does not close the outer one
        "{\"a\":1}}", "{\"a\":1}x",        "[1,]",         "[1 2]",        "[",   "-",    "{,}", "{a:1}", "{\"a\"}",
        "{\"a\":}",   "{\"a\":1 \"b\":2}", "{\"a\":[1,2}", "{\"a\":[1,]}", "tru", "True", "nul", "\"abc", "\"a\\x\"",
        "\"a\\",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(nullptr, parseText(text));
    }
}

TEST(JsonUtilTest, AcceptsTheLenientForms)
{
    // Lenient forms: a trailing comma in an object, junk or a second string between key and colon,
    // and a later duplicate key replacing the earlier one. Vertical tab and form feed count as
    // whitespace.
    const std::pair<const char*, const char*> cases[] = {
        {"{\"a\":1,}", "{\"a\":1}"},
        {"{ }", "{}"},
        {"[ ]", "[]"},
        {"{\"a\" junk :1}", "{\"a\":1}"},
        {"{\"a\" \"b\":2}", "{\"a\":2}"},
        {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        {" \t\r\n {\"a\" : [ 1 , true , null ] } \n\v\f", "{\"a\":[1,true,null]}"},
        {"\"text\"", "\"text\""},
        {"false", "false"},
    };
    for (const auto& [text, written] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(written, reparse(text));
    }
}

TEST(JsonUtilTest, LimitsNestingTo512Containers)
{
    // The limit counts containers, so 512 nested arrays pass and 513 fail. Objects count the same
    // way, and parseInto keeps the same limit.
    EXPECT_NE(nullptr, parseText(nestedArrays(512)));
    EXPECT_EQ(nullptr, parseText(nestedArrays(513)));
    EXPECT_EQ(nullptr, parseText(nestedArrays(600)));

    std::string objects;
    for (int i = 0; i < 513; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(513, '}');
    EXPECT_EQ(nullptr, parseText(objects));
    JsonHash target;
    EXPECT_FALSE(JsonUtil::parseInto(objects, target));
    // Deep but unclosed input must fail cleanly rather than exhaust the stack.
    EXPECT_EQ(nullptr, parseText(std::string(100000, '[')));
}

TEST(JsonUtilTest, WritesNumbersBackAsTheyWereRead)
{
    // Each number is written back exactly as read, in both array slots, and parses to JSON_NUM
    // even when it is hex, infinite or nan.
    const char* numbers[] = {"+1",  ".5",  "5.",        "0x10", "1e400",   "1.50",         "-0",
                             "007", "nan", "-Infinity", "INF",  "0x1.8p3", "nan(chars_1)", "1E-3"};
    for (const char* number : numbers) {
        SCOPED_TRACE(number);
        std::string text = std::string("{\"n\":[") + number + "," + number + "]}";
        EXPECT_EQ(text, reparse(text));
        auto root = parseText(number);
        ASSERT_NE(nullptr, root);
        EXPECT_EQ(JSON_NUM, root->type());
    }
}

TEST(JsonUtilTest, ReadsNumbersExactlyAsStrtoldDoes)
{
    // Inside an array, a number is accepted only when strtold takes all of it:
    // anything it leaves behind stops the array.
    const char* texts[] = {"1e",     "1e+",      "1e+5", "0x",   "0x.",  "0x.8", "0xg",     "0x1p",     "0x1p-2",
                           "0X1P+2", ".",        ".e1",  "+.5",  "- 1",  "1.e5", "infinit", "infinity", "nan(",
                           "nan()",  "nan(a b)", "NaN",  "+nan", "1..2", "12ab", "0x1.",    "1e5.5",    "--1"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // The expectation comes from strtold itself: a text counts only when strtold consumed at
        // least one character and stopped at the terminating NUL.
        char* end = nullptr;
        std::strtold(text, &end);
        bool whole = end != text && *end == '\0';
        EXPECT_EQ(whole, parseText(std::string("[") + text + "]") != nullptr);
    }
}

TEST(JsonUtilTest, DecodesStringEscapes)
{
    const std::pair<const char*, std::string> cases[] = {
        {"\"\\u0041\"", "A"},
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\u20AC\"", "\xE2\x82\xAC"},
        {"\"\\ud83d\\ude00\"", "\xED\xA0\xBD\xED\xB8\x80"},
        {"\"\\u12zz\"", "\x12"},
        {"\"a\\u-001b\"", "ab"},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
        {"\"raw\x01\x7f\xff\"", "raw\x01\x7f\xff"},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        auto root = parseText(text);
        ASSERT_NE(nullptr, root);
        EXPECT_EQ(value, root->stringValue());
    }
}

TEST(JsonUtilTest, RejectsBadUnicodeEscapes)
{
    // A zero code point is refused in values and keys alike, as are escapes without hex digits or
    // cut short by the end of the text.
    const char* cases[] = {
        "\"\\u0000\"", "\"\\u    \"",     "\"\\u0x\"x\"",
        "\"\\u12\"", // fewer than four characters before the end
        "\"\\u12",     "{\"\\u0000\":1}",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(nullptr, parseText(text));
    }
}

TEST(JsonUtilTest, WritesCompactTextWithMembersInByteOrder)
{
    // Keys are ordered by raw bytes, so "B" (0x42) sorts before "_" (0x5F), "a" (0x61) and any key
    // starting at 0x80 or above. The escaped slash is written plain, and 1.50 keeps its text.
    EXPECT_EQ("{\"a\":\"x/y\",\"b\":[1.50,true,null]}", reparse("{\"b\":[1.50,true,null],\"a\":\"x\\/y\"}"));
    EXPECT_EQ("{\"B\":1,\"_\":2,\"a\":3,\"\xC3\xA9\":4}", reparse("{\"\xC3\xA9\":4,\"a\":3,\"_\":2,\"B\":1}"));
}

TEST(JsonUtilTest, EscapesQuotesBackslashesAndControlBytes)
{
    EXPECT_EQ("\\\"\\\\/\\b\\f\\n\\r\\t", escaped("\"\\/\b\f\n\r\t"));
    EXPECT_EQ("\\u0000\\u0001\\u001f\x7f\xC3\xA9", escaped(std::string("\0\x01\x1f\x7f\xC3\xA9", 6)));

    JsonHash hash;
    hash.setText("k\"\n", "tab\there");
    EXPECT_EQ("{\"k\\\"\\n\":\"tab\\there\"}", hash.toJson());
}

TEST(JsonUtilTest, WrittenTreeParsesBackEqual)
{
    const std::string text = "{\"z\":{\"list\":[1,-2.5e3,\"\\u0001\\t\",[],{}],\"flag\":false},"
                             "\"\xF0\x9F\x98\x80\":null,\"s\":\"\\\"q\\\"\\\\\",\"n\":0x1F}";
    auto first = parseText(text);
    ASSERT_NE(nullptr, first);
    auto second = parseText(first->toJson());
    ASSERT_NE(nullptr, second);
    // The round trip must give an equal tree and identical written text.
    EXPECT_TRUE(first->equals(*second));
    EXPECT_EQ(first->toJson(), second->toJson());
}

TEST(JsonUtilTest, ReadsOnlyWithinTheGivenLength)
{
    const char text[] = "[12345]trailing";
    // A length of 7 stops parsing before the trailing text.
    auto whole = std::unique_ptr<JsonNode>(JsonUtil::parse(text, 7));
    ASSERT_NE(nullptr, whole);
    EXPECT_EQ("[12345]", whole->toJson());
    // The number must stop at the end of the text even though digits follow.
    auto number = std::unique_ptr<JsonNode>(JsonUtil::parse("12345", 2));
    ASSERT_NE(nullptr, number);
    EXPECT_EQ("12", number->toJson());
    // A length of 6 cuts through the escape, and a length of 3 leaves tru, so both are rejected. A
    // length of -1 reads up to the NUL.
    EXPECT_EQ(nullptr, JsonUtil::parse("\"\\u0041\"", 6));
    EXPECT_EQ(nullptr, JsonUtil::parse("true", 3));

    auto untilNul = std::unique_ptr<JsonNode>(JsonUtil::parse("[1] ", -1));
    ASSERT_NE(nullptr, untilNul);
    EXPECT_EQ("[1]", untilNul->toJson());
}

TEST(JsonUtilTest, ParseIntoSkipsAPrefixAndKeepsExistingMembers)
{
    JsonHash target;
    target.setInt("old", 1);
    target.setInt("a", 0);
    // The text before the object is skipped. a is overwritten, old stays, and trailing whitespace
    // is accepted.
    EXPECT_TRUE(JsonUtil::parseInto("update 12 {\"a\":2,\"b\":[3]} \n", target));
    EXPECT_EQ("{\"a\":2,\"b\":[3],\"old\":1}", target.toJson());
}

TEST(JsonUtilTest, ParseIntoFailureKeepsTheMembersReadBefore)
{
    // Each failure keeps the members read before the error. Text with no object at all leaves the
    // hash empty.
    const std::pair<const char*, const char*> cases[] = {
        {"no object here", "{}"},        {"{\"a\":1}}", "{\"a\":1}"},
        {"{\"a\":1}x", "{\"a\":1}"},     {"{\"a\":1,\"b\":[1,],\"c\":3}", "{\"a\":1}"},
        {"{\"a\":1,\"b\"", "{\"a\":1}"},
    };
    for (const auto& [text, kept] : cases) {
        SCOPED_TRACE(text);
        JsonHash target;
        EXPECT_FALSE(JsonUtil::parseInto(text, target));
        EXPECT_EQ(kept, target.toJson());
    }
}

TEST(JsonUtilTest, ParseArrayReturnsOnlyArrays)
{
    // parseArray rejects both an object and an unclosed array.
    std::unique_ptr<JsonArray> array(JsonUtil::parseArray("[1,\"a\"]"));
    ASSERT_NE(nullptr, array);
    EXPECT_EQ(2u, array->size());
    EXPECT_EQ(nullptr, JsonUtil::parseArray("{\"a\":1}"));
    EXPECT_EQ(nullptr, JsonUtil::parseArray("[1,"));
}
