/*
 * Checks the key-value file functions: parsing one line, parsing a stream with another separator,
 * and getting, setting, erasing, reading and writing whole files. A rewrite must keep comments,
 * blank lines and non-entry lines, and touch only the affected entries, which are normalised to
 * key=value. New keys are appended in key order. Nothing is written when nothing changes, and the
 * file's mode is kept. Keys, values or files that would change the line structure are refused.
 * Forked processes check that concurrent writers lose no update and that a writer killed during a
 * rewrite leaves the old file at the path.
 */
#include "common/KeyValueFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "support/PrivateLockDir.h"
#include "support/TempDir.h"

using testsupport::readFile;
using testsupport::TempDir;

namespace {

// A failed stat leaves the zero-initialised struct, so a missing file compares as mode 0 and time
// 0 rather than as indeterminate bytes.
struct stat statOf(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
}

// Sets access and modification times to a fixed second in the past, so a rewrite made within the
// same second as the file's creation still shows up as a changed mtime.
void makeOld(const std::string& path)
{
    struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

} // namespace

TEST(ParseKeyValueLine, SplitsKeyValueAndComment)
{
    struct Case {
        std::string line;
        bool entry;
        std::string key, value, comment;
    };
    // The parser's rules: leading whitespace and spaces around key and value are trimmed. The
    // first '=' splits, so "a=b=c" keeps "b=c". A '#' right after '=' belongs to the value, while
    // a later " #" starts a comment that keeps its leading space. One matching pair of single or
    // double quotes is removed, but a lone or mismatched quote stays. An empty key is allowed, and
    // a '#' before any '=' makes the line a non-entry.
    const Case cases[] = {
        {"key = value # note", true, "key", "value", " # note"},
        {"key=#x", true, "key", "#x", ""},
        {"key=#x #y", true, "key", "#x", " #y"},
        {"  \tname='a b'", true, "name", "a b", ""},
        {"name=\"q\"", true, "name", "q", ""},
        {"name='", true, "name", "'", ""},
        {"name='a\"", true, "name", "'a\"", ""},
        {"=v", true, "", "v", ""},
        {"my key = spaced value ", true, "my key", "spaced value", ""},
        {"a=b=c", true, "a", "b=c", ""},
        {"# key=value", false, "", "", ""},
        {"a#b=c", false, "", "", ""},
        {"no separator", false, "", "", ""},
        {" \t\r", false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The outputs start as "x", so a case that expects an empty key or comment shows the
        // parser really set them.
        std::string line = c.line, key = "x", value = "x", comment = "x";
        EXPECT_EQ(c.entry, parseKeyValueLine(line, key, value, comment));
        // Non-entry lines check only the return value; their outputs are not compared.
        if (c.entry) {
            EXPECT_EQ(c.key, key);
            EXPECT_EQ(c.value, value);
            EXPECT_EQ(c.comment, comment);
        }
    }
}

TEST(ParseKeyValueStream, ReadsOtherSeparatorsAndLaterLinesWin)
{
    // Lines split on tab. The "# 1" line is a comment, and the second 254 line overrides "main",
    // so the map holds the last value for each key.
    std::istringstream in("254\tmain\n255\tlocal\n# 1\tx\n254\tagain");
    KeyValueMap map;
    ASSERT_TRUE(parseKeyValueStream(in, map, '\t'));
    EXPECT_EQ((KeyValueMap {{"254", "again"}, {"255", "local"}}), map);

    std::istringstream broken;
    // A stream already in a failed state must make parsing report false.
    broken.setstate(std::ios::badbit);
    EXPECT_FALSE(parseKeyValueStream(broken, map));
}

TEST(KeyValueFile, SetRewritesOnlyTheKeyAndKeepsEverythingElse)
{
    ASSERT_TRUE(testsupport::privateLockDirChosen);
    TempDir dir;
    std::string path = dir.write("hip.conf", "  # header\n"
                                             "key = value # note\n"
                                             "name='a b'\n"
                                             "not an entry\n"
                                             "\n"
                                             "key=again\n"
                                             "my key = x\n"
                                             "\n");
    // Both "key" lines are entries, and getKeyValue returns the later one, "again".
    EXPECT_EQ("again", getKeyValue(path, "key"));
    EXPECT_EQ("a b", getKeyValue(path, "name"));

    // Setting key rewrites every line that carries it and keeps its trailing comment. Every entry
    // is normalised to key=value without padding or quotes, the header loses its leading spaces,
    // the final blank line is dropped, and the inner blank line and the non-entry stay.
    ASSERT_TRUE(setKeyValue(path, "key", "v2"));
    EXPECT_EQ("# header\n"
              "key=v2 # note\n"
              "name=a b\n"
              "not an entry\n"
              "\n"
              "key=v2\n"
              "my key=x\n",
              readFile(path));

    // A key not yet in the file is appended as the new last line.
    ASSERT_TRUE(setKeyValue(path, "added", "1"));
    EXPECT_EQ("# header\nkey=v2 # note\nname=a b\nnot an entry\n\nkey=v2\nmy key=x\nadded=1\n", readFile(path));
}

TEST(KeyValueFile, WriteDropsRemovedKeysAndAppendsNewOnesInKeyOrder)
{
    TempDir dir;
    // a appears twice, and reading keeps the later value, 3.
    std::string path = dir.write("f.conf", "a=1\n\nb=2\na=3\n");
    KeyValueMap map;
    ASSERT_TRUE(readKeyValueFile(path, map));
    EXPECT_EQ((KeyValueMap {{"a", "3"}, {"b", "2"}}), map);
    map.erase("a");
    map["z"] = "26";
    map["c"] = "3";
    // Writing removes both lines of the erased a, keeps the blank line and b where they were, and
    // appends c before z in key order, not insertion order.
    ASSERT_TRUE(writeKeyValueFile(path, map));
    EXPECT_EQ("\nb=2\nc=3\nz=26\n", readFile(path));

    // Erasing removes z's line and leaves everything else byte for byte.
    ASSERT_TRUE(eraseKeyValue(path, "z"));
    EXPECT_EQ("\nb=2\nc=3\n", readFile(path));
}

TEST(KeyValueFile, WritesNothingWhenNothingChanges)
{
    TempDir dir;
    std::string path = dir.write("f.conf", "a=1\n  b = 2\n\n");
    makeOld(path);
    struct stat before = statOf(path);

    // None of these calls changes the content. a gets its current value, an absent key gets the
    // empty string and is not added, and the written map equals the file despite its spacing. So
    // mtime must not move, and the inode must not change, which would happen if a replacement file
    // had been swapped in.
    EXPECT_TRUE(setKeyValue(path, "a", "1"));
    EXPECT_TRUE(setKeyValue(path, "absent", ""));
    EXPECT_TRUE(writeKeyValueFile(path, KeyValueMap {{"a", "1"}, {"b", "2"}}));
    struct stat after = statOf(path);
    EXPECT_EQ(before.st_mtime, after.st_mtime);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // Writing an empty map to a missing file succeeds without creating the file.
    EXPECT_TRUE(writeKeyValueFile(dir.file("missing.conf"), KeyValueMap {}));
    EXPECT_FALSE(FileUtils::fileExists(dir.file("missing.conf")));
}

TEST(KeyValueFile, MissingFileIsCreatedBySetButNotReadable)
{
    TempDir dir;
    std::string path = dir.file("new.conf");
    KeyValueMap map;
    // A missing file fails reading and erasing and yields an empty value, yet setKeyValue creates
    // it, with mode 0640.
    EXPECT_FALSE(readKeyValueFile(path, map));
    EXPECT_EQ("", getKeyValue(path, "k"));
    EXPECT_FALSE(eraseKeyValue(path, "k"));
    ASSERT_TRUE(setKeyValue(path, "k", "v"));
    EXPECT_EQ("k=v\n", readFile(path));
    EXPECT_EQ(0640u, statOf(path).st_mode & 07777);
}

TEST(KeyValueFile, RewriteKeepsModeOfTheFile)
{
    TempDir dir;
    std::string path = dir.write("f.conf", "a=1\n");
    // A rewrite must carry over 0600 instead of falling back to the 0640 used for new files.
    chmod(path.c_str(), 0600);
    ASSERT_TRUE(setKeyValue(path, "a", "2"));
    EXPECT_EQ(0600u, statOf(path).st_mode & 07777);
}

// A value or key that would add or split lines must never reach the file:
// a hip.conf value pushed by the server could otherwise add settings.
TEST(KeyValueFile, RefusesEntriesThatWouldChangeTheLines)
{
    struct Case {
        std::string key, value;
    };
    // Values may not hold newline, CR or NUL. Keys also may not hold '=', '#', space or tab.
    const Case cases[] = {
        {"k", "a\nevil=1"}, {"k", "a\rb"}, {"k", std::string("a\0b", 3)}, {"a=b", "v"}, {"a#b", "v"}, {"a b", "v"},
        {"a\tb", "v"},      {"a\nb", "v"}, {std::string("a\0b", 3), "v"},
    };
    TempDir dir;
    const std::string original = "k=old\n# keep\n";
    std::string path = dir.write("f.conf", original);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + "|" + c.value);
        EXPECT_FALSE(setKeyValue(path, c.key, c.value));
        // The same bad entry, placed beside a valid one, must make writeKeyValueFile refuse the
        // whole write. The file must match the original after every attempt.
        KeyValueMap map {{"k", "old"}};
        map[c.key] = c.value;
        EXPECT_FALSE(writeKeyValueFile(path, map));
        EXPECT_EQ(original, readFile(path));
    }
}

TEST(KeyValueFile, ReadErrorOrOverlongLineLeavesFileAlone)
{
    TempDir dir;
    // A single line of 10,000,001 bytes makes every operation fail. The final size check shows the
    // file was neither truncated nor rewritten.
    std::string big = "k=v\n" + std::string(10'000'001, 'x') + "\nafter=1\n";
    std::string path = dir.write("big.conf", big);
    KeyValueMap map;
    EXPECT_FALSE(readKeyValueFile(path, map));
    EXPECT_EQ("", getKeyValue(path, "k"));
    EXPECT_FALSE(setKeyValue(path, "k", "new"));
    EXPECT_FALSE(writeKeyValueFile(path, KeyValueMap {{"k", "new"}}));
    EXPECT_FALSE(eraseKeyValue(path, "k"));
    EXPECT_EQ(big.size(), static_cast<size_t>(FileUtils::fileSize(path)));

    // A directory exists but cannot be read as lines.
    FileUtils::makeDir(dir.file("d.conf"), 0700);
    // Setting a key on a directory path must fail and leave the directory in place.
    EXPECT_FALSE(setKeyValue(dir.file("d.conf"), "k", "v"));
    EXPECT_TRUE(FileUtils::isDirectory(dir.file("d.conf")));
}

TEST(KeyValueFile, NulOrCrInsideALineNeitherEndsItNorMergesTheNext)
{
    TempDir dir;
    // Both bytes sit at the end of a 499-byte stretch of their line.
    const std::string stretch(495, 'v');
    const std::string withCr = "k=" + stretch + "\rz\n";
    const std::string withNul = "n=" + stretch + std::string("\0", 1) + "y\n";
    const std::string crFile = "a=1\n" + withCr + "c=3\n";
    const std::string nulFile = "a=1\n" + withNul + "c=3\n";
    std::string crPath = dir.write("cr.conf", crFile);
    std::string nulPath = dir.write("nul.conf", nulFile);

    // Neither CR nor NUL may end a line on read: k and n keep those bytes inside their values, and
    // c is still its own entry.
    KeyValueMap map;
    ASSERT_TRUE(readKeyValueFile(crPath, map));
    EXPECT_EQ((KeyValueMap {{"a", "1"}, {"k", stretch + "\rz"}, {"c", "3"}}), map);
    map.clear();
    ASSERT_TRUE(readKeyValueFile(nulPath, map));
    EXPECT_EQ((KeyValueMap {{"a", "1"}, {"n", stretch + std::string("\0", 1) + "y"}, {"c", "3"}}), map);

    // A CR line is written back as it is; a file with a NUL is never rewritten.
    EXPECT_TRUE(setKeyValue(crPath, "a", "2"));
    EXPECT_EQ("a=2\n" + withCr + "c=3\n", readFile(crPath));
    // All three writers refuse the file containing a NUL, and its bytes stay exactly as they were.
    EXPECT_FALSE(setKeyValue(nulPath, "a", "2"));
    EXPECT_FALSE(eraseKeyValue(nulPath, "c"));
    EXPECT_FALSE(writeKeyValueFile(nulPath, KeyValueMap {{"a", "2"}}));
    EXPECT_EQ(nulFile, readFile(nulPath));
}

TEST(KeyValueFile, ValuesReadBackAsTheyWereAfterAnyRewrite)
{
    TempDir dir;
    // Untouched entries whose value, once unquoted, is quoted or padded.
    const std::string kept = "a=\"'q'\"\nb=\" padded \"\n";
    std::string path = dir.write("f.conf", kept);
    // Setting c rewrites the file, including the untouched a and b lines, which must still read
    // back as 'q' and " padded ".
    ASSERT_TRUE(setKeyValue(path, "c", "1"));
    struct Case {
        std::string key, value;
    };
    const Case cases[] = {{"a", "'q'"}, {"b", " padded "}, {"c", "1"}, {"d", " spaced "}, {"e", "'x'"}, {"f", "\"y"}};
    for (const Case& c : cases) {
        // Only d, e and f are set here: a padded value, a single-quoted value and a lone leading
        // double quote. Each must read back byte for byte, just like a, b and c.
        if (c.key >= "d") {
            ASSERT_TRUE(setKeyValue(path, c.key, c.value)) << c.key;
        }
    }
    KeyValueMap map;
    ASSERT_TRUE(readKeyValueFile(path, map));
    for (const Case& c : cases)
        EXPECT_EQ(c.value, map[c.key]) << c.key;

    // A comment start inside a value cannot be written back.
    const std::string before = readFile(path);
    EXPECT_FALSE(setKeyValue(path, "g", "a #b"));
    EXPECT_EQ(before, readFile(path));
}

TEST(KeyValueFile, GetIntReadsTheLeadingNumber)
{
    struct Case {
        const char* value;
        int expected;
    };
    // The leading integer is parsed, with an optional sign and after unquoting, so "42abc" gives
    // 42 and "'12'" gives 12. No digits, an empty value, or a value outside int32 returns the
    // default -5. 2147483648 is one above INT32_MAX, while -2147483648 is exactly INT32_MIN and is
    // accepted.
    const Case cases[] = {
        {"42abc", 42},      {"abc", -5}, {"", -5},     {"99999999999", -5}, {"-2147483648", INT32_MIN},
        {"2147483648", -5}, {"+7", 7},   {"'12'", 12},
    };
    TempDir dir;
    std::string path = dir.file("n.conf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Each case replaces the whole file with a single n entry.
        FileUtils::writeTextFile(path, std::string("n=") + c.value, true);
        EXPECT_EQ(c.expected, getKeyValueInt(path, "n", -5));
    }
    EXPECT_EQ(-5, getKeyValueInt(path, "absent", -5));
}

TEST(KeyValueFile, PlainEntryPoints)
{
    TempDir dir;
    std::string path = dir.file("c.conf");
    // The C-style entry points return 1 on success and 0 on failure; a missing file is created by
    // the setter.
    EXPECT_EQ(1, file_set_key_value(path.c_str(), "peer", "0123456789"));
    char small[5];
    char big[64];
    // A 5-byte buffer receives the first 4 characters plus a terminator and reports 0 for the
    // truncation; the 64-byte buffer gets the full value and 1.
    EXPECT_EQ(0, file_get_key_value(small, sizeof small, path.c_str(), "peer"));
    EXPECT_STREQ("0123", small);
    EXPECT_EQ(1, file_get_key_value(big, sizeof big, path.c_str(), "peer"));
    EXPECT_STREQ("0123456789", big);
    // A value with a newline is refused through this entry point as well.
    EXPECT_EQ(0, file_set_key_value(path.c_str(), "peer", "x\ny=1"));
    // Erasing the only entry leaves an empty file.
    EXPECT_EQ(1, file_erase_key_value(path.c_str(), "peer", '='));
    EXPECT_EQ("", readFile(path));
}

// Writers in several processes each set their own key many times: holding one
// lock across read and write means no process loses another's key.
TEST(KeyValueFile, ConcurrentWritersLoseNoUpdate)
{
    TempDir dir;
    std::string path = dir.write("shared.conf", "# shared\n");
    // Six forked children each set their own key through rounds 0 to 9.
    const int writers = 6, rounds = 10;
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int r = 0; r < rounds; ++r)
                ok = setKeyValue(path, "writer" + std::to_string(w), std::to_string(r)) && ok;
            // _exit ends the child without running atexit handlers or flushing stdio buffers
            // copied from the parent.
            _exit(ok ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    KeyValueMap map;
    ASSERT_TRUE(readKeyValueFile(path, map));
    // Every writer key must end at 9, its last round, so any lost update shows as a missing or
    // older value.
    KeyValueMap expected;
    for (int w = 0; w < writers; ++w)
        expected["writer" + std::to_string(w)] = std::to_string(rounds - 1);
    EXPECT_EQ(expected, map);
}

// A writer killed in the middle of a rewrite leaves the old file. The kernel
// kills the writer (SIGXFSZ) once it writes past the file-size limit, which
// the new content crosses and the old one does not.
TEST(KeyValueFile, WriterKilledMidRewriteLeavesTheOldFile)
{
    TempDir dir;
    // The old file is about 50,000 bytes, under the child's 100,000-byte limit, while the
    // 300,000-byte new value crosses it.
    const std::string old = "# big\nvalue=" + std::string(50'000, 'a') + "\nother=1\n";
    std::string path = dir.write("big.conf", old);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit limit = {100'000, 100'000};
        setrlimit(RLIMIT_FSIZE, &limit);
        setKeyValue(path, "value", std::string(300'000, 'b'));
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The child must have been killed by SIGXFSZ rather than exit, and the path must still hold
    // the old bytes, so the partial output never reached it.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGXFSZ, WTERMSIG(status));
    EXPECT_EQ(old, readFile(path));
    EXPECT_TRUE(setKeyValue(path, "other", "2")); // the dead writer's lock is gone
}
