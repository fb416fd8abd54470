/*
 * Checks that a run whose configuration is invalid is never executed yet still reaches the link
 * manager, and that nothing is published. A test monitor type is registered whose every run is an
 * InvalidRun. The test waits until its report callback has counted two calls, then stops the
 * manager and expects no exec and no message.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "linkmon/LMRunConfiguration.h"
#include "linkmon/MonitorMan.h"
#include "support/MonitorTestWorld.h"
#include "support/WaitFor.h"

namespace {

std::atomic<int> reported {0};
std::atomic<int> executed {0};

// A run whose configuration was found invalid.
class InvalidRun : public LMRunConfiguration {
public:
    explicit InvalidRun(Monitor& monitor)
        : LMRunConfiguration(monitor.id, [](LMRunConfiguration&, Monitor&) { ++reported; })
    {
        // Marked not runnable, so the test expects exec never to be called; the callback passed
        // above only counts.
        runnable = false;
    }
    void exec() override { ++executed; }
    std::string getInterface() override { return {}; }
    bool updateMonitorResults(Monitorable&, Monitor&) override { return false; }
    uint16_t getFamily() override { return 0; }
};

TEST(LMRunConfigurationTest, EveryRunReachesTheLinkManagerAndNoneIsPublished)
{
    testsupport::StateDir state;
    testsupport::RecordingMonitorServices services;
    registerMonitorType(
        "lm_test_invalid", new MonitorRunConfigurationFactory([](Monitor& m) { return new InvalidRun(m); }),
        new MonitorFactory([](const std::string& id, const JsonHash& c) { return new Monitor(id, c); }));
    MonitorMan manager;
    manager.initialize({});
    manager.run();
    JsonHash config;
    config.setString("ident", "lm_test_invalid");
    manager.configureMonitor("lm_invalid", config);
    // Two reports show the invalid run is handed to the manager more than once, not just at
    // configuration.
    ASSERT_TRUE(testsupport::waitFor([] { return reported.load() >= 2; }));
    manager.stop();
    EXPECT_EQ(0, executed.load());
    EXPECT_TRUE(services.messages().empty());
}

} // namespace
