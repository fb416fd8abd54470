/*
 * Tests M2DeviceConfig on the channel configuration kBase. Each test makes its variant by text
 * substitution with with(), builds the view and checks the derived facts: overlay address, own
 * groups, device routes per address family keyed by peer LSI, private addresses, routes and
 * attributes. Further cases cover missing or malformed channels, which must invalidate the view
 * and log one error each, and the LSIs derived from HITs when the server sends none.
 */
#include "chanmodel/M2DeviceConfig.h"

#include "device/DeviceUtils.h"
#include "support/ChannelConfig.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Peer 1 is the device itself, in group 1 with device d1; peer 2 hosts d2
// (group 2) and d6 (IPv6, group 2); peer 3 (with an HA identity) hosts d3 in
// group 3. Policy p1 pairs groups 1 and 2, p2 blocks 1 and 3.
const char* const kBase = R"({
  "nodrik:OWN:attributes": {"peer_id": 1, "devices_basic": {"device_ip": "10.9.0.1", "nothing": null, "mtu": 1400},
    "routes": [{"network": "10.50.0.0/16", "gateway": "10.9.0.254"}, {"network": "10.50.0.0/24", "gateway": "10.9.0.253"},
               {"network": "10.60.0.1", "gateway": "10.9.0.254"}]},
  "nodrik:OWN:devices": {"d1": {"ip": "10.1.0.0/24", "ip_priv": "192.168.1.0/24"},
                         "d1b": {"ip": "10.1.0.0/24", "ip_priv": "192.168.2.0/24"}},
  "nodrik:OWN:policy": {"p1": {"device_groups": [1, 2]}, "p2": {"device_groups": [1, 3], "block": true}},
  "peer:1:attributes": {"nodrik_uid": "OWN", "lsi": "1.0.0.1", "hit": "2001:10::1", "overlay_ip": {"ip": "10.9.0.1", "netmask": "255.255.0.0"}},
  "peer:2:attributes": {"nodrik_uid": "BHI@2", "lsi": "1.0.0.2", "hit": "2001:10::2"},
  "peer:3:attributes": {"nodrik_uid": "BHI@3", "lsi": "1.0.0.3", "hit": "2001:10::3", "ha": {"lsi": "1.0.0.33", "hit": "2001:10::33"}},
  "device_group:1:attributes": {"d1": {"peer_id": 1, "ip": "10.1.0.0/24"}},
  "device_group:2:attributes": {"d2": {"peer_id": 2, "ip": "10.2.0.5"}, "d6": {"peer_id": 2, "ip": "fd00::6"}},
  "device_group:3:attributes": {"d3": {"peer_id": 3, "ip": "10.3.0.5"}}
})";

using testsupport::with;

using Routes = M2DeviceConfig::DeviceRoutes;

TEST(M2DeviceConfigTest, CollectsTheDeviceFacts)
{
    auto config = testsupport::channelConfig(kBase);
    M2DeviceConfig view(*config);
    ASSERT_TRUE(view.isValid());
    EXPECT_EQ("10.9.0.1", view.getOverlayIp());
    EXPECT_EQ("255.255.0.0", view.getOverlayNetmask());
    EXPECT_EQ((std::set<std::string> {"1"}), view.ownGroupSet());
    // The blocked policy to group 3 adds nothing; the own device is no route.
    EXPECT_EQ((Routes {{"1.0.0.2", {"10.2.0.5"}}}), view.getDeviceRoutes(AF_INET));
    EXPECT_EQ((Routes {{"2001:10::2", {"fd00::6"}}}), view.getDeviceRoutes(AF_INET6));
    // AF_UNSPEC must yield the very same map as AF_INET6, hence the address comparison.
    EXPECT_EQ(&view.getDeviceRoutes(AF_INET6), &view.getDeviceRoutes(AF_UNSPEC));
    // Two devices with one address: one entry, the first private address.
    EXPECT_EQ(1u, view.getDevices().size());
    EXPECT_EQ((std::map<std::string, std::string> {{"10.1.0.0/24", "192.168.1.0/24"}}), view.getPrivateAddresses());
    // The first route to a target address wins; a bare address is a host route.
    ASSERT_EQ(2u, view.getRoutes().size());
    const Route& wide = view.getRoutes().at("10.50.0.0");
    EXPECT_EQ("10.9.0.254", wide.getNextHop());
    EXPECT_EQ(16, wide.prefixLength());
    EXPECT_EQ("10.9.0.1", wide.getSrc());
    EXPECT_EQ(32, view.getRoutes().at("10.60.0.1").prefixLength());
    EXPECT_EQ("1.0.0.1", view.getLocalLsi(AF_INET));
    EXPECT_EQ("2001:10::1", view.getLocalLsi(AF_INET6));
    EXPECT_EQ("10.9.0.1", view.getDeviceIp());
    // devices_basic holds no netmask, so it is empty.
    EXPECT_EQ("", view.getDeviceNetmask());
    // A null attribute and an object attribute both read as empty, while the number 1400 reads as
    // "1400".
    EXPECT_EQ("", view.getNodrikAttribute("devices_basic/nothing"));
    EXPECT_EQ("1400", view.getNodrikAttribute("devices_basic/mtu"));
    EXPECT_EQ("", view.getNodrikAttribute("devices_basic"));
}

TEST(M2DeviceConfigTest, MembersOfBothGroupsWhenTheDeviceIsInBoth)
{
    // The device joins group 3 too and the policy to 3 no longer blocks.
    std::string text = with(kBase, R"("d3": {"peer_id": 3, "ip": "10.3.0.5"})",
                            R"("d3": {"peer_id": 3, "ip": "10.3.0.5"}, "d1": {"peer_id": 1, "ip": "10.1.0.0/24"})");
    text = with(text, R"("block": true)", R"("block": false)");
    auto config = testsupport::channelConfig(text);
    M2DeviceConfig view(*config);
    ASSERT_TRUE(view.isValid());
    // Peer 3's HA LSI is the one used.
    EXPECT_EQ((Routes {{"1.0.0.2", {"10.2.0.5"}}, {"1.0.0.33", {"10.3.0.5"}}}), view.getDeviceRoutes(AF_INET));
}

TEST(M2DeviceConfigTest, HaHitFilesIpv6Members)
{
    auto config = testsupport::channelConfig(
        with(kBase, R"("d3": {"peer_id": 3, "ip": "10.3.0.5"})", R"("d3": {"peer_id": 3, "ip": "fd00::3"})"));
    M2DeviceConfig view(*config);
    // ownGroupSet is also reached through the M2Config base reference and gives the same group
    // "1".
    M2Config& base = view;
    EXPECT_EQ("1", *base.ownGroupSet().begin());
    const JsonNode* member = config->getPath("device_group:3:attributes/d3");
    ASSERT_NE(nullptr, member);
    // For a member of HA peer 3 both families use the HA identity: the HA HIT for AF_INET6, the HA
    // LSI for AF_INET.
    EXPECT_EQ("2001:10::33", view.getLsi(*member, AF_INET6));
    EXPECT_EQ("1.0.0.33", view.getLsi(*member, AF_INET));
}

// One invalidating edit of kBase: a label for the trace, the text replaced, its replacement and
// the one error line expected.
struct InvalidCase {
    const char* what;
    const char* from;
    const char* to;
    const char* logged;
};

TEST(M2DeviceConfigTest, MissingOrBadChannelsInvalidateTheView)
{
    // Each case removes or breaks one channel: local attributes, the own peer_id, the devices
    // object, the policy channel.
    const InvalidCase cases[] = {
        {"no attributes", "\"nodrik:OWN:attributes\"", "\"nodrik:OWN:other\"",
         "M2Config::parseConfig() - no local attributes channel found in config"},
        {"no peer_id (own peer becomes -1)", "\"peer_id\": 1, \"devices_basic\"", "\"devices_basic\"",
         "M2Config::parseConfig() - no local peer attributes channel found in config"},
        {"devices not an object", "\"nodrik:OWN:devices\": {", "\"nodrik:OWN:devices\": 3, \"x\": {",
         "M2Config::parseConfig() - no local devices channel data found in config"},
        {"no policy", "\"nodrik:OWN:policy\"", "\"nodrik:OWN:nopolicy\"",
         "M2DeviceConfig::buildConfig() - no policy channel data found in config!"},
    };
    for (const InvalidCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture per case, so each count covers only that case's view.
        testsupport::LogCapture log;
        auto config = testsupport::channelConfig(with(kBase, c.from, c.to));
        M2DeviceConfig view(*config);
        EXPECT_FALSE(view.isValid());
        EXPECT_EQ(1, log.count("ERROR", c.logged));
        // An invalid view exposes empty device routes and private addresses.
        EXPECT_TRUE(view.getDeviceRoutes(AF_INET).empty());
        EXPECT_TRUE(view.getPrivateAddresses().empty());
    }
}

TEST(M2DeviceConfigTest, ABadPolicyKeepsEarlierRoutesAndSkipsTheRest)
{
    // Four bad device_groups values: three groups, one group, a string element and a plain string.
    for (const char* groups : {"[1,2,3]", "[1]", "[1,\"2\"]", "\"1,2\""}) {
        SCOPED_TRACE(groups);
        testsupport::LogCapture log;
        auto config = testsupport::channelConfig(with(kBase, R"("p2": {"device_groups": [1, 3], "block": true})",
                                                      std::string(R"("p2": {"device_groups": )") + groups + "}"));
        M2DeviceConfig view(*config);
        EXPECT_FALSE(view.isValid());
        ASSERT_EQ(1, log.count("ERROR", "M2DeviceConfig::buildConfig() - bad policy channel data in config"));
        EXPECT_EQ(std::string("ERROR M2DeviceConfig::buildConfig() - bad policy channel data in config: "
                              "cfg={\"device_groups\":") +
                      groups + "}",
                  log.lines().at(0));
        EXPECT_EQ(1u, view.getDeviceRoutes(AF_INET).size());
        EXPECT_TRUE(view.getPrivateAddresses().empty());
        EXPECT_TRUE(view.getRoutes().empty());
    }
}

TEST(M2DeviceConfigTest, AnOverlayAddressThatIsNoStringIsEmpty)
{
    auto config = testsupport::channelConfig(with(kBase, R"("ip": "10.9.0.1", "netmask")", R"("ip": 42, "netmask")"));
    // Only the M2Config base is built here, and it stays valid with a non-string overlay address.
    M2Config view(*config);
    EXPECT_TRUE(view.isValid());
    EXPECT_EQ("", view.getOverlayIp());
}

// Without the server's "lsi" a peer's LSI is the one its HIT gives (its HA
// HIT when it has one); the own one likewise, and with no HIT either the one
// the plug-in derived from the device's identity.
TEST(M2DeviceConfigTest, LsisFollowFromHitsWhenTheServerSendsNone)
{
    // Expected LSIs are built from the first octet of the configured prefix, so the test holds for
    // any prefix setting.
    const std::string prefix = DeviceUtils::getLsiPrefixSetting();
    const std::string first = prefix.substr(0, prefix.find('.'));
    std::string text = with(kBase, R"("lsi": "1.0.0.1", )", "");
    // HIT 2001:10::a0b:c0d ends in bytes 0x0b, 0x0c, 0x0d, giving the LSI first.11.12.13.
    text = with(text, R"("lsi": "1.0.0.2", "hit": "2001:10::2")", R"("hit": "2001:10::a0b:c0d")");
    text = with(text, R"("lsi": "1.0.0.3", )", "");
    text = with(text, R"("lsi": "1.0.0.33", )", "");
    text = with(text, R"("d2": {"peer_id": 2, "ip": "10.2.0.5"})",
                R"("d2": {"peer_id": 2, "ip": "10.2.0.5"}, "d3": {"peer_id": 3, "ip": "10.3.0.5"})");
    auto config = testsupport::channelConfig(text);
    M2DeviceConfig view(*config);
    ASSERT_TRUE(view.isValid());
    // d3 in group 2 routes via peer 3's HA HIT 2001:10::33, whose last byte 0x33 gives
    // first.0.0.51.
    EXPECT_EQ((Routes {{first + ".0.0.51", {"10.3.0.5"}}, {first + ".11.12.13", {"10.2.0.5"}}}),
              view.getDeviceRoutes(AF_INET));
    EXPECT_EQ(first + ".0.0.1", view.getLocalLsi(AF_INET));

    // With the own HIT removed the local LSI comes from the device setting; it is reset afterwards
    // so later tests see none.
    DeviceUtils::setLocalLsi(first + ".0.0.7");
    auto noHit = testsupport::channelConfig(with(text, R"("hit": "2001:10::1", )", ""));
    M2DeviceConfig own(*noHit);
    EXPECT_EQ(first + ".0.0.7", own.getLocalLsi(AF_INET));
    DeviceUtils::setLocalLsi("");
}

TEST(M2DeviceConfigTest, MemberWithoutPeerOrPeerChannelGetsNoLsi)
{
    auto config = testsupport::channelConfig(kBase);
    M2DeviceConfig view(*config);
    std::unique_ptr<JsonNode> noPeer(JsonUtil::parse(R"({"ip":"10.7.0.1"})"));
    std::unique_ptr<JsonNode> unknownPeer(JsonUtil::parse(R"({"ip":"10.7.0.1","peer_id":99})"));
    testsupport::LogCapture log;
    // A member without peer_id, and one naming peer 99 with no attributes channel, each get an
    // empty LSI and log one error.
    EXPECT_EQ("", view.getLsi(*noPeer, AF_INET));
    EXPECT_EQ("", view.getLsi(*unknownPeer, AF_INET));
    EXPECT_EQ((std::vector<std::string> {"ERROR no peer_id found in device node: node={\"ip\":\"10.7.0.1\"}",
                                         "ERROR no peer attributes found: peer_id=99"}),
              log.lines());
}

} // namespace
