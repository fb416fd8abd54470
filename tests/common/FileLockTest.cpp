/*
 * Tests of advisory lock files. Each data file maps to a lock file named after its last path
 * component inside a private lock directory. A held lock blocks other descriptors in the same
 * process and other processes until it is released, and lock files are created with mode 0600 and
 * left in place afterwards. lockFile is expected to refuse unsafe directories with one log
 * message, to refuse a symbolic link planted as the lock file, and to fail on a missing directory
 * or an empty path.
 */
#include "common/FileLock.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/PrivateLockDir.h"
#include "support/TempDir.h"

using testsupport::TempDir;

TEST(FileLock, LockFileIsNamedAfterTheDataFilesLastComponent)
{
    // The expected paths are built from the private lock directory, so that directory must be
    // chosen before any lock path is computed.
    ASSERT_TRUE(testsupport::privateLockDirChosen);
    const std::string dir = testsupport::privateLockDir() + "/";
    EXPECT_EQ(dir + "hip.conf.lock", lockFilePathFor("/etc/qvr/profiles/profile-1/hip.conf"));
    // Backslashes also count as separators, so only "a.conf" is left of this path.
    EXPECT_EQ(dir + "a.conf.lock", lockFilePathFor("C:\\cfg\\a.conf"));
    EXPECT_EQ(dir + "rt_tables.lock", lockFilePathFor("rt_tables"));
    // The constructor takes the lock at once, and only the data file's name matters, not its
    // directory.
    FileLock lock("/somewhere/else/hip.conf");
    EXPECT_TRUE(lock.isLocked());
    EXPECT_EQ(dir + "hip.conf.lock", lock.lockPath());
}

TEST(FileLock, HeldLockExcludesOtherDescriptorsAndProcesses)
{
    FileLock lock("/data/exclusive.conf");
    ASSERT_TRUE(lock.isLocked());
    // A second attempt gets -1 even from within this process, so the lock conflicts between
    // descriptors and not just between processes.
    EXPECT_EQ(-1, lockFile(lock.lockPath(), false));

    // The child reports through its exit status, where 0 means its own attempt was refused while
    // the parent held the lock.
    auto child = testsupport::runInChild([&] { _exit(lockFile(lock.lockPath(), false) == -1 ? 0 : 1); });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(0, child.exitStatus);

    lock.release();
    EXPECT_FALSE(lock.isLocked());
    // Once released, the path can be locked again, and the probe lock is handed back so the file
    // is left free.
    int fd = lockFile(lock.lockPath(), false);
    EXPECT_GE(fd, 0);
    unlockFile(fd, lock.lockPath());
}

TEST(FileLock, SecondProcessWaitsUntilTheFirstReleases)
{
    // The child is forked before the lock is taken: a forked child shares the
    // parent's open lock file and would hold the lock itself.
    int go[2], done[2];
    // The go pipe tells the child to start, and the done pipe carries its one-byte answer: 'L' if
    // it got the lock, 'F' if not.
    ASSERT_EQ(0, pipe(go));
    ASSERT_EQ(0, pipe(done));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char byte;
        // The child blocks here until the parent holds the lock, so its FileLock below has to wait
        // rather than win the race.
        if (read(go[0], &byte, 1) != 1)
            _exit(1);
        FileLock mine("/data/waited.conf");
        char got = mine.isLocked() ? 'L' : 'F';
        (void)!write(done[1], &got, 1);
        _exit(0);
    }
    close(go[0]);
    close(done[1]);
    auto lock = std::make_unique<FileLock>("/data/waited.conf");
    ASSERT_TRUE(lock->isLocked());
    ASSERT_EQ(1, write(go[1], "g", 1));

    struct pollfd waiting = {done[0], POLLIN, 0};
    // If no byte arrives for 200 ms, the child is still blocked inside the FileLock constructor.
    EXPECT_EQ(0, poll(&waiting, 1, 200)) << "the child got the lock while it was held";
    // Destroying the FileLock releases it, and the child should then lock and answer 'L' well
    // within 10 s.
    lock.reset();
    EXPECT_EQ(1, poll(&waiting, 1, 10'000));
    char got = 0;
    EXPECT_EQ(1, read(done[0], &got, 1));
    EXPECT_EQ('L', got);
    close(go[1]);
    close(done[0]);
    int status = 0;
    // Reaps the child so it does not linger as a zombie.
    waitpid(pid, &status, 0);
}

TEST(FileLock, LockFileIsPrivateAndStaysAfterRelease)
{
    std::string path;
    {
        FileLock lock("/data/private.conf");
        ASSERT_TRUE(lock.isLocked());
        // The path is kept so it can be checked after the destructor has run.
        path = lock.lockPath();
    }
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Only the permission bits are compared, and 0600 means read and write for the owner alone.
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST(FileLock, RefusesUnsafeLockDirectories)
{
    struct Case {
        const char* name;
        // Each case builds one unsafe directory in its own TempDir and returns its path, or an
        // empty string when the setup cannot be done.
        std::function<std::string(const TempDir&)> makeDir; // returns the lock directory
    };
    const Case cases[] = {
        {"symlink",
         [](const TempDir& t) {
             FileUtils::makeDir(t.file("real"), 0700);
             symlink(t.file("real").c_str(), t.file("link").c_str());
             return t.file("link");
         }},
        {"world-writable",
         [](const TempDir& t) {
             FileUtils::makeDir(t.file("open"), 0700);
             chmod(t.file("open").c_str(), 0777);
             return t.file("open");
         }},
        {"group-writable",
         [](const TempDir& t) {
             FileUtils::makeDir(t.file("group"), 0700);
             chmod(t.file("group").c_str(), 0770);
             return t.file("group");
         }},
        {"other owner",
         [](const TempDir& t) {
             FileUtils::makeDir(t.file("theirs"), 0700);
             // The directory is given to an owner other than the current one (root when not
             // running as root); without privilege chown fails and the case is skipped.
             if (chown(t.file("theirs").c_str(), geteuid() == 0 ? 65534 : 0, -1) != 0)
                 return std::string();
             return t.file("theirs");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        std::string dir = c.makeDir(t);
        if (dir.empty())
            continue; // changing the owner needs root
        testsupport::LogCapture capture;
        // The refusal has to come before anything is created, and exactly one message is logged
        // for it.
        EXPECT_EQ(-1, lockFile(dir + "/x.lock", true));
        EXPECT_FALSE(FileUtils::fileExists(dir + "/x.lock"));
        EXPECT_EQ(1u, capture.messages().size());
    }
}

TEST(FileLock, RefusalSaysWhichDirectory)
{
    TempDir t;
    FileUtils::makeDir(t.file("open"), 0700);
    chmod(t.file("open").c_str(), 0777);
    testsupport::LogCapture capture;
    EXPECT_EQ(-1, lockFile(t.file("open/x.lock"), true));
    // The message names the unsafe directory, not the lock file inside it.
    EXPECT_EQ(
        std::vector<std::string> {"ERROR unsafe lock directory: not owned by this user or writable by others: path=" +
                                  t.file("open")},
        capture.lines());
}

TEST(FileLock, DoesNotFollowALinkPlantedAsLockFile)
{
    TempDir t;
    std::string victim = t.write("victim", "keep");
    FileUtils::makeDir(t.file("locks"), 0700);
    // The planted link points at a file with known content, and the content must stay unchanged
    // after lockFile refuses to go through the link.
    ASSERT_EQ(0, symlink(victim.c_str(), t.file("locks/x.lock").c_str()));
    EXPECT_EQ(-1, lockFile(t.file("locks/x.lock"), false));
    EXPECT_EQ("keep", testsupport::readFile(victim));
}

TEST(FileLock, MissingLockDirectoryFails)
{
    TempDir t;
    EXPECT_EQ(-1, lockFile(t.file("missing/x.lock"), false));
    // An empty path fails in the same way as a missing directory.
    EXPECT_EQ(-1, lockFile("", false));
}
