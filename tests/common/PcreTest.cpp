/*
 * Tests the Pcre wrapper: compile it once, then exec against a subject, which appends each
 * captured group to the caller's StringList after what it already holds. A failed exec returns
 * false, leaves the list as it was, and reports through the logger, which LogCapture records as
 * level-prefixed lines.
 */
#include "common/Pcre.h"

#include <gtest/gtest.h>
#include <pcre.h>

#include "support/LogCapture.h"

namespace {

// Copies a StringList into a vector so gtest can compare and print it whole.
std::vector<std::string> entries(const StringList& list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list.size(); ++i)
        out.push_back(list.at(i));
    return out;
}

TEST(PcreTest, MatchAppendsCapturedGroupsOnly)
{
    struct Case {
        const char* pattern;
        const char* subject;
        int offset;
        std::vector<std::string> groups;
    };
    const Case cases[] = {
        {"(\\w+)@(\\w+)", "mail alice@example now", 0, {"alice", "example"}},
        {"peer-[0-9]+", "a peer-12 b", 0, {}},
        // An unset group in the middle still takes its place.
        {"(a)(x)?(b)", "ab", 0, {"a", "", "b"}},
        {"(o)", "foo", 2, {"o"}},
    };
    for (const Case& c : cases) {
        Pcre re(c.pattern);
        ASSERT_TRUE(re.compile()) << c.pattern;
        StringList groups;
        // A preexisting entry shows that exec appends to the list rather than replacing it.
        groups.add("kept");
        EXPECT_TRUE(re.exec(c.subject, &groups, c.offset)) << c.pattern;
        std::vector<std::string> expected {"kept"};
        expected.insert(expected.end(), c.groups.begin(), c.groups.end());
        EXPECT_EQ(entries(groups), expected) << c.pattern;
        // A null list still matches; the groups are then simply not collected.
        EXPECT_TRUE(re.exec(c.subject, nullptr, c.offset));
    }
}

TEST(PcreTest, CompileTwiceAndOptions)
{
    Pcre re("^HELLO$");
    ASSERT_TRUE(re.compile(PCRE_CASELESS));
    // The second call keeps the first compilation and its options.
    EXPECT_TRUE(re.compile());
    // The lowercase subject matches only because the caseless option from the first compile is
    // still in force.
    EXPECT_TRUE(re.exec("hello"));
}

TEST(PcreTest, NoMatchIsFalseAndLoggedAtTraceOnly)
{
    // Capture at TRACE so that the trace-level no-match record is recorded at all.
    testsupport::LogCapture cap(BasicLog::TRACE);
    Pcre re("(x)");
    ASSERT_TRUE(re.compile());
    StringList groups;
    EXPECT_FALSE(re.exec("abc", &groups));
    EXPECT_EQ(groups.size(), 0);
    EXPECT_EQ(cap.lines(), std::vector<std::string> {"TRACE regex match failed"});
    EXPECT_EQ(cap.messages().at(0).logger, "nkcommon");
    EXPECT_EQ(cap.messages().at(0).function, "checkErrors");
}

TEST(PcreTest, BadPatternLogsTheLibraryTextAndLaterRunsAreNullErrors)
{
    testsupport::LogCapture cap;
    Pcre re("(unclosed");
    EXPECT_FALSE(re.compile());
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_EQ(cap.messages()[0].level, "ERROR");
    EXPECT_EQ(cap.messages()[0].text, "PCRE regex compilation failed");
    EXPECT_EQ(cap.messages()[0].params, std::vector<std::string> {"err=missing )"});

    cap.clear();
    // Exec after a failed compile fails too, and the logged text names PCRE_ERROR_NULL.
    EXPECT_FALSE(re.exec("(unclosed"));
    EXPECT_EQ(cap.lines(), std::vector<std::string> {"ERROR pcre_exec returned PCRE_ERROR_NULL"});
}

TEST(PcreTest, MatchFailuresBecomeLogRecords)
{
    struct Case {
        const char* pattern;
        int groupCount;
        const char* subject;
        int offset;
        int options;
        const char* line;
    };
    const Case cases[] = {
        // Two groups need three slots.
        {"(a)(b)", 2, "ab", 0, 0, "ERROR too many group matches"},
        {"a", 3, "abc", 4, 0, "ERROR pcre_exec returned unexpected error code: rc=-24"},
        {"a", 3, "abc", 0, 0x7fffffff, "ERROR pcre_exec returned PCRE_ERROR_BADOPTION"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh capture, so only its own failure line is compared.
        testsupport::LogCapture cap;
        Pcre re(c.pattern, c.groupCount);
        ASSERT_TRUE(re.compile());
        StringList groups;
        EXPECT_FALSE(re.exec(c.subject, &groups, c.offset, c.options)) << c.line;
        // Every failing exec leaves the list empty, even when some groups had matched.
        EXPECT_EQ(groups.size(), 0);
        EXPECT_EQ(cap.lines(), std::vector<std::string> {c.line});
    }
}

} // namespace
