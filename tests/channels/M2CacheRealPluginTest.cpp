// The channel cache in front of the real plug-in (device "4711" of the
// two-node overlay set): the configuration the cache pushes as "full" leaves
// the plug-in with the same tables and hip.state as the same channels written
// into the plug-in's test pipe as "initial". The plug-in's worker is stopped
// and its messages handled on the test thread, so the outcome does not depend
// on when that thread runs.
#include "hipcfg/engine_services.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/M2Cache.h"
#include "channels/M2SubscriptionTracker.h"
#include "common/JsonUtil.h"
#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hipcfg/ConfigMsgHandler.h"
#include "hipcfg/HipConfigMsgDirectWriter.h"
#include "hipcfg/HipConfigPlugin.h"
#include "hipcfg/hipcfg_identity.h"
#include "integration/OverlayTunnel.h"
#include "support/ProgramPaths.h"
#include "support/QuietPluginCallbacks.h"

namespace {

using overlaytest::NodeIdentity;
using overlaytest::OverlayNode;

using testsupport::kQuietCallbacks;

// Hands each message posted for the plug-in to its handler at once.
class DirectToPlugin : public MessageHandler<JsonMessage> {
public:
    DirectToPlugin() : MessageHandler<JsonMessage>("test-direct") {}
    void post(JsonMessage* message) override
    {
        ConfigMsgHandler::getInstance()->handle(message);
        delete message;
    }
    void handle(JsonMessage*) override {}
};

// Node A with its identity and peer B's certificate in its profile, which
// is the device layer's folder; the loaded plug-in.
class TwoNodeWorld {
public:
    TwoNodeWorld() : a("a", "", "10.77.1.1"), b("b", "", "10.77.1.2")
    {
        a_.deviceId = "4711";
        a_.peerId = 1;
        b_.deviceId = "4712";
        b_.peerId = 2;
        std::string error;
        EXPECT_TRUE(overlaytest::stageNode(a, a_, identity, "11", "DEBUG", error) &&
                    overlaytest::stageNode(b, b_, identity, "11", "DEBUG", error))
            << error;
        overlaytest::installPeerCert(a, b, b_);
        testsupport::programPaths();
        paths.pointAt(a.profileDir());
        DeviceUtils::setDeviceIdentity(a_.deviceId);
        hipcfg_install_engine_services();
        read_conf_file(&conf, (a.profileDir() + "hip.conf").c_str());
        EXPECT_EQ(0, hipcfg_init(&conf, &kQuietCallbacks));
        ConfigMsgHandler::getInstance()->stop();
        HipConfigMsgDirectWriter::setHandler(&direct);
    }

    std::string configuration() const
    {
        return overlaytest::overlayConfiguration(0, {{&a_, &a, 1}, {&b_, &b, 2}}, {{1, 2}}, {1},
                                                 overlaytest::OverlayTunnel::kOverlayId);
    }
    // Only the own channels: the plug-in forgets the peer.
    std::string ownOnly() const
    {
        return overlaytest::overlayConfiguration(0, {{&a_, &a, 1}}, {}, {}, overlaytest::OverlayTunnel::kOverlayId);
    }

    OverlayNode a;
    OverlayNode b;
    testsupport::PointedPaths paths;
    NodeIdentity a_;
    NodeIdentity b_;
    testsupport::TestIdentity identity;
    hip_conf conf {};
    DirectToPlugin direct;
};

TwoNodeWorld& world()
{
    static TwoNodeWorld instance;
    return instance;
}

// What the plug-in shows of its configuration: hip.state, the peer status
// file and the pairs the engine may connect.
std::string pluginView()
{
    HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
    {
        RwLockGuard hold(&hipCfgLock, true);
        plugin.writePeerStatus();
        plugin.writeHipState();
    }
    std::string view = overlaytest::readFile(world().a.profileDir() + "hip.state") + "\n--- peers\n" +
                       overlaytest::readFile(world().a.profileDir() + "peers") + "\n--- allowed\n";
    hip_hit first[8], second[8];
    const int count = hipcfg_peers_allowed(first, second, 8);
    for (int i = 0; i < count; ++i) {
        char x[HIT_TEXT_SIZE], y[HIT_TEXT_SIZE];
        hipcfg_hit_to_str(x, first[i]);
        hipcfg_hit_to_str(y, second[i]);
        view += std::string(x) + "," + y + "\n";
    }
    return view;
}

void writeToPipe(const std::string& configuration)
{
    JsonMessage message(overlaytest::OverlayTunnel::initialConfigMessage(configuration));
    ConfigMsgHandler::getInstance()->handle(&message);
}

TEST(M2CacheRealPluginTest, FullPushFromTheCacheEqualsTheInitialConfigurationOnThePipe)
{
    TwoNodeWorld& w = world();
    writeToPipe(w.configuration());
    const std::string expected = pluginView();
    ASSERT_NE(std::string::npos, expected.find(w.b_.hit)) << expected;

    writeToPipe(w.ownOnly());
    ASSERT_EQ(std::string::npos, pluginView().find(w.b_.hit + ",")) << "the peer is forgotten in between";

    M2::M2SubscriptionTracker tracker;
    M2::M2Cache cache(&tracker);
    cache.reset();
    std::unique_ptr<JsonNode> channels(JsonUtil::parse(w.configuration()));
    ASSERT_TRUE(channels && channels->asHash());
    for (const auto& [name, data] : channels->asHash()->entries())
        ASSERT_TRUE(cache.update(name, *data->asHash(), "m1")) << name;
    cache.setState(M2::CACHE_COMPLETE);
    cache.scheduleConfigUpdate(M2::UPDATE_POLICY, true);
    EXPECT_EQ(expected, pluginView());
}

} // namespace
