/*
 * Drives the monitor feature through HA standby and activation, removal by id list, stopping its
 * threads, and a stop that races with other callers. The fixture registers a "counting" monitor
 * type whose runs only bump one of two global counters, chosen by whether the monitor is internal.
 * Tests poll those counters with waitFor. The HipService singleton is reset in both the
 * constructor and the destructor, so each test starts from a fresh instance. The global ha stub is
 * shared by all tests.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "features/HipService.h"
#include "linkmon/MonitorFeature.h"
#include "support/MonitorTestWorld.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

using testsupport::waitFor;

namespace {

// This stub is primary but not active, which is the standby case the first test expects at start.
class StandbyHa : public HAFeaturePluggable {
public:
    bool isPrimary() override { return true; }
    bool isActive() override { return false; }
};
StandbyHa ha;

// The counters are globals because the factory lambdas capture nothing. The fixture constructor
// resets them.
std::atomic<int> internalRuns {0};
std::atomic<int> serverRuns {0};

class CountingRun : public RunConfiguration {
public:
    explicit CountingRun(Monitor& monitor) : RunConfiguration(monitor.id), internal(monitor.internal) {}
    // The internal flag is taken from the Monitor at construction. Each exec then counts once
    // toward internal or server runs.
    void exec() override { ++(internal ? internalRuns : serverRuns); }

private:
    bool internal;
};

// A parse failure is reported as a test failure showing the offending text. Whatever was parsed is
// still returned.
JsonHash config(const std::string& json)
{
    JsonHash hash;
    EXPECT_TRUE(JsonUtil::parseInto(json, hash)) << json;
    return hash;
}

class MonitorFeatureTest : public ::testing::Test {
protected:
    // The singleton is dropped and initialised again, so each test starts with a fresh service
    // instance before the counting type is registered.
    MonitorFeatureTest()
    {
        ha.setEnabled(true);
        HipService::forgetInstance();
        HipService::initWithModel("APPkv");
        feature.registerMonitorType(
            "counting", new MonitorRunConfigurationFactory([](Monitor& m) { return new CountingRun(m); }),
            new MonitorFactory([](const std::string& id, const JsonHash& c) { return new Monitor(id, c); }));
        internalRuns = serverRuns = 0;
    }
    // The feature's threads are stopped before the service instance they may use is dropped.
    ~MonitorFeatureTest() override
    {
        feature.stop();
        HipService::forgetInstance();
    }

    testsupport::StateDir state;
    testsupport::RecordingMonitorServices services;
    testsupport::LogCapture log;
    MonitorFeaturePluggableImpl feature;
};

TEST_F(MonitorFeatureTest, StandbyAtStartHoldsServerMonitorsUntilActive)
{
    HipService::instance()->loadRunMode();
    ASSERT_EQ(RUN_MODE_HA_PRIMARY, HipService::instance()->getRunMode() & 0x380000u);
    feature.configureMonitor("server", config(R"({"ident":"counting"})"));
    feature.configureMonitor("lm_own", config(R"({"ident":"counting","internal":true})"));
    KeyValueMap settings;
    // Both monitors are configured before initialize. From the start, only the internal one may
    // run: it must reach two runs while the server monitor still has none.
    feature.initialize(settings, nullptr);
    EXPECT_EQ(1, log.count("INFO", "This Tessaro is in standby-mode - suspending all non-internal monitors"));
    ASSERT_TRUE(waitFor([] { return internalRuns >= 2; }));
    EXPECT_EQ(0, serverRuns);

    // Moving to secondary|active logs the activation once and lets the server monitor run.
    feature.runModeChanged(RUN_MODE_HA_PRIMARY, RUN_MODE_HA_SECONDARY | RUN_MODE_HA_ACTIVE);
    EXPECT_EQ(1, log.count("INFO", "transitioning to HA active mode - activating all non-internal monitors"));
    ASSERT_TRUE(waitFor([] { return serverRuns >= 1; }));

    // Neither HA role: the state stays as it is.
    feature.runModeChanged(RUN_MODE_HA_ACTIVE, RUN_MODE_PROTECTED);
    // From neither role back to primary is a move into standby, so the standby message appears
    // exactly once.
    feature.runModeChanged(RUN_MODE_PROTECTED, RUN_MODE_HA_PRIMARY);
    EXPECT_EQ(1, log.count("INFO", "transitioning to HA standby-mode - suspending all non-internal monitors"));
}

// Ids "a", "7" and "b" are server monitors, and "lm_x" is internal. The list gives "a" as a string
// and 7 as a number, and both match. Only "b" is removed by the list. resetConfiguration then
// removes "7" before "a", and neither step removes "lm_x".
TEST_F(MonitorFeatureTest, RemoveMonitorsKeepsTheListedIdsOfAnyKind)
{
    for (const char* id : {"a", "7", "b"})
        feature.configureMonitor(id, config(R"({"ident":"counting","params":{"freq_s":60}})"));
    feature.configureMonitor("lm_x", config(R"({"ident":"counting","internal":true,"params":{"freq_s":60}})"));
    // Trace capture starts only after configuring, so only removal lines are recorded.
    testsupport::LogCapture trace(BasicLog::TRACE);
    std::unique_ptr<JsonNode> list(JsonUtil::parse(R"(["a",7])"));
    feature.removeMonitors(*list->asArray());
    EXPECT_EQ((std::vector<std::string> {"TRACE removing monitor: mon=b"}), trace.lines());
    trace.clear();
    feature.resetConfiguration();
    EXPECT_EQ((std::vector<std::string> {"TRACE removing monitor: mon=7", "TRACE removing monitor: mon=a"}),
              trace.lines());
}

TEST_F(MonitorFeatureTest, StopJoinsEveryThreadPromptlyAndRunStartsOneScheduler)
{
    KeyValueMap settings;
    feature.initialize(settings, nullptr);
    // A second initialize must not start a second scheduler: exactly one "monman" thread is
    // expected below.
    feature.initialize(settings, nullptr);
    feature.configureMonitor("m", config(R"({"ident":"counting","internal":true})"));
    ASSERT_TRUE(waitFor([] { return internalRuns + serverRuns >= 1; }));
    EXPECT_EQ((std::vector<std::string> {"monman"}), testsupport::threadNames("monman"));
    const auto begin = std::chrono::steady_clock::now();
    feature.stop();
    // Stop has to return within 1.5 s of being called, even with a monitor configured.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
    // A joined thread leaves /proc a moment after the join returns.
    EXPECT_TRUE(waitFor([] { return testsupport::threadNames("monman").empty(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(waitFor([] { return testsupport::threadNames("monitor-").empty(); }, std::chrono::seconds(5)));
}

// The service host's stop while other threads still call the feature (the
// dispatcher's enable jobs, the link manager's immediate runs) and tick the
// service: a call in flight ends with the manager still there, and a call
// after the stop does nothing. The sanitizer builds catch a manager deleted
// under a call; each round has a feature and a manager of its own.
TEST_F(MonitorFeatureTest, ServiceStopsTheFeatureWhileOtherThreadsCallIt)
{
    // Each round builds a service of its own, so one round's stop cannot leak into the next.
    class RoundService : public HipService {};
    const JsonHash monitor = config(R"({"ident":"counting","internal":true,"params":{"freq_s":1}})");
    // 300 rounds give the sanitizer many chances to hit a stop that lands in the middle of a call.
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RoundService service;
        MonitorFeaturePluggableImpl roundFeature;
        service.listFeature("Monitor", &roundFeature);
        roundFeature.configureMonitor("lm_m", monitor);
        KeyValueMap settings;
        roundFeature.initialize(settings, nullptr);

        std::atomic<bool> done {false};
        std::atomic<int> calls {0};
        std::vector<std::thread> callers;
        auto keepCalling = [&](std::function<void()> call) {
            // done and calls are captured by reference and call by value. The calls themselves
            // refer to roundFeature and service, which outlive the joins at the end of the round.
            callers.emplace_back([&done, &calls, call] {
                while (!done.load()) {
                    call();
                    ++calls;
                }
            });
        };
        keepCalling([&] { roundFeature.runNow("lm_m"); });
        // The enable argument flips with the parity of the shared call count, so the monitor is
        // switched both ways.
        keepCalling([&] { roundFeature.enableMonitor("lm_m", calls.load() % 2 == 0); });
        keepCalling([&] { service.tick(); });
        // The stop comes while every caller is under way.
        EXPECT_TRUE(waitFor([&] { return calls.load() >= 30; }));
        service.stopFeatures();
        // These calls come after the stop and must have no effect. done is set only after them, so
        // the callers keep running through the stop and past it.
        roundFeature.runNow("lm_m");
        roundFeature.configureMonitor("lm_n", monitor);
        done = true;
        for (std::thread& caller : callers)
            caller.join();
        // After stopFeatures, the service lists no features.
        EXPECT_TRUE(service.features().empty());
    }
}

} // namespace
