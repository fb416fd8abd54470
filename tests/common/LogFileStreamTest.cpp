/*
 * Checks LogFileStream, a size-limited log file that rotates into backups named stem + "_old_" + a
 * stamp + extension, keeps a bounded number of its own backups, and falls back to stdout when it
 * cannot open its file. The fixture fixes the time zone to UTC and starts a fake clock at
 * 23:59:50, so the expected backup names are exact. Each test gets a fresh temporary directory.
 * Tests that look at stderr, stdout or process limits run the stream in a child process through
 * runInChild and compare what the child printed.
 */
#include "common/LogFileStream.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "support/ChildProcess.h"
#include "support/FakeClock.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

#include "LogTestFiles.h"

using logtest::entriesOf;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

using testsupport::kSecond;
// 2024-01-31 23:59:50 UTC
constexpr int64_t kStart = 1706745590 * kSecond;

class LogFileStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Backup stamps come from local time, so without UTC the expected names would depend on
        // the host's zone.
        setenv("TZ", "UTC", 1);
        // tzset makes the C library reread TZ after setenv. Without it, an earlier conversion
        // could keep the old zone.
        tzset();
    }

    // Time passes while the stream waits for a free backup name, unless the
    // sleeps are frozen: then every try for a free name sees the same second.
    testsupport::FakeClock clock_ {kStart};
    // dir_ must stay declared before log_: members initialize in declaration order, and log_ is
    // built from dir_.
    TempDir dir_;
    std::string log_ = dir_.file("hip.log");
};

// Each case traces one clamp. A size of 100 is raised to 2048 and 500 backups are cut to 200.
// 0x7FFFFFFF is lowered to 0x6FFFFFFF and -3 backups become 0. The limits themselves (2048, 0) and
// ordinary values (5000, 7) pass unchanged.
TEST_F(LogFileStreamTest, ClampsSizeAndBackupCount)
{
    struct Case {
        int32_t size, backups, wantSize, wantBackups;
    };
    for (const Case& c : {Case {100, 500, 2048, 200}, Case {0x7FFFFFFF, -3, 0x6FFFFFFF, 0}, Case {2048, 0, 2048, 0},
                          Case {5000, 7, 5000, 7}}) {
        LogFileStream stream(log_, c.size, c.backups);
        EXPECT_EQ(c.wantSize, stream.maxSize()) << c.size;
        EXPECT_EQ(c.wantBackups, stream.maxBackups()) << c.backups;
    }
}

// The stream opens with two line ends before its own text, so earlier runs stay visibly separate.
// The inner block destroys the stream before the file is read back.
TEST_F(LogFileStreamTest, AppendsAfterTwoLineEnds)
{
    dir_.write("hip.log", "earlier\n");
    {
        LogFileStream stream(log_, 4096, 3);
        stream << "now" << std::endl;
        stream.write("later\n");
    }
    EXPECT_EQ("earlier\n\n\nnow\nlater\n", readFile(log_));
}

// The stem ends at the last dot of the file name only. A dot in a directory ("a.b") is ignored,
// and a name without a dot gets no extension. The offset is added in seconds: 23:59:50 + 11 s
// crosses midnight to 20240201_000001.
TEST_F(LogFileStreamTest, BackupNamesSplitTheFileNameAtItsLastDot)
{
    LogFileStream stream(log_, 4096, 3);
    struct Case {
        std::string path;
        int offset;
        std::string want;
    };
    for (const Case& c : {Case {"/var/hip.log", 0, "/var/hip_old_20240131_235950.log"},
                          Case {"hip.log", 11, "hip_old_20240201_000001.log"},
                          Case {"/var/hiplog", 0, "/var/hiplog_old_20240131_235950"},
                          Case {"/etc/a.b/hiplog", 0, "/etc/a.b/hiplog_old_20240131_235950"},
                          Case {"/x/agent.1.txt", 0, "/x/agent.1_old_20240131_235950.txt"}})
        EXPECT_EQ(c.want, stream.makeRotatedName(c.path, "_old_", c.offset)) << c.path;
}

// Rotation happens when more text arrives for a file already past the limit. With 10 s steps from
// 23:59:50, the writes at 00:00:00, 00:00:10 and 00:00:20 each rotate. The third rotation deletes
// the 000000 backup, keeping two.
TEST_F(LogFileStreamTest, ThirdRotationWithTwoBackupsDeletesTheOldest)
{
    // Look-alikes that pruning must leave alone.
    for (const char* name : {"hip_old_notes.log", "xhip_old_20200101_000000.log", "hip_old_20200101_000000.log.gz",
                             "other_old_20200101_000000.log"})
        dir_.write(name, "keep");
    // 2100 bytes exceed the 2048 limit, so each single write fills the file.
    const std::string chunk(2100, 'x');
    {
        LogFileStream stream(log_, 2048, 2);
        for (int i = 1; i <= 4; ++i) {
            stream.write(chunk + std::to_string(i) + "\n");
            stream.flush();
            clock_.advance(10 * kSecond);
        }
        // backups() lists full paths, oldest first.
        EXPECT_EQ((std::vector<std::string> {dir_.file("hip_old_20240201_000010.log"),
                                             dir_.file("hip_old_20240201_000020.log")}),
                  stream.backups());
    }
    EXPECT_EQ((std::vector<std::string> {"hip.log", "hip_old_20200101_000000.log.gz", "hip_old_20240201_000010.log",
                                         "hip_old_20240201_000020.log", "hip_old_notes.log",
                                         "other_old_20200101_000000.log", "xhip_old_20200101_000000.log"}),
              entriesOf(dir_.path()));
    EXPECT_EQ(chunk + "4\n", readFile(log_));
    // The backup holds chunk 3 with no leading line ends: only the file opened at construction got
    // them.
    EXPECT_EQ(chunk + "3\n", readFile(dir_.file("hip_old_20240201_000020.log")));
    // Every rotation found its name free, so the stream never waited.
    EXPECT_EQ(0, clock_.sleeps());
}

// All three writes fall in 23:59:50. The second rotation finds that name taken and sleeps on the
// fake clock, which moves time on. After two sleeps it takes 23:59:52.
TEST_F(LogFileStreamTest, SecondRotationInTheSameSecondWaitsForALaterName)
{
    const std::string chunk(2100, 'x');
    LogFileStream stream(log_, 2048, 5);
    for (int i = 0; i < 3; ++i) {
        stream.write(chunk + "\n");
        stream.flush();
    }
    EXPECT_EQ(
        (std::vector<std::string> {dir_.file("hip_old_20240131_235950.log"), dir_.file("hip_old_20240131_235952.log")}),
        stream.backups());
    EXPECT_EQ(2, clock_.sleeps());
}

TEST_F(LogFileStreamTest, ZeroBackupsNeverRotates)
{
    LogFileStream stream(log_, 2048, 0);
    for (int i = 0; i < 3; ++i)
        stream.write(std::string(2100, 'x') + "\n");
    stream.flush();
    EXPECT_EQ((std::vector<std::string> {"hip.log"}), entriesOf(dir_.path()));
    // With rotation off, the file keeps everything: 2 opening line ends + 3 × 2101 = 6305 bytes.
    EXPECT_EQ(2 + 3 * 2101, FileUtils::fileSize(log_));
}

// At construction the stream prunes existing backups to its limit, keeping the newest by stamp.
// Only names that match its own stem, a full valid stamp and its extension count. A limit of 0
// deletes them all.
TEST_F(LogFileStreamTest, StartupKeepsTheNewestOwnBackupsOnly)
{
    struct Case {
        std::string logName;
        int32_t limit;
        std::vector<std::string> backups;
        std::vector<std::string> lookAlikes; // never deleted
        std::vector<std::string> remaining; // of the backups, oldest first
    };
    // The backups are listed out of order, so the kept ones must be chosen by stamp and not by
    // listing order.
    const std::vector<std::string> hipBackups = {"hip_old_20230105_000000.log", "hip_old_20230101_000000.log",
                                                 "hip_old_20230104_000000.log", "hip_old_20230102_120000.log",
                                                 "hip_old_20230103_000000.log"};
    const std::vector<Case> cases = {
        {"hip.log",
         3,
         hipBackups,
         {"hip_old_2023.log", "hip_old_20231301_000000.log", "hip_old_20230101_000000.log.1"},
         {"hip_old_20230103_000000.log", "hip_old_20230104_000000.log", "hip_old_20230105_000000.log"}},
        {"hip.log", 0, hipBackups, {}, {}},
        // The pattern follows the log's own name.
        {"agent.txt",
         1,
         {"agent_old_20230101_000000.txt", "agent_old_20230102_000000.txt"},
         {"hip_old_20230101_000000.log"},
         {"agent_old_20230102_000000.txt"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // Backups of the configuration directory are not this log's.
        TempDir elsewhere;
        // The configuration directory holds a matching backup that pruning must not touch.
        testsupport::ScopedEnvironment config("QVR_CONFIG_DIR", elsewhere.path() + "/");
        elsewhere.write("hip_old_20000101_000000.log", "not ours");
        for (const std::string& name : c.backups)
            dir.write(name, "old");
        for (const std::string& name : c.lookAlikes)
            dir.write(name, "other");

        LogFileStream stream(dir.file(c.logName), 2048, c.limit);

        std::vector<std::string> wantBackups;
        for (const std::string& name : c.remaining)
            wantBackups.push_back(dir.file(name));
        EXPECT_EQ(wantBackups, stream.backups()) << c.logName << " " << c.limit;
        std::vector<std::string> wantEntries = c.remaining;
        wantEntries.insert(wantEntries.end(), c.lookAlikes.begin(), c.lookAlikes.end());
        wantEntries.push_back(c.logName);
        std::sort(wantEntries.begin(), wantEntries.end());
        EXPECT_EQ(wantEntries, entriesOf(dir.path())) << c.logName << " " << c.limit;
        EXPECT_EQ((std::vector<std::string> {"hip_old_20000101_000000.log"}), entriesOf(elsewhere.path()));
    }
}

TEST_F(LogFileStreamTest, FailedRenameKeepsTheFileAndCapsItAtTwiceTheLimit)
{
    // With sleeps frozen, waiting never reaches a free name.
    clock_.freezeSleeps();
    // Directories at every name the rotation tries make its rename fail.
    for (int second = 50; second <= 54; ++second)
        ASSERT_TRUE(
            FileUtils::makeDir(dir_.file("hip_old_20240131_2359" + std::to_string(second) + ".log"), 0755).isOk());
    const std::string chunk(1000, 'x');
    // Runs in a child so the one stderr message can be compared exactly.
    auto result = testsupport::runInChild([&] {
        LogFileStream stream(log_, 2048, 2);
        for (int i = 0; i < 8; ++i) {
            stream.write(chunk + std::to_string(i) + "\n");
            stream.flush();
        }
        printf("backups=%zu\n", stream.backups().size());
    });
    EXPECT_EQ("backups=0\n", result.out);
    EXPECT_EQ("log file full and cannot be rotated, dropping log text: " + log_ + "\n", result.err);
    std::string kept;
    for (int i = 0; i < 5; ++i)
        kept += chunk + std::to_string(i) + "\n";
    EXPECT_EQ("\n\n" + kept, readFile(log_));

    // Once the name is free again the full file becomes a backup.
    ASSERT_TRUE(FileUtils::removeDir(dir_.file("hip_old_20240131_235950.log")).isOk());
    LogFileStream stream(log_, 2048, 2);
    stream.write("fresh\n");
    stream.flush();
    EXPECT_EQ("fresh\n", readFile(log_));
    EXPECT_EQ("\n\n" + kept + "\n\n", readFile(dir_.file("hip_old_20240131_235950.log")));
}

// The limit of 10 keeps all five existing backups at startup, and each name the rotation tries is
// taken by one of them.
TEST_F(LogFileStreamTest, RotationNeverReplacesAnExistingBackup)
{
    // Every name the rotation tries is taken by an older backup of this log.
    clock_.freezeSleeps();
    auto backupAt = [](int second) { return "hip_old_20240131_2359" + std::to_string(second) + ".log"; };
    for (int second = 50; second <= 54; ++second)
        dir_.write(backupAt(second), "backup " + std::to_string(second));
    const std::string chunk(2100, 'x');
    {
        LogFileStream stream(log_, 2048, 10);
        for (int i = 0; i < 2; ++i) {
            stream.write(chunk + "\n");
            stream.flush();
        }
        EXPECT_EQ(5u, stream.backups().size());
    }
    for (int second = 50; second <= 54; ++second)
        EXPECT_EQ("backup " + std::to_string(second), readFile(dir_.file(backupAt(second))));
    // The second chunk is written because the file, at 2103 bytes, is below twice the limit.
    EXPECT_EQ("\n\n" + chunk + "\n" + chunk + "\n", readFile(log_));
}

// The error is reported once for the three failing writes. Writing resumes without a second
// message.
TEST_F(LogFileStreamTest, FailedWriteIsReportedOnceAndWritingResumesWhenThereIsRoomAgain)
{
    // A file size limit stands in for a full disk: writes past it fail.
    auto result = testsupport::runInChild([&] {
        // Writing past RLIMIT_FSIZE raises SIGXFSZ, which would end the child. Ignoring it turns
        // the overflow into a failed write.
        signal(SIGXFSZ, SIG_IGN);
        LogFileStream stream(log_, 2048, 0);
        stream.write("before\n");
        stream.flush();
        rlimit room {};
        getrlimit(RLIMIT_FSIZE, &room);
        rlimit full = room;
        // Setting the limit to the current size makes any further byte fail.
        full.rlim_cur = static_cast<rlim_t>(FileUtils::fileSize(log_));
        setrlimit(RLIMIT_FSIZE, &full);
        for (int i = 0; i < 3; ++i) {
            stream.write("while full " + std::to_string(i) + "\n");
            stream.flush();
        }
        setrlimit(RLIMIT_FSIZE, &room);
        stream.write("after\n");
        stream.flush();
    });
    EXPECT_EQ("cannot write log file: " + log_ + "\n", result.err);
    const std::string text = readFile(log_);
    EXPECT_EQ(0u, text.find("\n\nbefore\n")) << text;
    // "after\n" must be the file's last 6 bytes. What reached the file between "before" and
    // "after" is not checked.
    EXPECT_EQ(text.size() - 6, text.rfind("after\n")) << text;
}

// The directory "missing" does not exist, so opening fails. The 3000-byte lines then go to stdout
// with no opening line ends and no rotation, and the stream reports no file and no backups.
TEST_F(LogFileStreamTest, UnopenableFileSendsEverythingToStdout)
{
    std::string path = dir_.file("missing/hip.log");
    auto result = testsupport::runInChild([&] {
        LogFileStream stream(path, 2048, 2);
        for (int i = 0; i < 2; ++i)
            stream << std::string(3000, 'a' + i) << std::endl;
        printf("file=%d backups=%zu\n", stream.hasFile() ? 1 : 0, stream.backups().size());
    });
    EXPECT_EQ("cannot open log file: " + path + ". Using stdout\n", result.err);
    EXPECT_EQ(std::string(3000, 'a') + "\n" + std::string(3000, 'b') + "\nfile=0 backups=0\n", result.out);
}

} // namespace
