/*
 * Checks the JSON-like text parser: which whole texts it accepts or refuses, how it reads numbers,
 * very deep nesting, how a parserinfo hands over its result, reading a stream of objects, the
 * token printer, and building a request object from command words. textOf renders any parsed value
 * back through appendJson, or a marker when parsing gave no value, so each case compares one
 * string. parsed and sequence wrap the two parse entry points and free their results through
 * ScopedJson.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "peeradm/JsonTextParser.h"

using namespace std::string_literals;

namespace {

// Shown in place of text when parsing returns null, so a refused input compares as a string like
// any other case.
const char* kNoResult = "<no result>";

std::string textOf(const jsObject* value)
{
    if (!value)
        return kNoResult;
    std::string text;
    appendJson(text, value);
    return text;
}

std::string parsed(const std::string& text)
{
    // The length is passed explicitly, so NUL bytes inside a case reach the parser instead of
    // ending the text early.
    ScopedJson value(parseJsonText(text.data(), static_cast<long>(text.size())));
    return textOf(value.get());
}

std::string sequence(const std::string& text)
{
    ScopedJson value(parseJsonSequence(text.data(), static_cast<long>(text.size())));
    return textOf(value.get());
}

} // namespace

TEST(JsonTextParser, ParsesOrRejectsWholeTexts)
{
    // The accepted cases show the parser's extensions. Bare names read like quoted ones, but a
    // bare name with a digit is refused. Trailing commas are allowed. A repeated name keeps its
    // first position and takes the last value. A container under an empty name is dropped, while
    // an empty name with a scalar refuses the whole text. Text after the value is refused, except
    // for an unclosed string.
    const struct {
        std::string text;
        // The appendJson text expected for the case, or kNoResult when the parser is expected to
        // return null.
        std::string expected;
    } cases[] = {
        {"{\"a\":1}", "{ \"a\":1 }"},
        {"{\"abc\":1}", "{ \"abc\":1 }"},
        {" {abc:1} ", "{ \"abc\":1 }"}, // bare names read like quoted ones
        {"{a.b_c:\"x\"}", "{ \"a.b_c\":\"x\" }"},
        {"42", "42"},
        {"\"text\"", "\"text\""},
        {"[true,false,null,[],{}]", "[ true, false, null, [ ], { } ]"},
        {"{\"a\":{\"b\":[1,{\"c\":2}]},\"d\":3}", "{ \"a\":{ \"b\":[ 1, { \"c\":2 } ] }, \"d\":3 }"},
        {"[1,2,]", "[ 1, 2 ]"},
        {"{\"a\":1,}", "{ \"a\":1 }"},
        {"{\"a\":1,\"b\":2,\"a\":3}", "{ \"a\":3, \"b\":2 }"},
        {"{\"a\":[1],\"a\":{}}", "{ \"a\":{ } }"},
        {"{\"\":[1,2],\"b\":2}", "{ \"b\":2 }"}, // a container under an empty name is dropped
        {"{\"\":{\"x\":[3]}}", "{ }"},
        {"{\"a\":1:2}", "{ \"a\":1 }"}, // a number runs over the colon
        {"{\"a\":1} \"open", "{ \"a\":1 }"},
        {"\"a\\\"b\\\\c\\/d\\'e\"", "\"a\\\"b\\\\c/d'e\""},
        {"\"\\b\\f\\n\\r\\t\"", "\"\\b\\u000C\\n\\r\\t\""},
        {"\"\\u0041\\x\"", "\"?0041?\""},
        {"[1 2]", kNoResult},
        {"{\"\":1}", kNoResult},
        {"{a1:2}", kNoResult},
        {"{\"a\":\"open", kNoResult},
        {"[1,2", kNoResult},
        {"{\"a\":[1,{\"b\":", kNoResult},
        {"True", kNoResult},
        {"[NULL]", kNoResult},
        {"]", kNoResult},
        {"{\"a\":1]", kNoResult},
        {"[1}", kNoResult},
        {"{\"a\" 1}", kNoResult},
        {"{1:2}", kNoResult},
        {"[1,,2]", kNoResult},
        {"{\"a\"}", kNoResult}, // a name without its value
        {"{\"a\":}", kNoResult},
        {"{\"x\":{\"a\":},\"y\":[{}]}", kNoResult},
        {"1 2", kNoResult},
        {"{} {}", kNoResult},
        {"[1,\f2]", kNoResult},
        {"[1,\v2]", kNoResult},
        {std::string("[1,\0 2]", 7), kNoResult},
        // A name that starts with NUL would read as empty: refused, never placed.
        {"{\"\0\":[1]}"s, kNoResult},
        {"{\"\0\":{\"a\":[2]},\"b\":1}"s, kNoResult},
        {"{\"\0x\":1}"s, kNoResult},
        {"[1]#", kNoResult},
        {"", kNoResult},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, parsed(c.text)) << c.text;
}

TEST(JsonTextParser, NumbersReadAsStrtodReadsTheirToken)
{
    // A length of -1 makes the parser take the text up to its NUL. strtod reads each number token
    // from its start: a token it reads only in part (1.2.3, 7abc) keeps the value of its prefix,
    // and one it cannot read at all (-) becomes 0.
    ScopedJson value(parseJsonText("[+1, .5, 0x10, -inf, 1.2.3, -, 1e3, 7abc]", -1));
    const jsArray* items = jsObject::asArray(value.get());
    ASSERT_NE(nullptr, items);
    // strtod also accepts hex and infinity, which is why 0x10 is 16 and -inf is negative infinity.
    const double expected[] = {1, 0.5, 16, -INFINITY, 1.2, 0, 1000, 7};
    ASSERT_EQ(8, items->size());
    for (int i = 0; i < 8; ++i) {
        const jsNumber* number = jsObject::asNumber(items->at(i));
        ASSERT_NE(nullptr, number) << i;
        EXPECT_EQ(expected[i], number->value()) << i;
    }
}

TEST(JsonTextParser, NullOrEmptyTextIsNoScan)
{
    parserinfo parser;
    // A null text or a zero length makes scanJsonTokens return false without scanning anything.
    EXPECT_FALSE(scanJsonTokens(parser, nullptr, -1));
    EXPECT_FALSE(scanJsonTokens(parser, "{}", 0));
    EXPECT_EQ(nullptr, parseJsonText(nullptr, -1));
    EXPECT_EQ(nullptr, parseJsonText("", -1));
    // The given length bounds the scan.
    EXPECT_EQ("12", parsed(std::string("12345", 2)));
}

TEST(JsonTextParser, DeepNestingNeedsNoRecursion)
{
    // Builds 5000 open brackets. The unclosed run must give no result and the closed run one
    // array, and the test expects both parses to finish at this depth.
    const int depth = 5000;
    const std::string open(depth, '[');
    EXPECT_EQ(kNoResult, parsed(open)); // every open level is released
    ScopedJson value(parseJsonText((open + std::string(depth, ']')).c_str(), -1));
    EXPECT_TRUE(jsObject::isArray(value.get()));
}

TEST(JsonTextParser, ResultIsHandedOverOnce)
{
    parserinfo parser;
    // A successful scan leaves the parser in ParseDone holding the value. takeResult gives it up
    // once and returns null on the next call.
    ASSERT_TRUE(scanJsonTokens(parser, "{\"a\":[1]}", -1));
    EXPECT_EQ(parserinfo::ParseDone, parser.state());
    ScopedJson first(parser.takeResult());
    EXPECT_EQ("{ \"a\":[ 1 ] }", textOf(first.get()));
    EXPECT_EQ(nullptr, parser.takeResult());

    parserinfo unfinished;
    // An incomplete text leaves the parser in ExpectValue, and an unfinished parse has no result
    // to take.
    scanJsonTokens(unfinished, "{\"a\":", -1);
    EXPECT_EQ(parserinfo::ExpectValue, unfinished.state());
    EXPECT_EQ(nullptr, unfinished.takeResult());
}

TEST(JsonTextParser, SequenceCollectsObjectsUntilTheFirstFault)
{
    // parseJsonSequence returns an array of the top-level objects read before the first thing that
    // is not a complete object. Objects may touch or be separated by whitespace, but a comma, a
    // non-object value or a cut-off object ends the list at that point. Whitespace alone gives an
    // empty array, and empty text gives no result.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"{\"a\":1}{\"b\":2}", "[ { \"a\":1 }, { \"b\":2 } ]"},
        {"{\"a\":1}\n{b:[2]}\n", "[ { \"a\":1 }, { \"b\":[ 2 ] } ]"},
        {"{},{}", "[ { } ]"},
        {"{\"a\":1} [1] {\"b\":2}", "[ { \"a\":1 } ]"},
        {"7 {\"b\":2}", "[ ]"},
        {"{\"a\":1} {\"b\":", "[ { \"a\":1 } ]"},
        {"  ", "[ ]"},
        {"", kNoResult},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, sequence(c.text)) << c.text;
}

TEST(JsonTextParser, TokenPrinterShowsEveryToken)
{
    std::ostringstream out;
    // Each token is printed followed by a space. The string escape shows decoded, numbers use six
    // decimals, the bare word x comes out as a token, and scanning stops at # with an error
    // marker.
    printJsonTokens("{\"a\\n\":[1.5,null,true,x],}#", -1, out);
    EXPECT_EQ("{ \"a\n\" : [ 1.500000 , null , true , x ] , } error: scanner error ", out.str());
}

TEST(JsonTextParser, RequestFromWords)
{
    FileResult status;
    ScopedJson request;
    // Each word after the two-word method becomes a member. A word with = splits at its first =
    // (ostrel=h:1=2 keeps h:1=2), a word without one maps to a marker value, and a word starting
    // with = adds no member. Every word is also kept in command_args, and the returned code is 1.
    const char* words[] = {"profile", "create", "office", "ostrel=h:1=2", "=x"};
    EXPECT_EQ(1u, buildRequestFromArgs(status, request, 5, words).code);
    EXPECT_EQ("{ \"method\":\"profile create\", \"office\":\"<single-word-command-present>\", "
              "\"ostrel\":\"h:1=2\", \"command_args\":[ \"profile\", \"create\", \"office\", "
              "\"ostrel=h:1=2\", \"=x\" ] }",
              textOf(request.get()));

    ScopedJson untouched;
    // A single word cannot form a two-word method: the same error code is returned and stored in
    // status, and the holder is left unset.
    EXPECT_EQ(0x10000002u, buildRequestFromArgs(status, untouched, 1, words).code);
    EXPECT_EQ(0x10000002u, status.code);
    EXPECT_FALSE(untouched.isSet());
}

TEST(JsonTextParser, RequestFromJsonWordKeepsOnlyObjects)
{
    const struct {
        std::vector<const char*> words;
        std::string expected;
    } cases[] = {
        {{"json", "{method:\"list profiles\"}"}, "{ \"method\":\"list profiles\" }"},
        {{"json", "[1]"}, kNoResult},
        {{"json", "1"}, kNoResult},
        {{"json", "{"}, kNoResult},
        {{"json", "{}", "x"}, kNoResult},
        {{"other", "{}"}, kNoResult},
    };
    for (const auto& c : cases) {
        // readJsonRequest keeps a value only for exactly the word json followed by text that
        // parses to an object. In every other case shown, the holder ends up null rather than
        // keeping the empty hash it was given.
        ScopedJson holder(jsObject::makeHash());
        readJsonRequest(holder, static_cast<int>(c.words.size()), c.words.data());
        EXPECT_EQ(c.expected, textOf(holder.get())) << c.words[1];
    }
}
