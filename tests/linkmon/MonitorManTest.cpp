/*
 * Exercises MonitorMan's scheduler with fake monitor types that record into one global Runs object
 * set by the fixture. "gated" runs block in exec until the test releases a status for them,
 * "quick" runs return at once, "locking" runs take a second lock when applied, and "norun" has no
 * run factory. A fake clock controls time, and a TRACE log capture records messages. With mm.debug
 * set, the "mm" state file describes the manager and each monitor, which several tests parse.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <regex>
#include <thread>

#include "common/Clock.h"
#include "linkmon/MonitorMan.h"
#include "support/MonitorTestWorld.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

using testsupport::waitFor;

namespace {

// What the fake monitor types record, and the gate a gated run waits at
// for the status it is to report.
struct Runs {
    // Guards every field below except linkManagerLock. Tests also lock it directly to read
    // startTimes while workers may still be appending.
    std::mutex mutex;
    std::condition_variable changed;
    // Released statuses wait here in FIFO order. Any gated run takes the front one, not one meant
    // for its own id.
    std::deque<std::string> statuses;
    // Once set, waiters in next() stop blocking. The fixture destructor sets it so that blocked
    // execs can finish before the manager is destroyed.
    bool closed = false;
    std::vector<std::string> startedIds;
    // When the scheduler built each run: its start. An exec may begin later,
    // once the fake clock has moved on.
    std::vector<int64_t> startTimes;
    // Counts update() calls, which means results that were actually applied.
    int applied = 0;
    // LockingRun::update takes this lock, and the deadlock test holds it from a thread that also
    // configures monitors.
    std::mutex linkManagerLock;

    void started(const std::string& id)
    {
        std::lock_guard<std::mutex> guard(mutex);
        startedIds.push_back(id);
    }
    void handedOver()
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Records the Clock time at the moment the run object is built, not when its exec starts.
        startTimes.push_back(Clock::monotonicMicros());
    }
    std::string next()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Statuses still queued are handed out even after close. Only an empty queue makes this
        // return an empty string.
        changed.wait(lock, [this] { return closed || !statuses.empty(); });
        if (statuses.empty())
            return {};
        std::string status = statuses.front();
        statuses.pop_front();
        return status;
    }
    void release(const std::string& status)
    {
        std::lock_guard<std::mutex> guard(mutex);
        statuses.push_back(status);
        changed.notify_all();
    }
    void close()
    {
        std::lock_guard<std::mutex> guard(mutex);
        closed = true;
        changed.notify_all();
    }
    int appliedCount()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return applied;
    }
    std::vector<std::string> ids()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return startedIds;
    }
};

// This is a global because the factory lambdas capture nothing. It is set in the fixture
// constructor and reset to null after the manager is gone.
Runs* runs = nullptr;

class FakeRun : public RunConfiguration {
public:
    // The start time is recorded when the scheduler builds the run.
    FakeRun(Monitor& monitor, bool gated) : RunConfiguration(monitor.id), gated(gated) { runs->handedOver(); }
    void exec() override
    {
        runs->started(monitorId);
        // A gated exec blocks until a status is released or the recorder is closed, and takes that
        // status as its result.
        if (gated)
            status = runs->next();
    }
    void update(Monitor& monitor) override
    {
        // The base update runs first, and the applied count rises only after it returns.
        RunConfiguration::update(monitor);
        std::lock_guard<std::mutex> guard(runs->mutex);
        ++runs->applied;
    }

private:
    bool gated;
};

// A run that, like the link manager's, takes a lock of its own when its
// result is applied.
class LockingRun : public FakeRun {
public:
    using FakeRun::FakeRun;
    // The result is applied while linkManagerLock is held, mirroring a run whose update needs
    // another component's lock.
    void update(Monitor& monitor) override
    {
        std::lock_guard<std::mutex> guard(runs->linkManagerLock);
        FakeRun::update(monitor);
    }
};

void registerFakeTypes()
{
    auto monitors = [] {
        return new MonitorFactory([](const std::string& id, const JsonHash& c) { return new Monitor(id, c); });
    };
    registerMonitorType("quick", new MonitorRunConfigurationFactory([](Monitor& m) { return new FakeRun(m, false); }),
                        monitors());
    registerMonitorType("gated", new MonitorRunConfigurationFactory([](Monitor& m) { return new FakeRun(m, true); }),
                        monitors());
    registerMonitorType(
        "locking", new MonitorRunConfigurationFactory([](Monitor& m) { return new LockingRun(m, false); }), monitors());
    // A null run factory lets the test check what the scheduler does with a type it cannot run.
    registerMonitorType("norun", nullptr, monitors());
}

// A parse failure is reported with the offending text, and the hash is returned either way.
JsonHash config(const std::string& json)
{
    JsonHash hash;
    EXPECT_TRUE(JsonUtil::parseInto(json, hash)) << json;
    return hash;
}

class MonitorManTest : public ::testing::Test {
protected:
    // The global pointer is set before the types are registered, so any run built afterwards
    // records into this test's Runs.
    MonitorManTest()
    {
        runs = &record;
        registerFakeTypes();
    }
    // Order matters here. Closing first releases any gated exec waiting in next(), so its worker
    // can end. The manager is then destroyed, and only then is the global pointer cleared, so no
    // late run touches a dead recorder.
    ~MonitorManTest() override
    {
        record.close();
        manager.reset();
        runs = nullptr;
    }

    // initialize reads the settings, and run then starts the scheduler thread.
    void start(const KeyValueMap& settings = {})
    {
        manager->initialize(settings);
        manager->run();
    }

    testsupport::StateDir state;
    testsupport::RecordingMonitorServices services;
    testsupport::FakeClock clock;
    testsupport::LogCapture log {BasicLog::TRACE};
    Runs record;
    std::unique_ptr<MonitorMan> manager = std::make_unique<MonitorMan>();
};

// A freq_s of 9 disables the monitor with period 0 s, while 10 is accepted. Values beyond 32 bits
// are clamped rather than wrapped: -4294967286 becomes -2147483648, which is below 10 and so
// disables the monitor. 4294967306 becomes 2147483647 s.
TEST_F(MonitorManTest, FrequencyBelowTenDisablesTheMonitor)
{
    struct Case {
        std::string freq;
        std::string lines;
        std::string disablingLog; // "" for none
    };
    for (const Case& c : std::vector<Case> {
             {"9", "m.enabled=false\nm.running=false\nm.internal=false\nm.freq=0s\n",
              "DEBUG disabling monitor, monitor frequency below threshold: val=9"},
             {"10", "m.enabled=true\nm.running=false\nm.internal=false\nm.freq=10s\n", ""},
             // Beyond 32 bits: held at the limit, not wrapped into a usable period.
             {"-4294967286", "m.enabled=false\nm.running=false\nm.internal=false\nm.freq=0s\n",
              "DEBUG disabling monitor, monitor frequency below threshold: val=-2147483648"},
             {"4294967306", "m.enabled=true\nm.running=false\nm.internal=false\nm.freq=2147483647s\n", ""}}) {
        log.clear();
        // A fresh manager per case keeps the previous case's monitor out of the state file.
        manager = std::make_unique<MonitorMan>();
        manager->initialize({{"mm.debug", "true"}});
        manager->configureMonitor("m", config(R"({"ident":"quick","params":{"freq_s":)" + c.freq + "}}"));
        // The state file is expected right after configureMonitor, with no run() called.
        EXPECT_NE(std::string::npos, state.read("mm").find(c.lines)) << c.freq << "\n" << state.read("mm");
        EXPECT_EQ(c.disablingLog.empty() ? 0 : 1,
                  log.count("DEBUG", "disabling monitor, monitor frequency below threshold"))
            << c.freq;
        if (!c.disablingLog.empty()) {
            const auto lines = log.lines();
            EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), c.disablingLog)) << c.freq;
        }
    }
}

// Without freq_s, consecutive runs must start at least 1,000,000 µs apart.
TEST_F(MonitorManTest, WithoutFrequencyRunsBackToBackAtMostOncePerSecond)
{
    start();
    manager->configureMonitor("m", config(R"({"ident":"quick"})"));
    ASSERT_TRUE(waitFor([&] { return record.appliedCount() >= 5; }));
    // Workers may still append start times, so the vector is read under the recorder's mutex.
    std::lock_guard<std::mutex> guard(record.mutex);
    for (size_t i = 1; i < record.startTimes.size(); ++i)
        EXPECT_GE(record.startTimes[i] - record.startTimes[i - 1], 1'000'000) << i;
}

// The three gated runs all block, so three workers must exist at once, named monitor-1 to
// monitor-3, next to a single scheduler thread.
TEST_F(MonitorManTest, WorkersAreNamedInOrderWithoutGaps)
{
    start();
    for (const char* id : {"a", "b", "c"})
        manager->configureMonitor(id, config(R"({"ident":"gated"})"));
    ASSERT_TRUE(waitFor([&] { return record.ids().size() == 3; }));
    EXPECT_EQ((std::vector<std::string> {"monitor-1", "monitor-2", "monitor-3"}), testsupport::threadNames("monitor-"));
    EXPECT_EQ((std::vector<std::string> {"monman"}), testsupport::threadNames("monman"));
}

// With one worker, "a" holds it while blocked, and "b" is skipped with a warning.
TEST_F(MonitorManTest, ExhaustedPoolSkipsTheMonitorUntilAWorkerIsFree)
{
    start({{"max_monitor_threads", "1"}});
    manager->configureMonitor("a", config(R"({"ident":"gated"})"));
    manager->configureMonitor("b", config(R"({"ident":"gated"})"));
    const std::string warning =
        "WARNING max number of threads exhausted for running monitors - will skip monitor: id=b";
    ASSERT_TRUE(waitFor([&] {
        auto lines = log.lines();
        return std::find(lines.begin(), lines.end(), warning) != lines.end();
    }));
    // Handed over before the warning; its exec may start a little later.
    ASSERT_TRUE(waitFor([&] { return !record.ids().empty(); }));
    EXPECT_EQ((std::vector<std::string> {"a"}), record.ids());
    // Due again at once, "a" would take the worker first (id order).
    manager->enableMonitor("a", false);
    // An empty status unblocks a's exec. The freed worker then goes to "b", and the same thread is
    // reused, so only monitor-1 exists.
    record.release("");
    ASSERT_TRUE(waitFor([&] { return record.ids().size() == 2; }));
    EXPECT_EQ((std::vector<std::string> {"a", "b"}), record.ids());
    EXPECT_EQ((std::vector<std::string> {"monitor-1"}), testsupport::threadNames("monitor-"));
}

// For " 3x", the leading space is skipped and digits are read up to the "x", giving 3 with no
// warning. "abc" warns and keeps the default 16. 4294967295 is accepted, while 4294967296 and
// anything larger warn and keep 16.
TEST_F(MonitorManTest, ThreadLimitReadsLeadingDigitsAndRefusesTextAndWhatDoesNotFit)
{
    struct Case {
        std::string value;
        std::string line;
        int warnings;
    };
    for (const Case& c : std::vector<Case> {{" 3x", "max_threads=3\n", 0},
                                            {"abc", "max_threads=16\n", 1},
                                            {"4294967295", "max_threads=4294967295\n", 0},
                                            {"4294967296", "max_threads=16\n", 1},
                                            {"99999999999999999999999", "max_threads=16\n", 1}}) {
        log.clear();
        manager = std::make_unique<MonitorMan>();
        manager->initialize({{"max_monitor_threads", c.value}, {"mm.debug", "true"}});
        manager->configureMonitor("m", config(R"({"ident":"quick"})"));
        EXPECT_NE(std::string::npos, state.read("mm").find(c.line)) << c.value;
        EXPECT_EQ(c.warnings, log.count("WARNING", "max_monitor_threads is not a number - keeping the default"));
    }
}

// With event_s 0, the first "x" publishes nothing, and the second publishes an event with a new
// uid. The third "x" and then "repaired" republish under that same uid. After "repaired", the next
// "x" is silent again, and the one after it starts an event with a different uid.
TEST_F(MonitorManTest, EventIsReportedFromItsSecondRunAndClosedByRepaired)
{
    start();
    manager->configureMonitor("m1", config(R"({"ident":"gated","params":{"event_s":0}})"));
    // Each result a second after the one before, whenever the scheduler
    // passes: the second run of an event then finds it a second old.
    auto runOnce = [&](const std::string& status, int n) {
        // The clock moves one second before each release.
        clock.advance(1'000'000);
        record.release(status);
        ASSERT_TRUE(waitFor([&] { return record.appliedCount() == n; }));
        // The report follows the update under the manager lock: any call
        // that takes the lock returns after it.
        manager->runNow("no such monitor");
    };
    auto uidOf = [](const std::string& json) {
        std::smatch m;
        // Returns the 32-hex-digit uid found in the message, or an empty string when there is
        // none.
        return std::regex_search(json, m, std::regex("\"event_uid\":\"([0-9a-f]{32})\"")) ? m[1].str() : "";
    };
    runOnce("x", 1);
    EXPECT_TRUE(services.messages().empty());
    runOnce("x", 2);
    ASSERT_EQ(1u, services.messages().size());
    const auto [channel, json] = services.messages()[0];
    // Only the channel's prefix and ":oru_publish" suffix are checked, and some text must lie
    // between them.
    EXPECT_TRUE(channel.rfind("nodrik:", 0) == 0 && channel.size() > 12 &&
                channel.compare(channel.size() - 12, 12, ":oru_publish") == 0)
        << channel;
    const std::string time = R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")";
    EXPECT_TRUE(std::regex_match(json, std::regex(R"(\{"monitored_event":\{"event_monitor_id":"m1","event_time":)" +
                                                  time + R"(,"event_uid":"[0-9a-f]{32}","initial_time":)" + time +
                                                  R"(,"status":"x"\}\})")))
        << json;
    const std::string first = uidOf(json);
    runOnce("x", 3);
    runOnce("repaired", 4);
    // "repaired" is itself published, which makes three messages at this point.
    ASSERT_EQ(3u, services.messages().size());
    EXPECT_EQ(first, uidOf(services.messages()[1].second));
    EXPECT_EQ(first, uidOf(services.messages()[2].second));
    EXPECT_NE(std::string::npos, services.messages()[2].second.find(R"("status":"repaired")"));
    runOnce("x", 5);
    runOnce("x", 6);
    // Run 5 starts a new event without publishing, and run 6 publishes it as the fourth message.
    ASSERT_EQ(4u, services.messages().size());
    EXPECT_NE(first, uidOf(services.messages()[3].second));
    EXPECT_EQ(32u, uidOf(services.messages()[3].second).size());
}

TEST_F(MonitorManTest, DebugStateFileListsTheManagerAndEachMonitor)
{
    // With the time standing still the monitor, first due within 30 s, never
    // runs: the file shows it waiting.
    clock.freezeSleeps();
    start({{"mm.debug", "true"}});
    manager->configureMonitor("m", config(R"({"ident":"quick","params":{"freq_s":30}})"));
    ASSERT_TRUE(waitFor([&] {
        // resume rewrites the state file. The loop waits until the scheduler reports itself
        // running.
        manager->resume();
        return state.read("mm").rfind("running=true\n", 0) == 0;
    }));
    const std::string text = state.read("mm");
    // Manager keys come first and end with a blank line. Each monitor's keys follow, prefixed with
    // its id.
    EXPECT_TRUE(std::regex_match(text, std::regex("running=true\nsuspended=false\nnext_pending=\\d+s\nnum_monitors=1\n"
                                                  "threads_active=0\nthreads_idle=0\nmax_threads=16\n\n"
                                                  "m.valid=true\nm.enabled=true\nm.running=false\n"
                                                  "m.internal=false\nm.freq=30s\nm.last_run=\\d+s\n"
                                                  "m.next_run=\\d+s\n")))
        << text;
}

TEST_F(MonitorManTest, DebugValueOtherThanTrueOrOneWritesNothing)
{
    manager->initialize({{"mm.debug", "yes"}});
    manager->configureMonitor("m", config(R"({"ident":"quick","params":{"freq_s":30}})"));
    // Since "yes" is neither "true" nor "1", the state file holds nothing.
    EXPECT_EQ("", state.read("mm"));
}

// monitorIds keeps the listed ids and every internal monitor, so it removes "b" and "lm_y". The
// prefix call then removes the internal "lm_x". An empty list finally removes "7" and "a", leaving
// only the internal "keep". Ids appear in sorted order.
TEST_F(MonitorManTest, RemovalKeepsListedAndInternalMonitorsAndPrefixRemovesInternalOnes)
{
    manager->initialize({{"mm.debug", "true"}});
    for (const char* id : {"a", "7", "b", "lm_y"})
        manager->configureMonitor(id, config(R"({"ident":"quick","params":{"freq_s":30}})"));
    for (const char* id : {"keep", "lm_x"})
        manager->configureMonitor(id, config(R"({"ident":"quick","internal":true,"params":{"freq_s":30}})"));
    auto ids = [&] {
        manager->resume(); // rewrites "mm"
        std::vector<std::string> found;
        const std::string text = state.read("mm");
        // Each id is the text on a line before ".valid=". The first monitor also follows a
        // newline, because of the blank line after the manager keys.
        std::regex valid("\n([^\n]*)\\.valid=");
        for (std::sregex_iterator it(text.begin(), text.end(), valid), end; it != end; ++it)
            found.push_back((*it)[1]);
        return found;
    };
    manager->monitorIds({"a", "7"});
    EXPECT_EQ((std::vector<std::string> {"7", "a", "keep", "lm_x"}), ids());
    manager->removeMonitorsByPrefix("lm_");
    EXPECT_EQ((std::vector<std::string> {"7", "a", "keep"}), ids());
    manager->monitorIds({});
    EXPECT_EQ((std::vector<std::string> {"keep"}), ids());
}

// The monitor is removed while its gated exec is blocked. Its later result must be dropped with a
// warning and never reach update.
TEST_F(MonitorManTest, ResultOfARemovedMonitorIsDropped)
{
    start();
    manager->configureMonitor("gone", config(R"({"ident":"gated"})"));
    ASSERT_TRUE(waitFor([&] { return record.ids().size() == 1; }));
    manager->monitorIds({});
    record.release("x");
    ASSERT_TRUE(waitFor([&] { return log.count("WARNING", "monitor not found - dropping result") == 1; }));
    EXPECT_EQ(0, record.appliedCount());
}

// An unsupported type is retried and warned about at least 100 times. Through all of it, a single
// worker is used and the monitor is never left marked as running.
TEST_F(MonitorManTest, TypeWithoutRunFactoryNeitherSticksNorLeaksWorkers)
{
    start({{"mm.debug", "true"}});
    manager->configureMonitor("n", config(R"({"ident":"norun"})"));
    ASSERT_TRUE(
        waitFor([&] { return log.count("WARNING", "unsupported monitor type") >= 100; }, std::chrono::seconds(20)));
    EXPECT_EQ((std::vector<std::string> {"monitor-1"}), testsupport::threadNames("monitor-"));
    EXPECT_NE(std::string::npos, state.read("mm").find("n.running=false\n"));
}

// schedulePass without run() starts the due monitor on a worker and no scheduler thread. stop must
// still join that worker.
TEST_F(MonitorManTest, PassWithoutTheSchedulerStartsDueMonitorsAndStopJoinsItsWorkers)
{
    manager->initialize({});
    manager->configureMonitor("m", config(R"({"ident":"quick"})"));
    manager->schedulePass();
    ASSERT_TRUE(waitFor([&] { return record.appliedCount() == 1; }));
    EXPECT_EQ((std::vector<std::string> {"monitor-1"}), testsupport::threadNames("monitor-"));
    EXPECT_TRUE(testsupport::threadNames("monman").empty());
    manager->stop();
    // A joined thread leaves /proc a moment after the join returns.
    EXPECT_TRUE(waitFor([] { return testsupport::threadNames("monitor-").empty(); }, std::chrono::seconds(5)));
}

// Calling run after stop must restart scheduling, so new results get applied.
TEST_F(MonitorManTest, RunAfterStopRunsTheMonitorsAgain)
{
    start();
    manager->configureMonitor("m", config(R"({"ident":"quick"})"));
    ASSERT_TRUE(waitFor([&] { return record.appliedCount() >= 1; }));
    manager->stop();
    const int before = record.appliedCount();
    manager->run();
    EXPECT_TRUE(waitFor([&] { return record.appliedCount() > before; }, std::chrono::seconds(5)));
}

// The blocked "slow" run must not hold up "quick", which still gets at least three results
// applied. A configureMonitor call on another thread must also return within 5 s.
TEST_F(MonitorManTest, SlowRunDelaysNeitherOtherMonitorsNorConfiguration)
{
    start();
    manager->configureMonitor("slow", config(R"({"ident":"gated"})"));
    ASSERT_TRUE(waitFor([&] { return record.ids().size() == 1; }));
    manager->configureMonitor("quick", config(R"({"ident":"quick"})"));
    ASSERT_TRUE(waitFor([&] { return record.appliedCount() >= 3; }));
    std::atomic<bool> configured {false};
    // Configuring on a separate thread lets a blocked call show up as a failed wait rather than a
    // hung test.
    std::thread caller([&] {
        manager->configureMonitor("other", config(R"({"ident":"quick","params":{"freq_s":60}})"));
        configured = true;
    });
    EXPECT_TRUE(waitFor([&] { return configured.load(); }, std::chrono::seconds(5)));
    caller.join();
}

// Two locking monitors apply results under linkManagerLock, while this thread alternately holds
// that lock and calls configureMonitor. All 200 calls must finish while at least 20 results get
// applied.
TEST_F(MonitorManTest, ResultsTakingTheLinkManagerLockDoNotDeadlockWithConfiguration)
{
    start();
    manager->configureMonitor("lm_a", config(R"({"ident":"locking"})"));
    manager->configureMonitor("lm_b", config(R"({"ident":"locking"})"));
    std::atomic<bool> done {false};
    std::thread linkManager([&] {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard<std::mutex> guard(record.linkManagerLock);
                std::this_thread::yield();
            }
            manager->configureMonitor("lm_c", config(R"({"ident":"locking","internal":true})"));
        }
        done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done.load() && record.appliedCount() >= 20; }));
    linkManager.join();
}

} // namespace
