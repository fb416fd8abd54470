// Reversible configuration jobs on the test clock: confirmation and time
// limits, files put back with their mode and owner, the lock shared by jobs
// of one path, and the debug marker that keeps the change and the stash.
#include "services/ReversibleJob.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileLock.h"
#include "common/FileUtils.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"

namespace {

using Steps = std::vector<std::string>;

class ReversibleJobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The debug-marker test writes "config_restore_debug" into this directory, so the job
        // looks for the marker under the paths pointed here.
        paths.pointAt(dir.path());
        job.jobName = "network";
        job.debugTag = "network-debug";
        job.stashDir = dir.file("stash");
        job.lockPath = dir.file("locks/network.lock");
        // The locks directory is made up front, and only the lock file is left to the job.
        FileUtils::makeDir(dir.file("locks"), 0700);
        // etc/absent does not exist before the job runs, so there is nothing of it to save.
        job.fileList = {dir.file("etc/network"), dir.file("etc/secret.key"), dir.file("etc/absent")};
        dir.write("etc/network", "old network\n");
        dir.write("etc/secret.key", "old key\n");
        ASSERT_EQ(0, chmod(dir.file("etc/secret.key").c_str(), 0600));
        // Owner 65534 and mode 0600 differ from what a freshly written file gets, so a restore
        // must set both back. chown needs privilege to succeed here.
        ASSERT_EQ(0, chown(dir.file("etc/secret.key").c_str(), 65534, 65534));
        job.prepareStep = step("prepare");
        // Deletes and rewrites secret.key as a new file, deletes network, and creates absent, so a
        // restore has to bring back content, mode and owner.
        job.applyStep = [this](const int&) {
            steps.push_back("apply");
            // Replaced, as a writer that renames a new file over it does.
            FileUtils::removeFile(dir.file("etc/secret.key"));
            FileUtils::writeTextFile(dir.file("etc/secret.key"), "new key", true);
            FileUtils::removeFile(dir.file("etc/network"));
            dir.write("etc/absent", "made by the change\n");
            return true;
        };
        job.activateStep = step("activate");
        // Returns `verified`, which is false by default, so the change stays unconfirmed unless a
        // test says otherwise.
        job.verifyStep = [this](const int&) {
            steps.push_back("verify");
            return verified;
        };
        job.revertStep = step("revert");
        job.verifyRevertStep = step("verifyRevert");
        job.successStep = step("success");
        job.failureStep = step("failure");
        job.finishStep = step("finish");
    }

    ReversibleJob<int>::Step step(const char* name)
    {
        // Every step expects the 7 passed to configure(7), records its name and reports success.
        return [this, name](const int& argument) {
            EXPECT_EQ(7, argument);
            steps.push_back(name);
            return true;
        };
    }
    struct stat fileStat(const std::string& name) const
    {
        // A failed stat marks the test failed and returns the zeroed struct.
        struct stat info {};
        EXPECT_EQ(0, stat(dir.file(name).c_str(), &info)) << name;
        return info;
    }

    testsupport::TempDir dir;
    testsupport::PointedPaths paths;
    testsupport::FakeClock clock;
    ReversibleJob<int> job;
    Steps steps;
    bool verified = false;
};

TEST_F(ReversibleJobTest, AnUnconfirmedChangeIsPutBackWithModesAndOwners)
{
    // With a limit of 0, verify is asked once, and the revert path follows at once.
    job.timeoutSeconds = 0;
    const int64_t start = clock.monotonicMicros();
    EXPECT_TRUE(job.configure(7));
    EXPECT_EQ((Steps {"prepare", "apply", "activate", "verify", "revert", "verifyRevert", "failure", "finish"}), steps);
    // Even with a zero limit, the job takes 2 s on the test clock.
    EXPECT_EQ(2000000, clock.monotonicMicros() - start);

    EXPECT_EQ("old network\n", testsupport::readFile(dir.file("etc/network")));
    EXPECT_EQ("old key\n", testsupport::readFile(dir.file("etc/secret.key")));
    const struct stat key = fileStat("etc/secret.key");
    EXPECT_EQ(0600u, key.st_mode & 0777);
    EXPECT_EQ(65534u, key.st_uid);
    EXPECT_EQ(65534u, key.st_gid);
    // A file the job did not save stays as the change left it.
    EXPECT_EQ("made by the change\n", testsupport::readFile(dir.file("etc/absent")));
    EXPECT_FALSE(FileUtils::fileExists(job.stashDir));
    // The lock is free again.
    const int fd = lockFile(job.lockPath, false);
    EXPECT_GE(fd, 0);
    unlockFile(fd, job.lockPath);
}

TEST_F(ReversibleJobTest, VerificationIsAskedOnceASecondUntilTheLimitPasses)
{
    // A 3 s limit gives four verify calls, at 0, 1, 2 and 3 s. verifyRevert, which always fails
    // here, is likewise asked four times before "rollback timed out".
    job.timeoutSeconds = 3;
    job.verifyRevertStep = [this](const int&) {
        steps.push_back("verifyRevert");
        return false;
    };
    testsupport::LogCapture log(BasicLog::DEBUG);
    job.configure(7);
    EXPECT_EQ(4, std::count(steps.begin(), steps.end(), "verify"));
    EXPECT_EQ(4, std::count(steps.begin(), steps.end(), "verifyRevert"));
    EXPECT_EQ(1, log.count("DEBUG", "timeout, rolling back config"));
    EXPECT_EQ(1, log.count("DEBUG", "rollback timed out"));

    // Confirmed at the second question: kept, and no revert.
    steps.clear();
    int asked = 0;
    // This lambda does not record "verify", so the expected steps show only that no revert ran.
    job.verifyStep = [&](const int&) { return ++asked == 2; };
    job.configure(7);
    EXPECT_EQ((Steps {"prepare", "apply", "activate", "success", "finish"}), steps);
    EXPECT_EQ("new key\n", testsupport::readFile(dir.file("etc/secret.key")));
}

TEST_F(ReversibleJobTest, AHeldLockRunsOnlyTheFailureStep)
{
    const int held = lockFile(job.lockPath, false);
    ASSERT_GE(held, 0);
    // finish would report failure, but with the lock held it never runs at all.
    job.finishStep = [this](const int&) {
        steps.push_back("finish");
        return false;
    };
    // configure still returns true. The lock failure shows up only in errorText.
    EXPECT_TRUE(job.configure(7));
    EXPECT_EQ("locking_error", job.errorText);
    EXPECT_EQ((Steps {"failure"}), steps);
    // No stash is made and the files are untouched, because the job stops before prepare.
    EXPECT_FALSE(FileUtils::fileExists(job.stashDir));
    EXPECT_EQ("old network\n", testsupport::readFile(dir.file("etc/network")));
    unlockFile(held, job.lockPath);
}

TEST_F(ReversibleJobTest, AFailedStepSkipsTheWaitAndRestoresNothing)
{
    job.activateStep = [this](const int&) {
        steps.push_back("activate");
        return false;
    };
    job.configure(7);
    // A failing activate skips verify and revert, so the changed files stay and the stash is still
    // removed.
    EXPECT_EQ((Steps {"prepare", "apply", "activate", "failure", "finish"}), steps);
    EXPECT_EQ("new key\n", testsupport::readFile(dir.file("etc/secret.key")));
    EXPECT_FALSE(FileUtils::fileExists(job.stashDir));
}

TEST_F(ReversibleJobTest, TheDebugMarkerKeepsTheChangeAndTheStash)
{
    // The marker's existence is what matters; it is left empty.
    dir.write("config_restore_debug", "");
    testsupport::LogCapture log;
    job.configure(7);
    EXPECT_EQ((Steps {"prepare", "apply", "activate", "verify", "revert", "verifyRevert", "failure", "finish"}), steps);
    EXPECT_EQ("new key\n", testsupport::readFile(dir.file("etc/secret.key")));
    EXPECT_EQ("old key\n", testsupport::readFile(job.stashDir + "/secret.key"));
    EXPECT_EQ("old network\n", testsupport::readFile(job.stashDir + "/network"));
    // The stash keeps the saved mode 0600 as well as the old content.
    EXPECT_EQ(0600u, fileStat("stash/secret.key").st_mode & 0777);
    EXPECT_EQ(1, log.count("INFO", "ReversibleJob::restore_files() for job canceled by debug setting"));
    EXPECT_EQ(1, log.count("INFO", "ReversibleJob::cleanup() for job canceled by debug setting"));
    // The lock stays with the job too.
    EXPECT_LT(lockFile(job.lockPath, false), 0);
}

} // namespace
