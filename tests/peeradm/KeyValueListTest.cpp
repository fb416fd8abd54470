/*
 * Tests how KeyValueList reads files of key/value lines, including a very long line and an
 * unreadable file, and how it sets, looks up and writes pairs. pairs flattens a list back into
 * key=value lines in stored order, so each expectation is a single string. Content is written into
 * a TempDir, so every case reads a real file.
 */
#include <gtest/gtest.h>

#include "peeradm/KeyValueList.h"
#include "support/TempDir.h"

using namespace std::string_literals;

namespace {

// "key=value" per pair, one line each.
std::string pairs(const KeyValueList& list)
{
    std::string text;
    for (int i = 0; i < list.count(); ++i)
        text += list.keyAt(i) + "=" + list.valueAt(i) + "\n";
    return text;
}

} // namespace

TEST(KeyValueList, ReadsPairsByTheLineRules)
{
    struct Case {
        std::string content;
        char comment;
        std::string expected;
    };
    // The first case shows the line rules. Whitespace, CR and control bytes are trimmed from keys
    // and values. Lines without a separator or with an empty key are skipped. A repeated key keeps
    // its first position with the last value, and only the first = splits a line. With # as the
    // comment character, text from it to the line end is dropped, so j#=2 loses its separator and
    // is skipped.
    const Case cases[] = {
        {"a=1\n b = 2 \r\n\x01"
         "c=\x7f"
         "3\x7f\nno separator\n=no key\na=4\nd==x\n",
         0, "a=4\nb=2\nc=3\nd==x\n"},
        {"k=v#tail\n#x=1\nj#=2\nm=#\n", '#', "k=v\nm=\n"},
        {"k=v#tail\n", 0, "k=v#tail\n"},
        {"t=caf\xc3\xa9\n", 0, "t=caf\xc3\xa9\n"},
        {"last=no newline", 0, "last=no newline\n"},
        {"n=a\0b\n"s, 0, "n=a\0b\n"s},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        KeyValueList list;
        ASSERT_TRUE(list.read(dir.write("vars", c.content), '=', c.comment)) << c.content;
        EXPECT_EQ(c.expected, pairs(list)) << c.content;
    }
}

TEST(KeyValueList, ALongLineIsOneLine)
{
    testsupport::TempDir dir;
    // With peer= in front, the tail uptime.now=1 starts at byte 1026 of the line. The whole line
    // must stay one pair, so has() finds no key made from that tail.
    const std::string value = std::string(1021, 'x') + "uptime.now=1";
    KeyValueList list;
    ASSERT_TRUE(list.read(dir.write("vars", "peer=" + value + "\nx=1\n"), '='));
    EXPECT_EQ("peer=" + value + "\nx=1\n", pairs(list));
    EXPECT_FALSE(list.has("uptime.now"));
}

TEST(KeyValueList, AnUnreadableFileLeavesItEmpty)
{
    testsupport::TempDir dir;
    KeyValueList list;
    // A failed read still clears what the list held before it.
    list.set("stale", "1");
    EXPECT_FALSE(list.read(dir.file("missing"), '='));
    EXPECT_EQ(0, list.count());
    EXPECT_FALSE(list.read("", '='));
}

TEST(KeyValueList, SetReplacesInPlaceAndWriteGivesOneLinePerPair)
{
    KeyValueList list;
    list.set("a", "1");
    list.set("b", "2");
    list.set("a", "3");
    EXPECT_EQ(0, list.indexOf("a"));
    EXPECT_EQ(-1, list.indexOf("c"));
    EXPECT_EQ("", list.value("c"));

    testsupport::TempDir dir;
    ASSERT_TRUE(list.write(dir.file("vars"), ':'));
    EXPECT_EQ("a:3\nb:2\n", testsupport::readFile(dir.file("vars")));

    // A pair that would not read back as itself is not written.
    for (const auto& [key, value] : {std::pair {"c", "x\ny=1"}, {"c:d", "1"}, {"c", "\r"}}) {
        // Each pair would not survive the line format: a line break in the value, the separator
        // inside the key, or a lone CR that reading trims away. write refuses the whole list, and
        // the file keeps its earlier content.
        KeyValueList bad = list;
        bad.set(key, value);
        EXPECT_FALSE(bad.write(dir.file("vars"), ':')) << key;
    }
    EXPECT_EQ("a:3\nb:2\n", testsupport::readFile(dir.file("vars")));
}
