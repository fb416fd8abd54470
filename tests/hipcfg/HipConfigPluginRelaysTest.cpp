// Relay sets applied to the plug-in's device records and the engine's relay
// questions: relays per peer, probed paths fastest first, relay policies, and
// the saved relay state going when relaying turns off.
#include "hipcfg/engine_services.h"
#include "hipcfg/HipConfigPlugin.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hipcfg/hipcfg_identity.h"
#include "netlink/SockAddr.h"
#include "support/ChannelConfig.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using testsupport::with;

const bool hostServicesInstalled = (DeviceUtils::installHostServices(), hipcfg_install_engine_services(), true);

// The plug-in of device "OWN" (peer 1), its files in a private folder; the
// state directory (where the datapath saves "relay.state") is another one,
// and the working directory a third.
testsupport::TempDir& stateDir()
{
    static testsupport::TempDir dir;
    return dir;
}

std::string savedRelayState()
{
    return stateDir().path() + "/relay.state";
}

HipConfigPlugin& plugin()
{
    static testsupport::TempDir dir;
    static testsupport::TempDir workDir;
    static hip_conf conf;
    static HipConfigPlugin& instance = []() -> HipConfigPlugin& {
        for (const char* name : {"QVR_CONFIG_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
            setenv(name, (dir.path() + "/").c_str(), 1);
        setenv("QVR_STATE_DIR", (stateDir().path() + "/").c_str(), 1);
        EXPECT_EQ(0, chdir(workDir.path().c_str()));
        testsupport::useTestDeviceIdentity();
        conf.relay_probe_interval = 30;
        hipcfg_setConf(&conf);
        return HipConfigPlugin::getInstance();
    }();
    return instance;
}

// Own device (peer 1) in group 1 with a policy towards peer 5 in group 2 on
// overlay 7; peer 6 has no policy with it; peers 8 and 9 are relays.
const char* const kConfig = R"({
  "nodrik:OWN:attributes": {"peer_id": 1, "relay": false},
  "nodrik:OWN:devices": {"d1": {"ip": "10.1.0.0/24"}},
  "nodrik:OWN:policy": {"pol": {"device_groups": [1, 2], "overlay": 7}},
  "overlay:7:attributes": {"name": "seven", "enabled": true},
  "peer:1:attributes": {"nodrik_uid": "OWN", "enabled": true, "hit": "2001:10::1"},
  "peer:5:attributes": {"nodrik_uid": "BHI@p", "enabled": true, "hit": "2001:10::5", "underlay_ip": "198.51.100.5"},
  "peer:6:attributes": {"nodrik_uid": "BHI@q", "enabled": true, "hit": "2001:10::6", "underlay_ip": "198.51.100.6"},
  "peer:8:attributes": {"nodrik_uid": "BHI@s", "enabled": true, "hit": "2001:10::8", "underlay_ip": "198.51.100.8"},
  "peer:9:attributes": {"nodrik_uid": "BHI@r", "enabled": true, "hit": "2001:10::9", "underlay_ip": "198.51.100.9"},
  "device_group:1:attributes": {"d1": {"peer_id": 1, "ip": "10.1.0.0/24"}},
  "device_group:2:attributes": {"d2": {"peer_id": 5, "ip": "10.2.0.5/32"}},
  "relay:1:attributes": {"group1": [5, 6], "group2": [1], "relays": [9]}
})";

void apply(const std::string& text)
{
    plugin();
    auto config = testsupport::channelConfig(text);
    ASSERT_NE(nullptr, config) << text;
    plugin().handleConfig(config.get());
}

hip_hit hitOf(const char* text)
{
    hip_hit hit {};
    text_to_hit(&hit, text);
    return hit;
}

std::string addressText(const sockaddr_storage& slot)
{
    return SockAddr(reinterpret_cast<const sockaddr*>(&slot)).toString();
}

// The HITs of hipcfg_getMyRelays; "failed" when it fails.
std::vector<std::string> myRelays()
{
    sockaddr_storage* mine = nullptr;
    int count = -1;
    if (hipcfg_getMyRelays(&mine, &count) != 0)
        return {"failed"};
    std::vector<std::string> hits;
    for (int i = 0; i < count; ++i)
        hits.push_back(addressText(mine[i]));
    free(mine);
    return hits;
}

TEST(HipConfigPluginRelaysTest, PeersInTheOtherGroupGetTheRelaysAndTheirLocatorsAnswer)
{
    apply(kConfig);
    sockaddr_storage slots[4] {};
    EXPECT_EQ(0, hipcfg_getRelayAddresses(hitOf("2001:10::5"), slots, 0));
    ASSERT_EQ(1, hipcfg_getRelayAddresses(hitOf("2001:10::5"), slots, 4));
    EXPECT_EQ("198.51.100.9", addressText(slots[0]));
    // Peer 6 has no policy with this device: no relays; an unknown HIT: -1.
    EXPECT_EQ(0, hipcfg_getRelayAddresses(hitOf("2001:10::6"), slots, 4));
    EXPECT_EQ(-1, hipcfg_getRelayAddresses(hitOf("2001:10::77"), slots, 4));
    EXPECT_EQ(-1, hipcfg_getProbedRelayAddresses(hitOf("2001:10::77"), slots, 4));
    EXPECT_EQ(-1, hipcfg_peerRelaysChanged(hitOf("2001:10::77"), 1));

    // The mark stays until cleared.
    EXPECT_EQ(1, hipcfg_peerRelaysChanged(hitOf("2001:10::5"), 0));
    EXPECT_EQ(1, hipcfg_peerRelaysChanged(hitOf("2001:10::5"), 1));
    EXPECT_EQ(0, hipcfg_peerRelaysChanged(hitOf("2001:10::5"), 1));

    EXPECT_EQ(std::vector<std::string> {"2001:10::9"}, myRelays());
}

TEST(HipConfigPluginRelaysTest, DeviceInNeitherGroupStillGetsTheRelaysInItsOwnEntry)
{
    apply(with(kConfig, R"("group2": [1])", R"("group2": [8])"));
    sockaddr_storage slots[4] {};
    EXPECT_EQ(0, hipcfg_getRelayAddresses(hitOf("2001:10::5"), slots, 4));
    EXPECT_EQ(std::vector<std::string> {"2001:10::9"}, myRelays());
}

TEST(HipConfigPluginRelaysTest, BadRelayChannelRejectsTheWholeConfiguration)
{
    apply(kConfig);
    testsupport::LogCapture log;
    // The bad configuration would also have dropped peer 8.
    std::string bad = with(with(kConfig, R"("group2": [1], )", ""), R"("peer:8:attributes")", R"("peer:88:x")");
    apply(bad);
    EXPECT_EQ(1, log.count("ERROR", "missing group data in relay"));
    sockaddr_storage slots[4] {};
    EXPECT_EQ(1, hipcfg_getRelayAddresses(hitOf("2001:10::5"), slots, 4));
    EXPECT_EQ(0, hipcfg_getRelayAddresses(hitOf("2001:10::8"), slots, 4));
}

TEST(HipConfigPluginRelaysTest, RelayPoliciesAnswerAndRelayingOffRemovesSavedState)
{
    apply(with(kConfig, R"("relay": false)", R"("relay": true)"));
    EXPECT_EQ(1, hipcfg_isRelayEnabled());
    EXPECT_EQ(1, hipcfg_relayAllowed(hitOf("2001:10::1"), hitOf("2001:10::6")));
    EXPECT_EQ(1, hipcfg_relayAllowed(hitOf("2001:10::5"), hitOf("2001:10::1")));
    EXPECT_EQ(0, hipcfg_relayAllowed(hitOf("2001:10::5"), hitOf("2001:10::6")));
    EXPECT_EQ(1, hipcfg_inRelayPolicy(hitOf("2001:10::6")));
    EXPECT_EQ(0, hipcfg_inRelayPolicy(hitOf("2001:10::9")));

    {
        std::ofstream(savedRelayState()) << "saved";
    }
    apply(kConfig);
    EXPECT_EQ(0, hipcfg_isRelayEnabled());
    EXPECT_EQ(0, hipcfg_relayAllowed(hitOf("2001:10::1"), hitOf("2001:10::6")));
    EXPECT_FALSE(std::filesystem::exists(savedRelayState()));

    // The message's switch does the same; off twice changes nothing.
    EXPECT_TRUE(plugin().setRelayEnabled(true));
    std::ofstream(savedRelayState()) << "saved";
    EXPECT_TRUE(plugin().setRelayEnabled(false));
    EXPECT_FALSE(std::filesystem::exists(savedRelayState()));
    EXPECT_FALSE(plugin().setRelayEnabled(false));
}

TEST(HipConfigPluginRelaysTest, ProbedRelayPairsComeFastestFirstAndEqualEstimatesShareOnePair)
{
    apply(with(kConfig, R"("relays": [9])", R"("relays": [9, 8])"));
    hipcfg_resetRelayProbes();
    const SockAddr local1("192.0.2.1"), local2("192.0.2.2"), relay9("198.51.100.9"), relay8("198.51.100.8");
    const hip_hit hit9 = hitOf("2001:10::9");
    EXPECT_EQ(1, hipcfg_relayProbeSent(hit9, local1.sockaddrConst(), relay9.sockaddrConst(), 1'000'000));
    EXPECT_EQ(1, hipcfg_relayProbeSent(hit9, local2.sockaddrConst(), relay9.sockaddrConst(), 1'000'000));

    sockaddr_storage slots[8] {};
    // Two never-answered paths: one pair.
    ASSERT_EQ(1, hipcfg_getProbedRelayAddresses(hitOf("2001:10::5"), slots, 8));
    EXPECT_EQ("198.51.100.9", addressText(slots[0]));
    EXPECT_EQ("192.0.2.2", addressText(slots[1]));

    EXPECT_EQ(0, hipcfg_relayProbeReceived(hit9, local1.sockaddrConst(), relay9.sockaddrConst(), 1'020'000));
    EXPECT_EQ(1, hipcfg_relayProbeSent(hitOf("2001:10::8"), local1.sockaddrConst(), relay8.sockaddrConst(), 1'000'000));
    EXPECT_EQ(
        0, hipcfg_relayProbeReceived(hitOf("2001:10::8"), local1.sockaddrConst(), relay8.sockaddrConst(), 1'010'000));
    memset(slots, 0, sizeof slots);
    ASSERT_EQ(3, hipcfg_getProbedRelayAddresses(hitOf("2001:10::5"), slots, 8));
    const char* expected[] = {"198.51.100.8", "192.0.2.1", "198.51.100.9", "192.0.2.1", "198.51.100.9", "192.0.2.2"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(expected[i], addressText(slots[i])) << i;
    // Room for two pairs holds two; an odd slot left over stays unused.
    EXPECT_EQ(2, hipcfg_getProbedRelayAddresses(hitOf("2001:10::5"), slots, 5));
    // Peer 6 may use no relay.
    EXPECT_EQ(0, hipcfg_getProbedRelayAddresses(hitOf("2001:10::6"), slots, 8));

    // A configuration that changes the relay sets starts the estimates anew.
    apply(kConfig);
    EXPECT_EQ(0, hipcfg_getProbedRelayAddresses(hitOf("2001:10::5"), slots, 8));
    EXPECT_EQ("[]\n", testsupport::readFile(DeviceUtils::getStatePath("relays")));
}

} // namespace
