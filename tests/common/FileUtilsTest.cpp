/*
 * Unit tests for the FileUtils functions and DirListing. They cover path joining, reading lines or
 * whole files, rename, copy, create and remove, and recursive removal that never follows links.
 * They also cover listing a directory by entry kind, in-place and atomic writes with their mode
 * and link rules, unique temporary files, file queries, choice of the tmp and lock folders, the
 * int-returning C entry points and the status-code table. Results come back as FileResult values
 * holding a code, a path and an operation; the tests compare codes with FileStatus names or with
 * raw numbers. Each test works in its own TempDir, reads logs through LogCapture, and runs
 * anything that changes process-wide limits in a child.
 */
#include "common/FileUtils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/DirListing.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using namespace FileUtils;
using testsupport::TempDir;

namespace {

// Returns the permission, setuid, setgid and sticky bits of the link's target, or 0 when stat
// fails, so a missing file compares as mode 0.
mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Copies a StringList into a sorted vector so comparisons do not depend on the order the directory
// yields its entries.
std::vector<std::string> names(const StringList& list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list.size(); ++i)
        out.push_back(list.at(i));
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(JoinPath, AddsSlashOnlyBetweenNonEmptyPieces)
{
    // Worked through: "" is skipped, "a" then "" is skipped, then "b/" gives "a/b/", and the
    // trailing slash of the last piece is kept.
    EXPECT_EQ("a/b/", joinPath("", "a", "", "b/"));
    EXPECT_EQ("/etc/qvr/x", joinPath("/etc/qvr/", "x"));
    // A piece that starts with a slash still gets a separator before it, so the doubled slash is
    // kept.
    EXPECT_EQ("a//b", joinPath("a", "/b"));
    EXPECT_EQ("a/b/c/d/e/f/g/h/i/j", joinPath("a", "b", "c", "d", "e", "f", "g", "h", "i", "j"));
    EXPECT_EQ("", joinPath("", ""));
}

TEST(ReadFirstLine, SkipsBlankLinesAndTrimsControlBytes)
{
    TempDir dir;
    std::string out = "stale";
    // Worked through: "" and "   " are blank and skipped, "\tname \r" is trimmed to "name", and
    // "second" is never reached.
    ASSERT_TRUE(readFirstLine(out, dir.write("f", "\n   \n\tname \r\nsecond\n")).isOk());
    EXPECT_EQ("name", out);

    // When every line is blank the output becomes empty rather than keeping "stale".
    ASSERT_TRUE(readFirstLine(out, dir.write("blank", " \n\t\n")).isOk());
    EXPECT_EQ("", out);
}

TEST(ReadFirstLine, MissingFileIsSuccessWithEmptyText)
{
    TempDir dir;
    std::string out = "stale";
    FileResult result = readFirstLine(out, dir.file("missing"));
    EXPECT_EQ(FileStatus::Success, result.code);
    EXPECT_EQ("", out);
    // A missing file counts as success, but an empty path is rejected as an invalid argument.
    EXPECT_EQ(FileStatus::InvalidArgument, readFirstLine(out, "").code);
}

TEST(ReadLines, KeepsEmptyLinesAndDropsLineEnds)
{
    TempDir dir;
    std::vector<std::string> lines;
    // In "a\r\n" the CR before the LF is dropped along with it, while empty lines between LFs are
    // kept as "".
    ASSERT_TRUE(readLines(lines, dir.write("f", "a\r\n\nb c\n\nlast")).isOk());
    EXPECT_EQ((std::vector<std::string> {"a", "", "b c", "", "last"}), lines);

    StringList list;
    // The same file read into a StringList gives the same five lines.
    ASSERT_TRUE(readLines(list, dir.file("f")).isOk());
    EXPECT_EQ(5, list.size());
    EXPECT_EQ("last", list.at(4));
}

TEST(ReadLines, OnlyLfEndsALineAndNulIsAByteOfIt)
{
    TempDir dir;
    // The NUL and the CR sit at the end of a 499-byte stretch, where a reader
    // in pieces would end the line.
    const std::string stretch(497, 'x');
    // Expected: "\rz" keeps its CR inside the line, "cr\r\r\n" loses only the CR right before the
    // LF, and "last\r" has no LF, so its CR stays.
    const std::string text = stretch + std::string("\0", 1) + "y\n" + stretch + "\rz\n" + "cr\r\r\n" + "last\r";
    std::vector<std::string> lines;
    ASSERT_TRUE(readLines(lines, dir.write("f", text)).isOk());
    EXPECT_EQ((std::vector<std::string> {stretch + std::string("\0", 1) + "y", stretch + "\rz", "cr\r", "last\r"}),
              lines);
}

TEST(ReadLines, MissingFileIsOpenError)
{
    TempDir dir;
    std::vector<std::string> lines {"stale"};
    // Unlike readFirstLine, readLines treats a missing file as an error, and it also clears
    // whatever the vector held before.
    EXPECT_EQ(0x14000005u, readLines(lines, dir.file("missing")).code);
    EXPECT_TRUE(lines.empty());
}

// A failing read or a line past the limit must not pass for the whole file:
// callers would rewrite the file from what little was read.
TEST(ReadLines, ReadErrorAndOverlongLineAreErrors)
{
    TempDir dir;
    std::vector<std::string> lines;
    std::string first;
    EXPECT_EQ(FileStatus::ReadFailed, readLines(lines, dir.path()).code); // read(2) on a directory fails
    EXPECT_EQ(FileStatus::ReadFailed, readFirstLine(first, dir.path()).code);

    // The middle line is one byte past ten million, and the whole call fails even though "k=v"
    // before it was read without trouble.
    std::string big = "k=v\n" + std::string(10'000'001, 'x') + "\nafter=1\n";
    std::string path = dir.write("big", big);
    EXPECT_EQ(FileStatus::ReadFailed, readLines(lines, path).code);
    // On failure the partial result is discarded instead of being handed back.
    EXPECT_TRUE(lines.empty());
}

TEST(RenameFile, WithoutOverwriteKeepsBothFiles)
{
    TempDir dir;
    std::string from = dir.write("from", "new");
    std::string to = dir.write("to", "old");
    // Without overwrite, an existing target makes the call fail and leaves both files as they
    // were.
    EXPECT_EQ(0x14000010u, renameFile(from, to, false).code);
    EXPECT_EQ("new", testsupport::readFile(from));
    EXPECT_EQ("old", testsupport::readFile(to));

    // With overwrite the target is replaced and the source name is gone.
    EXPECT_TRUE(renameFile(from, to, true).isOk());
    EXPECT_FALSE(fileExists(from));
    EXPECT_EQ("new", testsupport::readFile(to));
}

TEST(RenameFile, OntoDirectoryIsAttemptedAndFails)
{
    TempDir dir;
    std::string from = dir.write("from", "x");
    ASSERT_TRUE(makeDir(dir.file("d"), 0700).isOk());
    dir.write("d/inside", "y");
    // The target is a non-empty directory, so the rename is tried and fails, and the source stays
    // a regular file.
    EXPECT_EQ(FileStatus::RenameFailed, renameFile(from, dir.file("d"), false).code);
    EXPECT_TRUE(isRegularFile(from));
}

TEST(CreateAndRemove, ExistingAndMissingEntriesCountAsDone)
{
    TempDir dir;
    std::string file = dir.write("f", "x");
    // makeDir reports success on any existing path, even one that is a regular file.
    EXPECT_TRUE(makeDir(file, 0700).isOk());
    EXPECT_TRUE(removeFile(dir.file("missing")).isOk());
    EXPECT_TRUE(removeDir(dir.file("missing")).isOk());
    // Missing parent directories are not created.
    EXPECT_EQ(FileStatus::MkdirFailed, makeDir(dir.file("no/such/dir"), 0700).code);
    EXPECT_EQ(FileStatus::RmdirFailed, removeDir(file).code);
    EXPECT_EQ(FileStatus::InvalidArgument, makeDir("", 0700).code);

    ASSERT_TRUE(makeDir(dir.file("d"), 0700).isOk());
    // removePath takes both a directory and a regular file.
    EXPECT_TRUE(removePath(dir.file("d")).isOk());
    EXPECT_TRUE(removePath(file).isOk());
    EXPECT_FALSE(fileExists(dir.file("d")));
    EXPECT_FALSE(fileExists(file));
}

TEST(RemoveTree, RemovesEverythingBelowButNotWhatLinksPointAt)
{
    TempDir dir;
    std::string keep = dir.write("outside/keep", "k");
    dir.write("tree/a", "1");
    dir.write("tree/sub/b", "2");
    dir.write("tree/sub/deeper/c", "3");
    // Inside the tree there is a link to a directory outside it and a link to a file outside it;
    // removeTree must unlink them and not descend through them.
    ASSERT_EQ(0, symlink(dir.file("outside").c_str(), dir.file("tree/sub/linkdir").c_str()));
    ASSERT_EQ(0, symlink(keep.c_str(), dir.file("tree/linkfile").c_str()));

    EXPECT_TRUE(removeTree(dir.file("tree")).isOk());
    EXPECT_FALSE(fileExists(dir.file("tree")));
    EXPECT_EQ("k", testsupport::readFile(keep));
}

TEST(RemoveTree, LinkGivenAsRootLosesOnlyTheLink)
{
    TempDir dir;
    std::string keep = dir.write("outside/keep", "k");
    ASSERT_EQ(0, symlink(dir.file("outside").c_str(), dir.file("link").c_str()));
    // When the root itself is a link, only the link is removed and the directory it names keeps
    // its content.
    EXPECT_TRUE(removeTree(dir.file("link")).isOk());
    EXPECT_EQ("k", testsupport::readFile(keep));
}

TEST(RemoveTree, RelativePathIsRefusedAndMissingPathIsDone)
{
    TempDir dir;
    dir.write("tree/a", "1");
    // Changing into the temp dir makes "tree" resolve to a real directory, so the refusal is about
    // the path being relative, not about a missing target.
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    EXPECT_EQ(0x10000003u, removeTree("tree").code);
    EXPECT_TRUE(fileExists(dir.file("tree/a")));
    EXPECT_TRUE(removeTree(dir.file("missing")).isOk());
    // Leaves the temp dir before the TempDir destructor removes it.
    ASSERT_EQ(0, chdir("/"));
}

// What a script may leave in its private temporary folder: a FIFO, a UNIX
// socket, a dangling link and a link to a folder outside, also one level
// down. All go with the folder; the folder a link named keeps its content.
TEST(RemoveTree, EntriesOfEveryKindGoAndLinkTargetsStay)
{
    TempDir dir;
    const std::string keep = dir.write("outside/keep", "k");
    dir.write("tree/a", "1");
    dir.write("tree/sub/b", "2");
    // The same set of special entries goes into both the top folder and the subfolder.
    for (const char* folder : {"tree", "tree/sub"}) {
        const std::string at = dir.file(folder);
        ASSERT_EQ(0, mkfifo((at + "/pipe").c_str(), 0600));
        ASSERT_EQ(0, symlink(dir.file("missing").c_str(), (at + "/dangling").c_str()));
        ASSERT_EQ(0, symlink(dir.file("outside").c_str(), (at + "/outside").c_str()));
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const std::string socketPath = at + "/socket";
        // sun_path has a fixed size, so a long temp path would not fit into the address.
        ASSERT_LT(socketPath.size(), sizeof address.sun_path);
        socketPath.copy(address.sun_path, socketPath.size());
        // bind creates the socket entry on disk, and closing the listener leaves that entry
        // behind.
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
        close(listener);
    }

    EXPECT_TRUE(removeTree(dir.file("tree")).isOk());
    struct stat st;
    // lstat is used so that a leftover link named "tree" would also count as a failure.
    EXPECT_NE(0, lstat(dir.file("tree").c_str(), &st));
    EXPECT_EQ("k", testsupport::readFile(keep));
}

TEST(DirListing, SortsEntriesByKindAndKeepsGoingPastBrokenLinks)
{
    TempDir dir;
    dir.write("d/file", "x");
    ASSERT_TRUE(makeDir(dir.file("d/sub"), 0700).isOk());
    ASSERT_EQ(0, mkfifo(dir.file("d/pipe").c_str(), 0600));
    ASSERT_EQ(0, symlink(dir.file("d/file").c_str(), dir.file("d/tofile").c_str()));
    // A relative link is resolved against the listed directory, so relsub is sorted as a link to a
    // directory.
    ASSERT_EQ(0, symlink("sub", dir.file("d/relsub").c_str())); // relative to the listed directory
    ASSERT_EQ(0, symlink(dir.file("d/missing").c_str(), dir.file("d/dangling").c_str()));

    DirListing listing(dir.file("d"));
    ASSERT_TRUE(listing.isOk());
    EXPECT_EQ(dir.file("d"), listing.path);
    EXPECT_EQ(std::vector<std::string> {"sub"}, names(listing.dirs));
    EXPECT_EQ(std::vector<std::string> {"file"}, names(listing.files));
    EXPECT_EQ(std::vector<std::string> {"relsub"}, names(listing.symDirs));
    EXPECT_EQ(std::vector<std::string> {"tofile"}, names(listing.symFiles));
    // The dangling link goes to others alongside the FIFO, not to symFiles, and listing continues
    // past it.
    EXPECT_EQ((std::vector<std::string> {"dangling", "pipe"}), names(listing.others));
}

TEST(DirListing, ReportsMissingDirectoryAndEmptyPath)
{
    TempDir dir;
    EXPECT_EQ(FileStatus::OpendirFailed, DirListing(dir.file("missing")).status);
    EXPECT_EQ(FileStatus::InvalidArgument, DirListing("").status);
}

TEST(CopyFile, CopiesContentAndKeepsTheSourceMode)
{
    TempDir dir;
    // The 10003 bytes end with "end", so a copy cut short would fail the comparison.
    std::string content(10000, 'z');
    content += "end";
    std::string from = dir.write("key.pem", content);
    ASSERT_EQ(0, chmod(from.c_str(), 0600));
    ASSERT_TRUE(copyFile(from, dir.file("copy"), true).isOk());
    EXPECT_EQ(content, testsupport::readFile(dir.file("copy")));
    EXPECT_EQ(0600u, modeOf(dir.file("copy")));

    std::string empty = dir.write("empty", "");
    ASSERT_EQ(0, chmod(empty.c_str(), 0644));
    // An empty source still yields a regular file of size 0 that carries the source's 0644 mode.
    ASSERT_TRUE(copyFile(empty, dir.file("copy2"), false).isOk());
    EXPECT_TRUE(isRegularFile(dir.file("copy2")));
    EXPECT_EQ(0, fileSize(dir.file("copy2")));
    EXPECT_EQ(0644u, modeOf(dir.file("copy2")));
}

TEST(CopyFile, ReportsWhichSideFailed)
{
    TempDir dir;
    std::string from = dir.write("from", "x");
    // A missing source is reported as an invalid argument, while a failure on the destination side
    // is an open failure naming the destination path and the operation.
    EXPECT_EQ(FileStatus::InvalidArgument, copyFile(dir.file("missing"), dir.file("to")).code);
    FileResult result = copyFile(from, dir.file("no/dir/to"));
    EXPECT_EQ(FileStatus::OpenFailed, result.code);
    EXPECT_EQ(dir.file("no/dir/to"), result.path);
    EXPECT_EQ("copyFile", result.operation);
}

TEST(ReadFile, ReadsWholeFileAndEmptyFile)
{
    TempDir dir;
    std::string content("a\0b\nc", 5);
    std::string out;
    ASSERT_TRUE(readFile(out, dir.write("f", content)).isOk());
    EXPECT_EQ(content, out);
    std::vector<uint8_t> bytes {1, 2};
    // The vector starts with two bytes, so the check shows it is cleared and not appended to.
    ASSERT_TRUE(readFile(bytes, dir.write("empty", "")).isOk());
    EXPECT_TRUE(bytes.empty());
    // For readFile a missing file fails at stat, unlike readFirstLine, which treats it as success.
    EXPECT_EQ(FileStatus::StatFailed, readFile(out, dir.file("missing")).code);
}

TEST(WriteFiles, WriteInPlaceWithMode0640)
{
    TempDir dir;
    // writeTextFile adds a trailing newline, so "text" becomes "text\n", and it creates the file
    // with mode 0640.
    ASSERT_TRUE(writeTextFile(dir.file("t"), "text", true).isOk());
    EXPECT_EQ("text\n", testsupport::readFile(dir.file("t")));
    EXPECT_EQ(0640u, modeOf(dir.file("t")));

    // Every line gets "\n", the last one included, and the empty string becomes a blank line.
    ASSERT_TRUE(writeLines(dir.file("l"), std::vector<std::string> {"a", "", "b"}).isOk());
    EXPECT_EQ("a\n\nb\n", testsupport::readFile(dir.file("l")));

    // The explicit length of 3 lets the NUL byte in the middle be written.
    ASSERT_TRUE(writeFile(dir.file("b"), "\x01\x00\x02", 3).isOk());
    EXPECT_EQ(std::string("\x01\x00\x02", 3), testsupport::readFile(dir.file("b")));

    EXPECT_EQ(FileStatus::OpenFailed, writeTextFile(dir.file("no/dir/t"), "x", false).code);
    EXPECT_EQ(FileStatus::InvalidArgument, writeTextFile("", "x", false).code);
}

TEST(WriteFileAtomic, KeepsModeOfExistingFileAndFollowsLinks)
{
    TempDir dir;
    std::string real = dir.write("real.conf", "old");
    ASSERT_EQ(0, chmod(real.c_str(), 0604));
    ASSERT_EQ(0, symlink(real.c_str(), dir.file("link.conf").c_str()));

    // Writing through the link replaces the target's content, keeps the target's existing 0604
    // mode, and leaves the link itself in place.
    ASSERT_TRUE(writeFileAtomic(dir.file("link.conf"), "new\n").isOk());
    EXPECT_EQ("new\n", testsupport::readFile(real));
    EXPECT_EQ(0604u, modeOf(real));
    struct stat st;
    ASSERT_EQ(0, lstat(dir.file("link.conf").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    DirListing listing(dir.path());
    // link.conf is a symbolic link and is listed elsewhere, so a temporary file left over would be
    // the only extra entry here.
    EXPECT_EQ(std::vector<std::string> {"real.conf"}, names(listing.files)); // no temporary left over
}

TEST(WriteFileAtomic, RefusesLinksAndSetsTheExactModeWhenAsked)
{
    TempDir dir;
    const std::string victim = dir.write("victim", "precious");
    ASSERT_EQ(0, symlink(victim.c_str(), dir.file("link").c_str()));
    ASSERT_EQ(0, symlink(dir.file("missing").c_str(), dir.file("dangling").c_str()));
    for (const char* name : {"link", "dangling"}) {
        testsupport::LogCapture cap;
        errno = 0;
        // With AtomicRefuseLink both a live link and a dangling one are refused with errno set to
        // ELOOP and exactly one warning line.
        EXPECT_EQ(FileStatus::OpenFailed, writeFileAtomic(dir.file(name), "new", 0600, false, AtomicRefuseLink).code);
        EXPECT_EQ(ELOOP, errno);
        EXPECT_EQ(cap.lines(), std::vector<std::string> {"WARNING refusing to write through a symbolic link: path=" +
                                                         dir.file(name)})
            << name;
        struct stat st;
        ASSERT_EQ(0, lstat(dir.file(name).c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
    }
    EXPECT_EQ("precious", testsupport::readFile(victim));
    // The target of the dangling link is not created.
    EXPECT_FALSE(fileExists(dir.file("missing")));

    // A file that existed with wider bits or another owner ends with the
    // requested mode and the writer's owner.
    const std::string secret = dir.write("secret", "old");
    ASSERT_EQ(0, chmod(secret.c_str(), 0644));
    if (geteuid() == 0) {
        // As root the file is handed to another owner, so the check on st_uid shows that the
        // writer's uid replaces it; other users cannot chown and skip this step.
        ASSERT_EQ(0, chown(secret.c_str(), 65534, 65534));
    }
    // With AtomicExactMode the file ends at exactly 0600 even though it existed with 0644.
    ASSERT_TRUE(writeFileAtomic(secret, "token", 0600, false, AtomicRefuseLink | AtomicExactMode).isOk());
    struct stat st;
    ASSERT_EQ(0, stat(secret.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_EQ("token", testsupport::readFile(secret));
}

TEST(WriteFileAtomic, ReplacesTheLinkItselfWhenAsked)
{
    TempDir dir;
    const std::string victim = dir.write("victim", "precious");
    ASSERT_EQ(0, chmod(victim.c_str(), 0600));
    ASSERT_EQ(0, symlink(victim.c_str(), dir.file("link").c_str()));
    ASSERT_EQ(0, symlink(dir.file("missing").c_str(), dir.file("dangling").c_str()));
    for (const char* name : {"link", "dangling"}) {
        // With AtomicReplaceLink the link itself becomes a regular file with mode 0644, while the
        // file it pointed at keeps its content and its 0600 mode.
        ASSERT_TRUE(writeFileAtomic(dir.file(name), "new", 0644, false, AtomicReplaceLink).isOk()) << name;
        struct stat st;
        ASSERT_EQ(0, lstat(dir.file(name).c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(0644u, st.st_mode & 07777) << name;
        EXPECT_EQ("new", testsupport::readFile(dir.file(name)));
    }
    EXPECT_EQ("precious", testsupport::readFile(victim));
    EXPECT_EQ(0600u, modeOf(victim));
    EXPECT_FALSE(fileExists(dir.file("missing")));
}

TEST(WriteFileAtomic, NewFileGetsRequestedModeWhateverTheUmask)
{
    TempDir dir;
    // The result is 0644 under umask 0 and under umask 077 alike; the old umask is restored before
    // any assertion, so a failed check cannot leave it changed.
    mode_t old = umask(0);
    FileResult result = writeFileAtomic(dir.file("a"), "x", 0644);
    umask(077);
    FileResult second = writeFileAtomic(dir.file("b"), "y", 0644);
    umask(old);
    ASSERT_TRUE(result.isOk());
    ASSERT_TRUE(second.isOk());
    EXPECT_EQ(0644u, modeOf(dir.file("a")));
    EXPECT_EQ(0644u, modeOf(dir.file("b")));
    // A missing parent directory makes the atomic write fail at open.
    EXPECT_EQ(FileStatus::OpenFailed, writeFileAtomic(dir.file("no/dir/c"), "z").code);
}

// A write that cannot complete is an error, and an atomic one leaves the old
// file and no temporary behind. The file-size limit makes the writes fail.
TEST(WriteFiles, FailedWritesAreReported)
{
    TempDir dir;
    std::string old = dir.write("f", "old");
    auto child = testsupport::runInChild([&] {
        // With SIGXFSZ ignored, going over the size limit makes the write fail instead of killing
        // the child.
        signal(SIGXFSZ, SIG_IGN);
        // A 16-byte limit is far below the 100 bytes written, so both writes are cut short.
        struct rlimit limit = {16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string big(100, 'x');
        // Both codes are printed in hex to the child's stdout, which the parent receives in
        // child.out.
        printf("%x %x\n", writeTextFile(dir.file("g"), big, true).code, writeFileAtomic(old, big).code);
    });
    EXPECT_EQ("14000007 14000007\n", child.out);
    // The failed atomic write leaves the old content in place.
    EXPECT_EQ("old", testsupport::readFile(old));
    DirListing listing(dir.path());
    // Only f and g remain: g is the file the in-place write created, and no temporary from the
    // atomic write is left.
    EXPECT_EQ((std::vector<std::string> {"f", "g"}), names(listing.files));
}

TEST(MakeUniqueFile, CreatesPrivateFileBesideThePrefix)
{
    TempDir dir;
    std::string path;
    FILE* stream = makeUniqueFile(dir.file("state"), path);
    ASSERT_NE(nullptr, stream);
    fputs("data", stream);
    fclose(stream);
    // The unique name is the prefix, a dot and six letters or digits.
    EXPECT_THAT(path, testing::MatchesRegex(dir.file("state") + "\\.[A-Za-z0-9]{6}"));
    EXPECT_EQ("data", testsupport::readFile(path));
    EXPECT_EQ(0600u, modeOf(path));
}

TEST(MakeUniqueFile, OverlongPrefixFailsAtOnceWithoutLogging)
{
    testsupport::LogCapture capture;
    std::string path = "unchanged";
    // A prefix this long fails before any attempt, so path keeps its old value and nothing is
    // logged.
    EXPECT_EQ(nullptr, makeUniqueFile(std::string(4089, 'p'), path));
    EXPECT_EQ("unchanged", path);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(MakeUniqueFile, LogsEveryFailedAttempt)
{
    testsupport::LogCapture capture;
    std::string path;
    EXPECT_EQ(nullptr, makeUniqueFile("/nonexistent-dir/x", path));
    // Each attempt logs its own error, eleven in all, and the first one carries the errno text.
    EXPECT_EQ(11, capture.count("ERROR", "failed to open file"));
    EXPECT_EQ("ERROR failed to open file: error=No such file or directory", capture.lines().at(0));
}

TEST(Queries, ReportKindSizeAndAge)
{
    TempDir dir;
    std::string file = dir.write("f", "12345");
    EXPECT_TRUE(fileExists(file));
    EXPECT_TRUE(isRegularFile(file));
    EXPECT_FALSE(isDirectory(file));
    EXPECT_TRUE(isDirectory(dir.path()));
    EXPECT_EQ(5, fileSize(file));
    // A missing file gives a size of -1 and a modification time of 0.
    EXPECT_EQ(-1, fileSize(dir.file("missing")));
    EXPECT_EQ(0, fileMtimeMicros(dir.file("missing")));
    EXPECT_FALSE(fileExists(""));

    // Sets both times to 1000 seconds after the epoch, which fileMtimeMicros returns as 1000 *
    // 1'000'000 microseconds.
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, file.c_str(), times, 0));
    EXPECT_EQ(1000 * 1'000'000LL, fileMtimeMicros(file));
    // 60'000'000 microseconds is one minute, and a file dated 1000 s after the epoch is far older
    // than that.
    EXPECT_FALSE(isFileYoungerThan(file, 60'000'000));
    // Passing nullptr sets the times to now, which makes the file young.
    ASSERT_EQ(0, utimensat(AT_FDCWD, file.c_str(), nullptr, 0));
    EXPECT_TRUE(isFileYoungerThan(file, 60'000'000));
    // The directory was just made, yet it is not counted as a young file.
    EXPECT_FALSE(isFileYoungerThan(dir.path(), 60'000'000));
}

TEST(Queries, FifoIsWritableOnlyWhileAReaderHasItOpen)
{
    TempDir dir;
    std::string fifo = dir.file("p");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_TRUE(isFifo(fifo));
    // With no reader on the FIFO, opening it for writing is expected to fail.
    EXPECT_FALSE(canOpenForWriting(fifo));
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(canOpenForWriting(fifo));
    close(reader);
}

TEST(Directories, TmpAndLockDirEndInSlashAndAreCreated)
{
    // Both folders are chosen once per process, maybe by an earlier test of
    // the program: a fresh process runs this test alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [] {
        bool ok = false;
        {
            TempDir dir;
            setenv("QVR_TMP_DIR", (dir.path() + "/tmp").c_str(), 1);
            // The tmp folder is given without a trailing slash and the lock folder with one; both
            // are expected back with exactly one trailing slash.
            setenv("QVR_LOCK_DIR", (dir.path() + "/lock/").c_str(), 1);
            char small[8];
            char big[4096];
            // The expected values are 1 for the 8-byte buffer and 0 for the 4096-byte one, which
            // also receives the lock path for "z".
            const int tmpFits = file_tmp_dir(small, sizeof small);
            const int lockFits = file_lock_path(big, sizeof big, "z");
            const std::string seen = tmpDir() + "|" + lockDir() + "|" + tmpPath("x") + "|" + lockPath("y.lock") + "|" +
                                     std::to_string(tmpFits) + " " + std::to_string(lockFits) + " " + big;
            const std::string expected = dir.path() + "/tmp/|" + dir.path() + "/lock/|" + dir.path() + "/tmp/x|" +
                                         dir.path() + "/lock/y.lock|1 0 " + dir.path() + "/lock/z";
            // The tmp folder needs at least the 0750 bits, and the lock folder must be exactly
            // 0700.
            ok = seen == expected && (modeOf(dir.file("tmp")) & 0750u) == 0750u && modeOf(dir.file("lock")) == 0700u;
            // Both strings go to stderr so that a failing run shows what differed.
            std::fprintf(stderr, "%s\n%s\n", seen.c_str(), expected.c_str());
        }
        // _exit ends the child without running exit handlers or test teardown; TempDir has already
        // been destroyed at the end of the block above.
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(PlainEntryPoints, ReportSuccessTheWayCCallersExpect)
{
    TempDir dir;
    std::string a = dir.write("a", "x");
    EXPECT_EQ(1, file_is_regular(a.c_str()));
    // file_is_regular and file_copy return 1 when the file is regular or the copy worked, while
    // file_rename and file_remove return 0 on success.
    EXPECT_EQ(1, file_copy(a.c_str(), dir.file("b").c_str(), 0));
    EXPECT_EQ(0, file_rename(dir.file("b").c_str(), a.c_str(), 1));
    // b was moved onto a by the line before, so renaming it again fails and returns 1.
    EXPECT_EQ(1, file_rename(dir.file("b").c_str(), a.c_str(), 1));
    EXPECT_EQ(0, file_remove(a.c_str()));
    EXPECT_EQ(0, file_is_regular(a.c_str()));

    char* path = nullptr;
    // The path is allocated for the caller and given back with free below.
    FILE* stream = file_make_unique(dir.file("u").c_str(), &path);
    ASSERT_NE(nullptr, stream);
    fclose(stream);
    EXPECT_EQ(1, file_is_regular(path));
    EXPECT_EQ(0, file_remove_path(path));
    free(path);
    // A relative path is refused here too, and the C entry point returns 1 for it.
    EXPECT_EQ(1, file_remove_tree("relative"));
}

TEST(StatusCodes, CommonTableGivesTheTextsOfDomainZero)
{
    EXPECT_STREQ("invalid status code", commonStatusText(0));
    EXPECT_STREQ("stdlib error: file open", commonStatusText(FileStatus::OpenFailed));
    EXPECT_STREQ("authentication error (peeradm requires sudo for this command)",
                 commonStatusText(FileStatus::AuthenticationError));
    // Codes from another domain, and unknown codes within domain zero, have no text and give
    // nullptr.
    EXPECT_EQ(nullptr, commonStatusText(0x12001001)); // another domain's code
    EXPECT_EQ(nullptr, commonStatusText(0x14000099));

    // A success that carries warnings still counts as OK.
    EXPECT_TRUE(FileResult(FileStatus::SuccessWithWarnings).isOk());
    EXPECT_TRUE(FileResult(0x16000001).isError());
    EXPECT_FALSE(FileResult(0x24000001).isOk());
    EXPECT_FALSE(FileResult(0x24000001).isError()); // internal errors lie outside 0x10..0x16
}
