/*
 * Checks that monitor results and link configuration can run at the same time without the two
 * threads blocking each other. A real MonitorMan delivers results from six flip monitors, and each
 * callback passes through the manager's multiPortMonitorCallback. Meanwhile a second thread keeps
 * applying link_manager sections and running selections. Dispatcher jobs run on their own worker
 * and forward enable calls back into the MonitorMan. The test passes only if the configuring
 * thread finishes, at least three deliveries arrived, and selections left monitor calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "linkmon/LMRunConfiguration.h"
#include "linkmon/LinkManagerTestWorld.h"
#include "linkmon/MonitorMan.h"
#include "support/WaitFor.h"

namespace {

// Shared by every FlipRun callback and by the configuring thread's loop condition. It is never
// reset.
std::atomic<int> deliveries {0};

// Like the link-status run: about every link, it takes eth0 up and down.
class FlipRun : public LMRunConfiguration {
public:
    FlipRun(Monitor& monitor, LinkManagerBase& manager)
        : LMRunConfiguration(monitor.id, [&manager](LMRunConfiguration& run, Monitor& m) {
              manager.multiPortMonitorCallback(run, m);
              // Counted only after multiPortMonitorCallback returns, so a delivery means the
              // manager's callback finished.
              ++deliveries;
          })
    {
    }
    void exec() override {}
    std::string getInterface() override { return {}; }
    // Only eth0 changes. Each result flips its UP bit (up to down, then down to up on the next)
    // and marks LINK_CHANGE, so every delivery is a link change. Other links report nothing.
    bool updateMonitorResults(Monitorable& link, Monitor&) override
    {
        if (link.getInterfaceName() != "eth0")
            return false;
        if (link.getFlags() & Monitorable::UP)
            link.clearFlags(Monitorable::UP);
        else
            link.setFlags(Monitorable::UP);
        link.setFlags(Monitorable::LINK_CHANGE);
        return true;
    }
    uint16_t getFamily() override { return 0; }
};

// Attaches a ping monitor to every link, as the feature does.
class MonitoredLinks : public testsupport::TableLinkManager {
public:
    // emplace leaves an existing entry alone, so repeated updates keep whatever value a selection
    // already set.
    void updateMonitors() override
    {
        for (LinkGroup& group : groups)
            for (auto& [name, link] : group.links) {
                link->monitorsOf(AF_INET).emplace("lm_ping-" + name + "-ipv4", 1);
                link->monitorsOf(AF_INET6).emplace("lm_ping-" + name + "-ipv6", 1);
            }
    }
};

TEST(LinkManagerLockOrderTest, ResultsUnderTheSchedulerLockAndConfigurationTogetherFinish)
{
    testsupport::StateDir state;
    testsupport::RecordingLinkManagerServices services;
    MonitoredLinks manager;
    auto monitors = std::make_unique<MonitorMan>();
    manager.ports = {{1, "eth0", 1, 10}, {1, "eth1", 2, 5}};
    manager.configure(nullptr);
    // eth1 gets no IPv6 address, so only eth0 can serve AF_INET6.
    manager.bringUp("eth0", {"192.0.2.10/24", "2001:db8::10/64"});
    manager.bringUp("eth1", {"198.51.100.10/24"});

    // The dispatcher's jobs switch monitors in the manager: they take its lock.
    services.forwardEnable = [&monitors](const std::string& id, bool enable) { monitors->enableMonitor(id, enable); };
    // Started before anything is posted, so jobs go to the worker and run alongside the
    // configuring thread instead of waiting for runHeld.
    services.jobs.start();
    registerMonitorType(
        "lm_test_flip", new MonitorRunConfigurationFactory([&manager](Monitor& m) { return new FlipRun(m, manager); }),
        new MonitorFactory([](const std::string& id, const JsonHash& c) { return new Monitor(id, c); }));
    monitors->initialize({});
    monitors->run();
    JsonHash flip;
    flip.setString("ident", "lm_test_flip");
    // Six monitors of the same type raise the rate of results competing with configuration.
    for (int n = 1; n <= 6; ++n)
        monitors->configureMonitor("flip-" + std::to_string(n), flip);

    std::atomic<bool> finished {false};
    std::thread configuring([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // The two sections alternate, so every apply is a real change of traffic types.
        const char* const types[] = {R"({"traffic_types":["hip","relay"]})", R"({"traffic_types":["any"]})"};
        // Runs for at least two seconds and then until three results arrived, so configuration
        // always overlaps real deliveries.
        for (int n = 0; std::chrono::steady_clock::now() < end || deliveries.load() < 3; ++n) {
            std::unique_ptr<JsonNode> section(JsonUtil::parse(types[n % 2]));
            manager.applyConfig("link_manager", section.get());
            manager.selectLink(false);
        }
        finished = true;
    });
    if (!testsupport::waitFor([&] { return finished.load(); })) {
        ADD_FAILURE() << "deadlock: the configuring thread did not finish";
        // A blocked thread cannot be joined or cancelled, so the process ends here.
        std::abort(); // joining would wait for ever
    }
    configuring.join();
    // The worker stops before the MonitorMan is freed, because forwardEnable calls through the
    // monitors pointer.
    services.jobs.stop();
    monitors.reset();
    EXPECT_GE(deliveries.load(), 3);
    // take empties the list; a non-empty result shows that selections produced monitor jobs.
    EXPECT_FALSE(services.take(services.monitorCalls).empty());
}

} // namespace
