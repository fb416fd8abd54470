/*
 * Checks the stuck-thread watchdog against a fake clock and swappable host services. An entry that
 * has not beaten since the last clean check gets a warning at each check until 120 s have passed
 * since that check. Then verifythreads reports it for restart and returns false. Other tests cover
 * null and empty arguments, the start and shutdown states of the watchdog thread, a shutdown
 * abandoned while the thread is blocked, and the whole path to a process restart in a child.
 */
#include "common/ThreadMonitor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/Emitters.h"
#include "common/ExitReason.h"
#include "common/HostServices.h"
#include "common/LogOutput.h"
#include "support/ChildProcess.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

namespace {

using Lines = std::vector<std::string>;

using testsupport::kSecond;

constexpr int64_t kMonitorStart = 1700000000 * kSecond;

// Read by the installed hipRunning hook, so tests can flip it to pretend the engine stopped or
// runs again.
std::atomic<bool> engineRunning {true};

void installEngineState()
{
    HostServices services;
    services.hipRunning = [] { return engineRunning.load(); };
    // A restart request ends the process with EXIT_RESTART, which the child test below sees as
    // exit status 0.
    services.restartDaemon = [] { terminate_process(&EXIT_RESTART); };
    installHostServices(services);
}

const std::string kWarning = "INFO threadmon reporting (warning only) stuck thread: : name=";
const std::string kRestart = "INFO threadmon reporting (for restart) stuck thread: : name=";

class ThreadMonitorCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installed afresh for each test because a test further down swaps in its own services.
        installEngineState();
        engineRunning = true;
    }

    void advance(int64_t micros) { clock_.advance(micros); }

    // Declared before monitor so the fake clock exists when the monitor is built and reads its
    // start time.
    testsupport::FakeClock clock_ {kMonitorStart};
    threadmon monitor;
};

TEST_F(ThreadMonitorCheck, EntryWithoutBeatsWarnsUntil120SecondsThenAsksForRestart)
{
    threadmon_entry* entry = monitor.addthread("io_worker");
    testsupport::LogCapture capture;
    // The first check already warns at 0 s because the entry has not beaten yet. The restart comes
    // at 120 s, which is 110 + 10 after the start.
    EXPECT_TRUE(monitor.verifythreads());
    advance(110 * kSecond);
    EXPECT_TRUE(monitor.verifythreads());
    advance(10 * kSecond);
    EXPECT_FALSE(monitor.verifythreads());
    EXPECT_EQ(capture.lines(), (Lines {kWarning + "io_worker", kWarning + "io_worker", kRestart + "io_worker"}));

    // The restart report counts as a fresh start for the next period.
    capture.clear();
    // With this beat, the check 10 s later is clean.
    threadmon_beat(entry);
    advance(10 * kSecond);
    EXPECT_TRUE(monitor.verifythreads());
    EXPECT_EQ(capture.lines(), Lines {});
}

TEST_F(ThreadMonitorCheck, ThreadThatBeatsBeforeTheNextCheckIsClean)
{
    threadmon_entry* entry = monitor.addthread("reader");
    testsupport::LogCapture capture;
    EXPECT_TRUE(monitor.verifythreads());
    threadmon_beat(entry);
    advance(100 * kSecond);
    // Clean because of the beat at 0 s. The two warnings come from the first check and from the
    // one at 200 s, where only 100 s have passed since this clean check.
    EXPECT_TRUE(monitor.verifythreads());
    // That clean check moved the 120 s period on.
    advance(100 * kSecond);
    EXPECT_TRUE(monitor.verifythreads());
    EXPECT_EQ(capture.lines(), (Lines {kWarning + "reader", kWarning + "reader"}));
}

TEST_F(ThreadMonitorCheck, MonitorWithoutEntriesOnlyRefreshesTheCleanCheck)
{
    testsupport::LogCapture capture;
    advance(300 * kSecond);
    // With no entries the check is clean and moves the period to 300 s, so the worker added next
    // only gets a warning 10 s later. Capture starts before addthread here, so its adding line is
    // recorded too.
    EXPECT_TRUE(monitor.verifythreads());
    monitor.addthread("worker");
    advance(10 * kSecond);
    EXPECT_TRUE(monitor.verifythreads());
    EXPECT_EQ(capture.lines(), (Lines {"INFO adding to threadmon: name=worker", kWarning + "worker"}));
}

TEST_F(ThreadMonitorCheck, DisabledEntryIsNeverReported)
{
    threadmon_disable(monitor.addthread("writer"));
    testsupport::LogCapture capture;
    for (int check = 0; check < 3; ++check) {
        // Checks run at 0, 200 and 400 s, and a disabled entry stays silent even well past 120 s.
        EXPECT_TRUE(monitor.verifythreads());
        advance(200 * kSecond);
    }
    EXPECT_EQ(capture.lines(), Lines {});
}

TEST_F(ThreadMonitorCheck, OnlyTheFirstStuckEntryIsReportedPerCheck)
{
    monitor.addthread("reader");
    // A null name becomes <anon>. This entry is just as stuck, yet each check reports only reader.
    monitor.addthread(nullptr);
    testsupport::LogCapture capture;
    EXPECT_TRUE(monitor.verifythreads());
    advance(120 * kSecond);
    EXPECT_FALSE(monitor.verifythreads());
    EXPECT_EQ(capture.lines(), (Lines {kWarning + "reader", kRestart + "reader"}));
}

TEST_F(ThreadMonitorCheck, NothingIsCheckedWhileTheEngineIsNotRunning)
{
    monitor.addthread("io_worker");
    testsupport::LogCapture capture;
    engineRunning = false;
    // While hipRunning is false, verifythreads returns true and logs nothing, whatever the time.
    EXPECT_TRUE(monitor.verifythreads());
    advance(300 * kSecond);
    EXPECT_TRUE(monitor.verifythreads());
    EXPECT_EQ(capture.lines(), Lines {});

    // The last clean check stayed where it was, so the first check while
    // running finds the thread stuck for long enough at once.
    engineRunning = true;
    EXPECT_FALSE(monitor.verifythreads());
    EXPECT_EQ(capture.lines(), Lines {kRestart + "io_worker"});
}

TEST(ThreadMonitor, EntryPointsIgnoreNull)
{
    // Each C entry point tolerates a null monitor or entry, and adding to a null monitor yields
    // null.
    EXPECT_EQ(threadmon_addthread(nullptr, "reader"), nullptr);
    threadmon_start(nullptr);
    threadmon_beat(nullptr);
    threadmon_disable(nullptr);
    threadmon_shutdown(nullptr);
    threadmon_destroy(nullptr);
}

TEST(ThreadMonitor, EntryNamesDefaultToAnon)
{
    threadmon* monitor = threadmon_create();
    // Both an empty and a null name fall back to <anon>.
    EXPECT_EQ(threadmon_addthread(monitor, "")->name, "<anon>");
    EXPECT_EQ(threadmon_addthread(monitor, nullptr)->name, "<anon>");
    EXPECT_EQ(threadmon_addthread(monitor, "io_worker")->name, "io_worker");
    threadmon_destroy(monitor);
}

TEST(ThreadMonitor, ShutdownBeforeStartStopsAtOnce)
{
    testsupport::FakeClock clock {kMonitorStart};
    threadmon monitor;
    // Shutdown before start goes straight to STOPPED without a single sleep on the clock.
    monitor.shutdown();
    EXPECT_EQ(monitor.state(), threadmon::STOPPED);
    EXPECT_EQ(clock.sleeps(), 0);
    // A stopped monitor does not start again.
    monitor.start();
    EXPECT_EQ(monitor.state(), threadmon::STOPPED);
}

TEST(ThreadMonitor, ShutdownStopsTheWatchdogThread)
{
    installEngineState();
    // With the engine reported idle, the watchdog thread's checks log no reports.
    engineRunning = false;
    // Sleeps do not move the time, so the shutdown deadline cannot pass before
    // the watchdog thread gets to run: the shutdown ends on the thread's state.
    testsupport::FakeClock clock {kMonitorStart};
    clock.freezeSleeps();
    threadmon* monitor = new threadmon;
    testsupport::LogCapture capture;
    monitor->start();
    EXPECT_EQ(monitor->state(), threadmon::RUNNING);
    monitor->shutdown();
    EXPECT_EQ(monitor->state(), threadmon::STOPPED);
    // The thread logs on entering and on leaving run, which shows it both started and ended.
    EXPECT_EQ(capture.lines(), (Lines {"INFO entering threadmon::run", "INFO exiting from threadmon::run"}));
    threadmon_destroy(monitor);
}

// The watchdog thread blocks inside a check until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Set by the watchdog thread once it is inside hipRunning, so the test knows the check is
    // under way.
    bool entered = false;
    // Set by the test to let hipRunning return false, so the thread can leave the check.
    bool open = false;
};
Gate gate;

TEST(ThreadMonitor, MonitorOfAnAbandonedShutdownIsFreedOnlyAfterItsThreadEnds)
{
    HostServices services;
    services.hipRunning = [] {
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.entered = true;
        gate.changed.notify_all();
        gate.changed.wait(lock, [] { return gate.open; });
        return false;
    };
    installHostServices(services);

    testsupport::FakeClock clock {kMonitorStart};
    threadmon* monitor = new threadmon;
    testsupport::LogCapture capture;
    monitor->start();
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        // Shutdown begins only once the thread is surely held inside the blocking check.
        gate.changed.wait(lock, [] { return gate.entered; });
    }
    monitor->shutdown();
    EXPECT_EQ(capture.count("WARNING", "abandoning threadmon shutdown after timeout"), 1);
    EXPECT_EQ(monitor->state(), threadmon::STOPPING);

    // A second shutdown must not declare the still-running thread stopped.
    monitor->shutdown();
    EXPECT_EQ(monitor->state(), threadmon::STOPPING);
    // Destroying while the thread runs logs a warning and leaves the monitor allocated, so reading
    // its state below stays valid.
    threadmon_destroy(monitor);
    EXPECT_EQ(capture.count("WARNING", "threadmon thread still running, monitor not freed"), 1);

    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
        gate.changed.notify_all();
    }
    // Once released, the thread returns from the check and ends. Only then is STOPPED set, and the
    // second destroy frees the monitor.
    while (monitor->state() != threadmon::STOPPED)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    threadmon_destroy(monitor);
    // Puts back the engineRunning hooks that later tests rely on.
    installEngineState();
}

TEST(ThreadMonitor, StuckThreadRestartsTheProcessWithStatusZero)
{
    auto result = testsupport::runInChild([] {
        // Messages of earlier tests still wait in the queue inherited from the parent.
        drainLogOutput();
        // Reports go to standard output, which the parent parses below.
        addLogEmitter(new BasicLog::StdoutEmitter);
        installEngineState();
        engineRunning = true;
        testsupport::FakeClock clock {kMonitorStart};
        threadmon* monitor = new threadmon;
        // The entry never beats, so every check from 0 s on reports it.
        threadmon_addthread(monitor, "io_worker");
        threadmon_start(monitor);
        // The watchdog thread ends the process long before this.
        sleep(20);
        // An exit status of 3 would show that the watchdog never ended the process.
        _exit(3);
    });
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);

    // A check every 10 s: warnings at 0 .. 110 s, the restart at 120 s.
    std::vector<std::string> reports;
    size_t start = 0;
    // Each line that contains "stuck" is cut down to its first word, such as [INFO, plus the text
    // after the first "] ". Everything in between is dropped.
    while (start < result.out.size()) {
        size_t end = result.out.find('\n', start);
        std::string line = result.out.substr(start, end - start);
        size_t text = line.find("] ");
        if (text != std::string::npos && line.find("stuck") != std::string::npos)
            reports.push_back(line.substr(0, line.find(' ')) + " " + line.substr(text + 2));
        // A last line without a newline ends the loop.
        start = end == std::string::npos ? result.out.size() : end + 1;
    }
    Lines expected(12, "[INFO threadmon reporting (warning only) stuck thread: : name=io_worker");
    expected.push_back("[INFO threadmon reporting (for restart) stuck thread: : name=io_worker");
    expected.push_back("[ERROR apparent stuck thread, restarting the process");
    EXPECT_EQ(reports, expected) << result.out;
}

} // namespace
