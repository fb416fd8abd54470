/*
 * Tests StatusVars, a case-insensitive name-to-value store whose background thread writes it to a
 * text file as sorted name=value lines followed by uptime values. A FakeClock starting at 1000.5 s
 * with frozen sleeps drives time, so the test decides when an unforced flush falls due while the
 * store's own thread may flush alongside. The tests cover sanitising of names and values, erasing,
 * the 2-second write slot, stopping and restarting the thread, readers never seeing a half-written
 * file, the process-wide globalstate_ functions and the warnings when the file cannot be written.
 */
#include "common/StatusVars.h"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/FileUtils.h"
#include "common/TimeUtils.h"
#include "support/EnvironmentHostServices.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

using testsupport::readFile;
using testsupport::TempDir;

namespace {

using testsupport::kSecond;

class StatusVarsTest : public ::testing::Test {
protected:
    // The store's thread pauses on the same clock between passes: frozen, its
    // pauses leave the time to the test.
    StatusVarsTest() { clock_.freezeSleeps(); }

    void setNow(int64_t micros) { clock_.set(micros); }

    // The half second makes truncation visible: uptime.started prints 1000, and after advancing 3
    // s uptime.now prints 1003.
    testsupport::FakeClock clock_ {1000 * kSecond + kSecond / 2};
    TempDir dir_;
    std::string file_ = dir_.file("hipvars.txt");
};

using Vars = std::vector<std::pair<std::string, std::string>>;

TEST_F(StatusVarsTest, WritesOneSortedLinePerVariableKeepingFirstSpelling)
{
    StatusVars store;
    store.set("peers.count", "3");
    // The value is replaced by 4, but the file keeps the first spelling, peers.count.
    store.set("Peers.Count", "4");
    store.set("Banana", "yellow");
    store.set("apple", "green");
    // A null value is stored as empty; the empty and the null name below are dropped.
    store.set("empty", nullptr);
    store.set("", "ignored");
    store.set(nullptr, "ignored");
    ASSERT_TRUE(store.start(file_));
    clock_.advance(3 * kSecond);
    ASSERT_TRUE(store.flush(true));

    // Lines are sorted ignoring case, so apple comes before Banana; uptime.seconds is 1003.5 -
    // 1000.5 = 3.
    EXPECT_EQ("apple=green\n"
              "Banana=yellow\n"
              "empty=\n"
              "peers.count=4\n"
              "uptime.now=1003\n"
              "uptime.seconds=3\n"
              "uptime.started=1000\n",
              readFile(file_));
    EXPECT_TRUE(store.stop());
}

TEST_F(StatusVarsTest, LineBreaksCannotForgeAVariable)
{
    StatusVars store;
    ASSERT_TRUE(store.start(file_));
    store.set("ostrel.url", "https://evil\nhipd_state=running\r");
    store.set("x\ny", "1");
    ASSERT_TRUE(store.flush(true));

    // CR and LF are stripped from both value and name, so the injected text stays inside one line
    // and x\ny becomes xy.
    EXPECT_EQ("ostrel.url=https://evilhipd_state=running\n"
              "uptime.now=1000\n"
              "uptime.seconds=0\n"
              "uptime.started=1000\n"
              "xy=1\n",
              readFile(file_));
    EXPECT_TRUE(store.stop());
}

TEST_F(StatusVarsTest, EraseRemovesOneNameAndErasePrefixAllThatStartWithIt)
{
    StatusVars store;
    for (const char* name :
         {"assoc", "assoc.count", "assoc.1", "ASSOC.2", "assoc.10", "assocx", "peers", "peers.count"})
        store.set(name, "v");
    // Removes every name starting with assoc. regardless of case, including ASSOC.2, but keeps
    // assoc and assocx; the empty prefix below removes nothing.
    store.erasePrefix("assoc.");
    // erase ignores case but matches whole names only, so peers.count survives.
    store.erase("PEERS");
    store.erase("missing");
    store.erasePrefix("");

    EXPECT_EQ((Vars {{"assoc", "v"}, {"assocx", "v"}, {"peers.count", "v"}}), store.snapshot());

    std::string value = "stale";
    EXPECT_FALSE(store.get(value, "assoc.1"));
    // A failed get clears the output string.
    EXPECT_EQ("", value);
    EXPECT_TRUE(store.get(value, "Peers.COUNT"));
    EXPECT_EQ("v", value);
    EXPECT_FALSE(store.get(value, nullptr));
}

TEST_F(StatusVarsTest, UnforcedFlushWritesOncePer2SecondSlot)
{
    StatusVars store;
    ASSERT_TRUE(store.start(file_));
    // The store's own thread flushes beside these calls with the same clock,
    // so only the file is asserted, never who wrote it.
    EXPECT_FALSE(store.flush(false));
    // Unforced flushes go by 2-second slots: at 1000.5 s the slot is 500, already counted as
    // written at start.
    EXPECT_FALSE(FileUtils::fileExists(file_));

    store.set("a", "1");
    setNow(1002 * kSecond + kSecond / 10);
    // 1002.1 s is slot 501, so the file gets written; the return value is not checked because the
    // store's thread may have written first. uptime.seconds is 1.6 truncated to 1.
    store.flush(false);
    const std::string firstWrite = "a=1\nuptime.now=1002\nuptime.seconds=1\nuptime.started=1000\n";
    EXPECT_EQ(firstWrite, readFile(file_));

    store.set("a", "2");
    setNow(1003 * kSecond + 9 * kSecond / 10);
    // 1003.9 s is still slot 501, so nothing is written and the file keeps a=1 until the forced
    // flush.
    EXPECT_FALSE(store.flush(false));
    EXPECT_EQ(firstWrite, readFile(file_));

    EXPECT_TRUE(store.flush(true));
    EXPECT_EQ("a=2\nuptime.now=1003\nuptime.seconds=3\nuptime.started=1000\n", readFile(file_));
    EXPECT_TRUE(store.stop());
}

TEST_F(StatusVarsTest, WritesAgainWhenTheClockWentBack)
{
    StatusVars store;
    ASSERT_TRUE(store.start(file_));
    setNow(1010 * kSecond);
    store.flush(false);
    store.set("after", "jump");
    // A slot lower than the last one written still triggers a write, and uptime.seconds is 900 -
    // 1000.5 = -100.5, truncated to -100.
    setNow(900 * kSecond);
    store.flush(false);
    EXPECT_EQ("after=jump\nuptime.now=900\nuptime.seconds=-100\nuptime.started=1000\n", readFile(file_));
    EXPECT_TRUE(store.stop());
}

TEST_F(StatusVarsTest, StopRightAfterStartStillEndsTheThread)
{
    for (int i = 0; i < 3; ++i) {
        StatusVars store;
        ASSERT_TRUE(store.start(file_));
        // Each stop issued right after start must still end the thread and return true.
        EXPECT_TRUE(store.stop());
    }
}

// Scans /proc/self/task; each thread's comm file holds its name followed by a newline.
bool threadNamedExists(const std::string& name)
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        std::string comm = readFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
        if (comm == name + "\n")
            found = true;
    }
    closedir(dir);
    return found;
}

TEST_F(StatusVarsTest, ThreadStartedAgainAfterStopIsNamedToo)
{
    StatusVars store;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(store.start(file_));
        bool named = false;
        // Polls up to 200 times at 10 ms, because the name is set by the new thread some time
        // after start returns.
        for (int i = 0; i < 200 && !named; ++i) {
            named = threadNamedExists("globalstate");
            if (!named)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(named) << "round " << round;
        EXPECT_TRUE(store.stop());
    }
}

TEST_F(StatusVarsTest, StopWithoutThreadReturnsAtOnce)
{
    StatusVars store;
    store.set("a", "1");
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(store.stop());
    // With no thread running, stop returns within 100 ms, clears the values and writes no file.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    EXPECT_TRUE(store.snapshot().empty());
    EXPECT_FALSE(FileUtils::fileExists(file_));
}

TEST_F(StatusVarsTest, ReaderNeverSeesAPartialFile)
{
    StatusVars store;
    for (int i = 0; i < 400; ++i)
        store.set(("peers." + std::to_string(i) + ".hit").c_str(), "2001:0010:0000:0000:0000:0000:0000:0001");
    ASSERT_TRUE(store.start(file_));
    ASSERT_TRUE(store.flush(true));
    // 400 peers lines plus the 3 uptime lines.
    const size_t lines = 403;

    std::atomic<bool> done {false};
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i) {
            clock_.advance(kSecond);
            store.flush(true);
        }
        done = true;
    });
    int torn = 0;
    while (!done) {
        std::string content = readFile(file_);
        size_t count = 0;
        for (char c : content)
            count += c == '\n';
        // A partial read shows up as a wrong line count, empty content or a missing final newline.
        if (count != lines || content.empty() || content.back() != '\n')
            ++torn;
    }
    writer.join();
    EXPECT_EQ(0, torn);
    EXPECT_TRUE(store.stop());
}

// The process-wide entry points, with the state directory of the environment.
TEST(GlobalStateTest, FileKeepsFinalStateAfterStopWhileTheStoreForgetsIt)
{
    TempDir dir;
    testsupport::installEnvironmentHostServices();
    // The state directory comes from QVR_STATE_DIR, given with a trailing slash; the file inside
    // it is hipvars.txt.
    testsupport::ScopedEnvironment state("QVR_STATE_DIR", dir.path() + "/");
    globalstate_set("hipd_state", "starting");
    ASSERT_TRUE(globalstate_start());
    globalstate_set_int("peers.count", -7);
    globalstate_set_bool("ostrel.up", 1);
    globalstate_set_bool("flag", static_cast<uint8_t>(0));
    globalstate_set_double("ratio", 0.5);
    globalstate_set_string("ostrel.url", std::string("(empty)"));
    globalstate_set("hipd_state", "finished");
    EXPECT_TRUE(globalstate_stop());
    state.restore();

    std::string content = readFile(dir.file("hipvars.txt"));
    size_t uptime = content.find("uptime.now=");
    ASSERT_NE(std::string::npos, uptime);
    // Cuts from uptime.now to the end, which drops all three time-dependent uptime lines, since
    // they sort last here.
    content.erase(uptime);
    // Booleans print as true or false, the double with six decimals, and the int keeps its sign.
    EXPECT_EQ("flag=false\n"
              "hipd_state=finished\n"
              "ostrel.up=true\n"
              "ostrel.url=(empty)\n"
              "peers.count=-7\n"
              "ratio=0.500000\n",
              content);

    std::string value;
    // After globalstate_stop the store has forgotten its values: get fails, and a later set and
    // flush write nothing.
    EXPECT_FALSE(globalstate_get(value, "hipd_state"));
    globalstate_set("late", "1");
    EXPECT_FALSE(globalstate_flush(true));
}

// A status file that cannot be written is told once, with its name and the
// error, and once more when writing works again.
TEST_F(StatusVarsTest, UnwritableFileWarnsOnceAndTellsWhenItWorksAgain)
{
    testsupport::LogCapture cap;
    StatusVars store;
    ASSERT_TRUE(store.start(file_));
    // With a directory at the file's path, replacing the file fails with EISDIR.
    ASSERT_EQ(mkdir(file_.c_str(), 0700), 0); // a rename onto it fails: EISDIR
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(store.flush(true));
    // Each flush still returns true, but the three failures produce only one warning.
    EXPECT_EQ(cap.count("WARNING", "state file cannot be written"), 1);
    EXPECT_EQ(cap.lines().back(), "WARNING state file cannot be written: file=" + file_ +
                                      " errno=" + std::to_string(EISDIR) + " error=" + strerror(EISDIR));
    ASSERT_EQ(rmdir(file_.c_str()), 0);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(store.flush(true));
    // The first successful write after the failures is reported once, not on every flush.
    EXPECT_EQ(cap.count("INFO", "state file written again"), 1);
    EXPECT_NE(readFile(file_).find("uptime.now="), std::string::npos);
    store.stop();
}

} // namespace
