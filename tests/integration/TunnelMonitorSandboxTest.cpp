// The HIP tunnel monitor on a real daemon's "sadb.state": a monitor manager of
// the test program runs the "hip_tunnel" type on daemon A's state directory,
// with a stand-in cache that holds B's peer channel and HIT. A run before any
// base exchange is silent, a run after it reports the tunnel up, and after B
// has ended (SIGTERM: it closes the association) a run reports it down.
#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "integration/OverlayHarness.h"
#include "integration/OverlayTunnel.h"
#include "linkmon/HipTunnelMonitor.h"
#include "linkmon/MonitorMan.h"
#include "support/MonitorTestWorld.h"
#include "support/ScopedEnvironment.h"

namespace {

using overlaytest::OverlayNode;
using overlaytest::OverlayPair;
using overlaytest::OverlayTunnel;
using overlaytest::saOf;
using overlaytest::waitFor;

// The recording cache, counting the runs that started: each run asks it for
// the peer channels once.
class CountingServices : public testsupport::RecordingMonitorServices {
public:
    void collectChannels(const std::string& prefix, const std::string& suffix,
                         std::map<std::string, std::unique_ptr<JsonNode>>& out) override
    {
        ++runs;
        RecordingMonitorServices::collectChannels(prefix, suffix, out);
    }

    std::atomic<int> runs {0};
};

// Points the process's state directory at a running daemon's for the
// object's lifetime.
class DaemonStateDir {
public:
    explicit DaemonStateDir(const OverlayNode& node)
    {
        // The daemon keeps its state files in its working directory, the
        // profile folder. The variable is put back once the path is fixed:
        // a daemon started later would inherit it and write its own state
        // files there.
        testsupport::ScopedEnvironment state("QVR_STATE_DIR", node.path(node.profile()));
        DeviceUtils::forgetPaths();
        DeviceUtils::getStatePath("");
    }
    ~DaemonStateDir() { DeviceUtils::forgetPaths(); }
    DaemonStateDir(const DaemonStateDir&) = delete;
    DaemonStateDir& operator=(const DaemonStateDir&) = delete;
};

class TunnelMonitorSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair.ok()) << pair.error();
        ASSERT_TRUE(tunnel.stage()) << tunnel.error();
        const overlaytest::NodeIdentity& a = tunnel.identity(pair.a());
        const overlaytest::NodeIdentity& b = tunnel.identity(pair.b());
        services.localPeerId = std::to_string(a.peerId);
        for (const overlaytest::NodeIdentity* id : {&a, &b})
            services.channels["peer:" + std::to_string(id->peerId) + ":attributes"] = R"({"hit":")" + id->hit + R"("})";
        registerHipTunnelMonitorType();
    }

    // Starts the node with its configuration pipe and hands it its
    // configuration.
    void startConfigured(OverlayNode& node)
    {
        node.addEnvironment("QVR_CONFIG_FIFO=1");
        ASSERT_TRUE(node.start()) << node.name();
        ASSERT_FALSE(OverlayTunnel::configPipe(node).empty()) << node.name() << tunnel.logs();
        ASSERT_TRUE(tunnel.configure(node)) << node.name() << tunnel.logs();
    }

    // Asks for runs until one more has started: the one before it has then
    // been delivered, as a monitor never runs twice at a time.
    bool completeOneRun()
    {
        const int before = services.runs.load();
        return waitFor([&] {
            manager.runNow(kMonitor);
            return services.runs.load() > before + 1;
        });
    }

    // Asks for runs until a message with that status has been published; its
    // event, or null when none came.
    std::unique_ptr<JsonNode> eventWithStatus(const std::string& status)
    {
        std::unique_ptr<JsonNode> found;
        waitFor([&] {
            for (const auto& [channel, json] : services.messages()) {
                std::unique_ptr<JsonNode> message(JsonUtil::parse(json));
                const JsonNode* event = message ? message->get("monitored_event") : nullptr;
                const std::string suffix = ":oru_publish";
                if (event != nullptr && event->getString("status") == status && channel.size() > suffix.size() &&
                    channel.compare(channel.size() - suffix.size(), suffix.size(), suffix) == 0) {
                    found.reset(event->clone());
                    return true;
                }
            }
            manager.runNow(kMonitor);
            return false;
        });
        return found;
    }

    static constexpr const char* kMonitor = "tunnels";

    OverlayPair pair;
    OverlayTunnel tunnel {pair};
    CountingServices services;
    MonitorMan manager;
};

TEST_F(TunnelMonitorSandbox, ReportsTheTunnelUpAfterTheBaseExchangeAndDownAfterThePeerEnded)
{
    OverlayNode& a = pair.a();
    OverlayNode& b = pair.b();
    startConfigured(a);
    if (HasFailure())
        return;
    DaemonStateDir state(a);
    manager.initialize({});
    manager.run();
    JsonHash config;
    ASSERT_TRUE(JsonUtil::parseInto(R"({"ident":"hip_tunnel"})", config));
    manager.configureMonitor(kMonitor, config);

    // B is not running yet: the first run finds no tunnel and says nothing.
    ASSERT_TRUE(completeOneRun());
    EXPECT_TRUE(services.messages().empty());

    startConfigured(b);
    if (HasFailure())
        return;
    const testsupport::ChildResult ping =
        a.exec({"ping", "-c", "3", "-i", "0.5", "-w", "20", tunnel.identity(b).lsi}, 30);
    EXPECT_EQ(ping.exitStatus, 0) << ping.out << ping.err << tunnel.logs();
    ASSERT_TRUE(a.waitForLog("Base exchange completed")) << tunnel.logs();
    ASSERT_TRUE(waitFor([&] { return !saOf(a, "out").empty(); })) << tunnel.logs();

    std::unique_ptr<JsonNode> up = eventWithStatus("tunnel_up");
    ASSERT_NE(up, nullptr) << overlaytest::stateFile(a, "sadb.state") << tunnel.logs();
    EXPECT_EQ(up->getString("event_monitor_id"), kMonitor);
    EXPECT_EQ(up->getString("peer_id"), std::to_string(tunnel.identity(b).peerId));
    EXPECT_EQ(up->getString("event_uid").size(), 32u);
    // A is never its own peer.
    for (const auto& [channel, json] : services.messages())
        EXPECT_EQ(json.find(R"("peer_id":")" + std::to_string(tunnel.identity(a).peerId) + "\""), std::string::npos)
            << json;

    // SIGTERM: B closes the association on its way out.
    EXPECT_EQ(b.stop(), 0) << tunnel.logs();
    EXPECT_TRUE(a.waitForLog("Sent CLOSE_ACK")) << tunnel.logs();
    std::unique_ptr<JsonNode> down = eventWithStatus("tunnel_down");
    ASSERT_NE(down, nullptr) << overlaytest::stateFile(a, "sadb.state") << tunnel.logs();
    EXPECT_EQ(down->getString("peer_id"), std::to_string(tunnel.identity(b).peerId));
    EXPECT_NE(down->getString("event_uid"), up->getString("event_uid"));
    manager.stop();
}

} // namespace
