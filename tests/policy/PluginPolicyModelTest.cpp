// The per-frame policy check over the plug-in's applied configuration: own
// device "7" with its LAN 10.1.0.0/24 in device group 1, peer 8 serving
// 10.2.0.5 in device group 2, and one policy between the groups on overlay 7.
// Frames go through hipcfg_packetPolicyCheck as the datapath sends them.
#include "policy/PluginPolicyModel.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonUtil.h"
#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hipcfg/HipConfigPlugin.h"
#include "hipcfg/engine_services.h"
#include "hipcfg/NodrikConfig.h"
#include "hipcfg/hipcfg_identity.h"
#include "policy/PolicyCache.h"
#include "policy/engine_services.h"
#include "policy/PolicyCacheKey.h"
#include "support/EthernetFrames.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"
#include "support/TestIdentity.h"

namespace {

using testsupport::EthernetFrames;

const char* const kOwnUid = "BHI@32473#7";
const char* const kPeerUid = "BHI@32473#8";
const char* const kPeerHit = "2001:10::8";
const char* const kOtherUid = "BHI@32473#9";
const char* const kOtherHit = "2001:10::9";

// The engine reaches the plug-in and the check through the tables they
// install at start, as in the daemon.
const bool servicesInstalled = (hipcfg_install_engine_services(), policy_install_engine_services(), true);

bool running()
{
    return true;
}
const hipcfg_callbacks kCallbacks = {nullptr, running, nullptr};

// The loaded plug-in of device "7"; no platform.json in its folder.
HipConfigPlugin& plugin()
{
    static hip_conf conf;
    static HipConfigPlugin& instance = []() -> HipConfigPlugin& {
        const testsupport::TempDir& dir = testsupport::programPaths();
        testsupport::TestIdentity identity;
        EXPECT_TRUE(identity.writeDevice(dir.path(), "7") && identity.writeCaFolder(dir.path())) << identity.error();
        dir.write("hip.conf", "");
        read_conf_file(&conf, dir.file("hip.conf").c_str());
        EXPECT_EQ(hipcfg_init(&conf, &kCallbacks), 0);
        return HipConfigPlugin::getInstance();
    }();
    return instance;
}

// A full configuration: the own device and peer 8, further channels, and
// the members of the own "policy" channel (none when empty).
void applyPolicies(const std::string& policies, const std::string& channels = "")
{
    std::string own = kOwnUid;
    std::string text = "{\"nodrik:" + own + ":attributes\": {\"peer_id\": 1}, \"nodrik:" + own +
                       ":devices\": {\"d1\": {\"ip\": \"10.1.0.0/24\"}}"
                       ", \"peer:1:attributes\": {\"nodrik_uid\": \"" +
                       own + "\", \"enabled\": true, \"hit\": \"" + plugin().getHIT() + "\"}" +
                       ", \"peer:2:attributes\": {\"nodrik_uid\": \"" + kPeerUid +
                       "\", \"enabled\": true, \"hit\": \"" + kPeerHit + "\"}" +
                       ", \"overlay:7:attributes\": {\"enabled\": true, \"name\": \"seven\"}"
                       ", \"device_group:1:attributes\": {\"d1\": {\"peer_id\": 1, \"ip\": \"10.1.0.0/24\"}}"
                       ", \"device_group:2:attributes\": {\"d2\": {\"peer_id\": 2, \"ip\": \"10.2.0.5/32\"}}" +
                       channels;
    if (!policies.empty())
        text += ", \"nodrik:" + own + ":policy\": {" + policies + "}";
    text += "}";
    std::unique_ptr<JsonNode> config(JsonUtil::parse(text));
    ASSERT_NE(config, nullptr) << text;
    plugin().handleConfig(config.get());
}

// With or without the policy between the own group 1 and peer 8's group 2.
void apply(bool withPolicy)
{
    applyPolicies(withPolicy ? R"("pol": {"device_groups": [1, 2], "overlay": 7})" : "");
}

hipcfg_policy_result check(int portGroup, const std::vector<uint8_t>& frame)
{
    hipcfg_policy_result verdict {9, 9, 9};
    EXPECT_EQ(hipcfg_packetPolicyCheck(portGroup, frame.data(), frame.size(), &verdict), verdict.action);
    return verdict;
}

uint32_t peerLsi(const char* peerHit = kPeerHit)
{
    hip_hit hit {};
    EXPECT_GE(text_to_hit(&hit, peerHit), 0);
    uint32_t lsi = 0;
    hit_to_lsi(&lsi, hit);
    return lsi;
}

PolicyCache& cache()
{
    auto* cache = dynamic_cast<PolicyCache*>(plugin().getPolicyCache());
    EXPECT_NE(cache, nullptr);
    return *cache;
}

class PluginPolicyModelCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The first frame builds the check and hands its cache to the plug-in.
        plugin();
        check(1, EthernetFrames::ipv4("10.1.0.9", "10.2.0.5"));
        apply(true);
    }
};

TEST_F(PluginPolicyModelCheck, TheModelShowsTheAppliedDevicesAndOverlays)
{
    PluginPolicyModel model(plugin());
    RwLockGuard hold(model.lock(), false);
    ASSERT_NE(model.ownDevice(), nullptr);
    EXPECT_EQ(model.ownDevice()->getNkuid(), kOwnUid);
    ASSERT_NE(model.device(kPeerUid), nullptr);
    EXPECT_EQ(model.device(kPeerUid)->getCurrentHit(), kPeerHit);
    EXPECT_EQ(model.device("BHI@32473#99"), nullptr);
    EXPECT_NE(model.overlay("7"), nullptr);
    EXPECT_EQ(model.overlay("8"), nullptr);
    EXPECT_EQ(model.portGroupCount(), 0u);
    EXPECT_EQ(model.portGroupId(0), -1);
}

TEST_F(PluginPolicyModelCheck, AnAllowedFrameGoesToThePeerLsiAndTeachesTheReturnPath)
{
    auto frame = EthernetFrames::ipv4("10.1.0.9", "10.2.0.5");
    hipcfg_policy_result first = check(2, frame);
    EXPECT_EQ(first.action, POLICY_CHECK_RESULT_TX_LSI);
    EXPECT_EQ(first.from_cache, 0);
    EXPECT_EQ(first.value, peerLsi());
    hipcfg_policy_result second = check(2, frame);
    EXPECT_EQ(second.action, POLICY_CHECK_RESULT_TX_LSI);
    EXPECT_EQ(second.from_cache, 1);
    EXPECT_EQ(second.value, peerLsi());

    // The reply from the overlay, keyed as the request with group -1, goes
    // back out of the ingress port group.
    PolicyCacheKey key;
    ASSERT_TRUE(PolicyCacheKey::fromFrame(2, frame.data(), frame.size(), key));
    PolicyDecision reverse;
    EXPECT_EQ(cache().lookup(PolicyCacheKey(key, -1), reverse), 1);
    EXPECT_EQ(reverse.action, POLICY_CHECK_RESULT_TX_PG);
    EXPECT_EQ(reverse.value, 2u);
}

TEST_F(PluginPolicyModelCheck, FramesNoPolicyAllowsAreDropped)
{
    struct Case {
        const char* src;
        const char* dst;
    } cases[] = {
        {"10.1.0.9", "10.2.0.6"}, // no device holds the destination
        {"10.1.1.9", "10.2.0.5"}, // the source is no own LAN address
    };
    for (const Case& c : cases) {
        hipcfg_policy_result verdict = check(2, EthernetFrames::ipv4(c.src, c.dst));
        EXPECT_EQ(verdict.action, POLICY_CHECK_RESULT_DROP) << c.src << " -> " << c.dst;
    }
}

TEST_F(PluginPolicyModelCheck, AConfigurationWithoutThePolicyClearsTheAllowedVerdict)
{
    auto frame = EthernetFrames::ipv4("10.1.0.9", "10.2.0.5");
    EXPECT_EQ(check(3, frame).action, POLICY_CHECK_RESULT_TX_LSI);
    EXPECT_EQ(check(3, frame).from_cache, 1);

    apply(false);
    hipcfg_policy_result after = check(3, frame);
    EXPECT_EQ(after.action, POLICY_CHECK_RESULT_DROP);
    EXPECT_EQ(after.from_cache, 0);

    apply(true);
    EXPECT_EQ(check(3, frame).action, POLICY_CHECK_RESULT_TX_LSI);
}

TEST_F(PluginPolicyModelCheck, TheMiddleOfTwoPoliciesInOneOverlayTakesFramesFromBothPeers)
{
    // Peer 9 serves 10.3.0.5 in group 3; overlay 7 carries the policies 1-2
    // and 1-3, so this device pairs with both peers on the one overlay.
    applyPolicies(R"("p12": {"device_groups": [1, 2], "overlay": 7}, "p13": {"device_groups": [1, 3], "overlay": 7})",
                  std::string(", \"peer:3:attributes\": {\"nodrik_uid\": \"") + kOtherUid +
                      "\", \"enabled\": true, \"hit\": \"" + kOtherHit +
                      "\"}, \"device_group:3:attributes\": {\"d3\": {\"peer_id\": 3, \"ip\": \"10.3.0.5/32\"}}");
    for (const char* peer : {"10.2.0.5", "10.3.0.5"}) {
        SCOPED_TRACE(peer);
        EXPECT_EQ(check(-1, EthernetFrames::ipv4(peer, "10.1.0.9")).action, POLICY_CHECK_RESULT_TX_FLOOD_LOCAL);
        hipcfg_policy_result out = check(4, EthernetFrames::ipv4("10.1.0.9", peer));
        EXPECT_EQ(out.action, POLICY_CHECK_RESULT_TX_LSI);
        EXPECT_EQ(out.value, peerLsi(peer == std::string("10.2.0.5") ? kPeerHit : kOtherHit));
    }
}

} // namespace
