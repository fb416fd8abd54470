/*
 * Tests StringArg, a text argument that points at the caller's text or formats numbers, booleans
 * and characters into a buffer of its own, and StringList, a list of strings. Replacement global
 * operator new and delete count every allocation in the test program, so NeverAllocates can show
 * that building and copying StringArgs leaves the count unchanged. Under ThreadSanitizer the
 * replacements and that test are left out.
 */
#include "common/StringArg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "support/ThreadSanitizerBuild.h"

// ThreadSanitizer brings its own operator new and delete, which a program
// cannot replace as well: there the allocations go uncounted.
#if !QVR_THREAD_SANITIZER
namespace {
// Raised by each call of the replacement operator new; NeverAllocates compares it before and after
// its block.
std::atomic<long> allocations {0};
}

// Counts every allocation of the program. Kept out of line so the compiler does
// not pair an inlined new with the free below and warn.
__attribute__((noinline)) void* operator new(size_t size)
{
    ++allocations;
    // A zero size asks malloc for one byte, so a null result can only mean failure, which throws
    // bad_alloc.
    if (void* p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// Both forms release with free to match the malloc in operator new.
__attribute__((noinline)) void operator delete(void* p) noexcept
{
    free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept
{
    free(p);
}
#endif

TEST(StringArgTest, NullPointerGivesEmptyTextNotNull)
{
    // The cast picks the const char* constructor for the null pointer.
    const StringArg arg(static_cast<const char*>(nullptr));
    EXPECT_EQ(0, arg.length());
    ASSERT_NE(nullptr, arg.c_str());
    EXPECT_STREQ("", arg.c_str());
    EXPECT_TRUE(arg.isEmpty());
    EXPECT_FALSE(arg.hasText());
}

TEST(StringArgTest, FormatsNumbersBooleansAndCharacters)
{
    // The size_t case is its maximum, 20 digits, and 2.5 shows doubles printed with six decimals.
    const struct {
        StringArg arg;
        const char* text;
    } cases[] = {
        {StringArg(-42), "-42"},
        {StringArg(2.5), "2.500000"},
        {StringArg(true), "true"},
        {StringArg(false), "false"},
        {StringArg('x'), "x"},
        {StringArg(1234567890123L), "1234567890123"},
        {StringArg(static_cast<size_t>(18446744073709551615ull)), "18446744073709551615"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.text, c.arg.c_str());
        EXPECT_EQ(static_cast<int>(strlen(c.text)), c.arg.length()) << c.text;
    }
}

TEST(StringArgTest, HugeDoubleIsCutToTheInlineBuffer)
{
    const StringArg arg(1e300);
    // 1e300 printed with six decimals runs to more than 300 characters, so the text is cut to 99.
    EXPECT_EQ(99, arg.length());
    EXPECT_EQ('1', arg.c_str()[0]);
}

TEST(StringArgTest, ReferencesCallerTextWithoutCopying)
{
    const std::string s = "hello";
    const char* p = "world";
    // Equal pointers prove the caller's text is used in place, not copied.
    EXPECT_EQ(s.c_str(), StringArg(s).c_str());
    EXPECT_EQ(p, StringArg(p).c_str());
}

TEST(StringArgTest, CopyOfBufferedArgumentPointsIntoItsOwnBuffer)
{
    const StringArg* original = new StringArg(12345);
    const StringArg copy(*original);
    // The original is deleted before the copy is read, so the copy must point into its own buffer.
    delete original;
    EXPECT_STREQ("12345", copy.c_str());
}

TEST(StringArgTest, ComparesAndSearches)
{
    const StringArg abc("abc");
    EXPECT_TRUE(abc.equals("abc"));
    EXPECT_FALSE(abc.equals("abcd"));
    EXPECT_FALSE(StringArg("ab").equals("abc"));
    EXPECT_LT(abc.compare("abd"), 0);
    EXPECT_TRUE(abc.equalsN("abx", 2));
    EXPECT_TRUE(abc.equalsIgnoreCase("ABC"));
    EXPECT_TRUE(abc.equalsIgnoreCaseN("ABx", 2));
    EXPECT_GT(abc.compareIgnoreCase("ABB"), 0);
    EXPECT_TRUE(abc.startsWith("ab"));
    EXPECT_FALSE(abc.startsWith("abcd"));
    EXPECT_TRUE(abc.endsWith("bc"));
    EXPECT_FALSE(abc.endsWith("xabc"));
    // An empty suffix always matches.
    EXPECT_TRUE(abc.endsWith(""));

    const StringArg path("a/b/c");
    EXPECT_EQ(1, path.indexOf('/'));
    EXPECT_EQ(3, path.lastIndexOf('/'));
    EXPECT_EQ(-1, path.indexOf('x'));
    EXPECT_EQ(-1, StringArg("").indexOf('a'));
    EXPECT_EQ(2, path.clampIndex(2));
    // An index past the end is capped at the length, 5.
    EXPECT_EQ(5, path.clampIndex(9));
}

#if !QVR_THREAD_SANITIZER
TEST(StringArgTest, NeverAllocates)
{
    const std::string owned(200, 's');
    const long before = allocations;
    {
        const StringArg args[] = {StringArg("text"),
                                  StringArg(owned),
                                  StringArg(7),
                                  StringArg(1e300),
                                  StringArg(true),
                                  StringArg('c'),
                                  StringArg(123456789012345LL)};
        // Copying the cut double must not allocate either.
        const StringArg copy(args[3]);
        EXPECT_EQ(99, copy.length());
    }
    EXPECT_EQ(before, allocations.load());
}
#endif

TEST(StringArgTest, SharedEmptyArgument)
{
    EXPECT_EQ(&StringArg::empty(), &StringArg::empty());
    EXPECT_EQ(0, StringArg::empty().length());
}

TEST(StringListTest, AddSetRemoveAndOutOfRangeAccess)
{
    StringList list;
    list.add("a");
    // The 8-byte string holds a NUL after b; only the text before it is kept.
    list.add(std::string("b\0hidden", 8));
    list.add(7);
    ASSERT_EQ(3, list.size());
    EXPECT_EQ("b", list.at(1));
    EXPECT_EQ("7", list.at(2));

    // Indexes out of range give empty text and do not grow the list.
    EXPECT_EQ("", list.at(3));
    EXPECT_EQ("", list.at(-1));
    EXPECT_EQ(3, list.size());

    list.set(0, "z");
    // set and remove with an index out of range change nothing.
    list.set(5, "ignored");
    list.remove(1);
    list.remove(9);
    ASSERT_EQ(2, list.size());
    EXPECT_EQ("z", list.at(0));
    EXPECT_EQ("7", list.at(1));
}

TEST(StringListTest, IndexOfIgnoresEmptyArgument)
{
    StringList list;
    list.add("");
    list.add("Name");
    // An empty argument never matches, even though an empty entry is stored.
    EXPECT_EQ(-1, list.indexOf(""));
    EXPECT_EQ(1, list.indexOf("Name"));
    EXPECT_EQ(-1, list.indexOf("name"));
    EXPECT_EQ(1, list.indexOfIgnoreCase("NAME"));
}

TEST(StringListTest, SortWithKeepsParallelListInStep)
{
    StringList keys;
    StringList values;
    for (const char* k : {"c", "a", "b", "a"})
        keys.add(k);
    for (const char* v : {"3", "1", "2", "1b"})
        values.add(v);
    // Sorts keys and moves values the same way, so each pair stays together.
    keys.sortWith(values);
    std::string joined;
    for (int i = 0; i < keys.size(); ++i)
        joined += keys.at(i) + "=" + values.at(i) + " ";
    // Stable: the first "a" stays before the second.
    EXPECT_EQ("a=1 a=1b b=2 c=3 ", joined);
}

TEST(StringListTest, SplitKeepsEmptyPieces)
{
    const struct {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {""}},
        {"a,,b", {"a", "", "b"}},
        {"a,b,", {"a", "b", ""}},
        {",", {"", ""}},
    };
    for (const auto& c : cases) {
        StringList list;
        // split replaces the list's content, so stale must disappear.
        list.add("stale");
        list.split(c.text, ',');
        std::vector<std::string> got;
        for (int i = 0; i < list.size(); ++i)
            got.push_back(list.at(i));
        EXPECT_EQ(c.pieces, got) << '"' << c.text << '"';
    }
}
