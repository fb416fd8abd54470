// The port groups' addressing computed from platform.json and a device
// configuration: bridge addresses, the ordered custom routes, the devices'
// port groups, local routes through 127.1.1.1 and remote routes through peers
// without redundant ones.
#include "hostnet/OverlayIPConfig.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "channels/M2ClientHooks.h"
#include "chanmodel/M2DeviceConfig.h"
#include "device/PlatformConfig.h"
#include "support/ChannelConfig.h"
#include "support/LogCapture.h"

namespace {

using testsupport::with;
using Texts = std::vector<std::string>;

// The device (peer 1, group 1) with LSI 10.1.2.3; group 2 behind peer 2 holds
// a /24 and a /32 inside it, group 3 a /32 in the same /24 behind peer 3 and
// "0.0.0.0" behind peer 4; peer 2 also announces its own address. Own devices: d1 assigned
// to port group 1, d2 to a port group 7 that does not exist, d3 with an
// unusable private address.
const char* const kConfig = R"({
  "nodrik:OWN:attributes": {"peer_id": 1,
    "routes": [{"network": "10.50.0.0/16", "gateway": "10.9.0.254"}]},
  "nodrik:OWN:devices": {"d1": {"ip": "10.1.0.0/24", "ip_priv": "192.168.1.0/24", "port_group": 1},
                         "d2": {"ip": "10.1.9.0/24", "ip_priv": "192.168.9.0/24", "port_group": 7},
                         "d3": {"ip": "10.1.8.0/24", "ip_priv": "not-an-address"}},
  "nodrik:OWN:policy": {"p1": {"device_groups": [1, 2]}, "p2": {"device_groups": [1, 3]}},
  "peer:1:attributes": {"nodrik_uid": "OWN", "lsi": "10.1.2.3", "hit": "2001:10::1",
                        "overlay_ip": {"ip": "10.9.0.1", "netmask": "255.255.0.0"}},
  "peer:2:attributes": {"nodrik_uid": "BHI@2", "lsi": "1.0.0.2", "hit": "2001:10::2"},
  "peer:3:attributes": {"nodrik_uid": "BHI@3", "lsi": "1.0.0.3", "hit": "2001:10::3"},
  "peer:4:attributes": {"nodrik_uid": "BHI@4", "lsi": "1.0.0.4", "hit": "2001:10::4"},
  "device_group:1:attributes": {"d1": {"peer_id": 1, "ip": "10.1.0.0/24"}},
  "device_group:2:attributes": {"r1": {"peer_id": 2, "ip": "10.2.0.0/24"}, "r2": {"peer_id": 2, "ip": "10.2.0.5/32"},
                                "r3": {"peer_id": 2, "ip": "1.0.0.2"}},
  "device_group:3:attributes": {"r4": {"peer_id": 3, "ip": "10.2.0.7/32"}, "r5": {"peer_id": 4, "ip": "0.0.0.0"}}
})";

// Port groups 1 (static address with a gateway, a configured route) and 2.
const char* const kAddressingPlatform = R"({"links": [
  {"id": 1, "role": "device", "interfaces": ["eth1"],
   "ip_configs": [{"addrfam": "ipv4", "proto": "static", "ipaddr": "192.168.1.1/24", "gateway": "192.168.1.254"}],
   "routes": [{"target": "172.16.0.0/12", "next_hop": "192.168.1.253"}]},
  {"id": 2, "role": "device", "interfaces": ["eth2"],
   "ip_configs": [{"addrfam": "ipv4", "proto": "static", "ipaddr": "192.168.9.1/24"}]}]})";

std::map<int32_t, PortGroupInfo> portGroups(std::initializer_list<int32_t> ids)
{
    std::map<int32_t, PortGroupInfo> groups;
    for (int32_t id : ids)
        groups[id].ovl_id = id;
    return groups;
}

Texts texts(const RouteTable& table)
{
    Texts out;
    for (const auto& [length, route] : table)
        out.push_back(route.prefixText() + " via " + route.getNextHop() + " src " + route.getSrc());
    return out;
}

// The server's capabilities for the scope of a test.
class Capabilities {
public:
    explicit Capabilities(bool platformConfig)
    {
        M2ClientHooks hooks;
        hooks.hasServerCapability = [platformConfig](const std::string& path) {
            return platformConfig && path == "platform_config";
        };
        installM2ClientHooks(hooks);
    }
    ~Capabilities() { installM2ClientHooks({}); }
};

struct Computed {
    std::unique_ptr<JsonNode> channels;
    std::unique_ptr<M2DeviceConfig> view;
    PlatformConfig platform;
    DeviceAssignments assignments;
    OverlayIPConfig config;
};

std::unique_ptr<Computed> compute(const std::string& config, const std::string& platform,
                                  std::initializer_list<int32_t> groups)
{
    auto out = std::make_unique<Computed>();
    out->channels = testsupport::channelConfig(config);
    out->view = std::make_unique<M2DeviceConfig>(*out->channels);
    EXPECT_TRUE(out->platform.load(platform));
    out->config.createConfig(out->platform, *out->view, portGroups(groups), out->assignments);
    return out;
}

TEST(OverlayIPConfigTest, CustomRoutesAscendWithTheLsiNetworksAndTheLoopbackRoutes)
{
    Capabilities capabilities(true);
    auto c = compute(kConfig, kAddressingPlatform, {1, 2});
    ASSERT_TRUE(c->config.valid);
    EXPECT_EQ("10.1.2.3/8", c->config.lsi.toString());
    EXPECT_EQ("2001:10::1/28", c->config.lsi6.toString());
    EXPECT_EQ((Texts {"0.0.0.0/0 via 192.168.1.254 src 192.168.1.1", "10.0.0.0/8 via  src 10.1.2.3",
                      "172.16.0.0/12 via 192.168.1.253 src 192.168.1.1", "192.168.1.0/24 via  src 192.168.1.1",
                      "2001:10::/28 via  src 2001:10::1", "127.1.1.1/32 via  src ", "::ffff:127.1.1.1/128 via  src "}),
              texts(c->config.custom_routes[1]));
    EXPECT_EQ("192.168.1.1/24", c->config.ovl_addrs[1].at("ovl_ip").toString());
    EXPECT_EQ("10.1.2.3/8", c->config.ovl_addrs[2].at("lsi").toString());
}

TEST(OverlayIPConfigTest, WithoutThePlatformCapabilityTheDeviceOverlayAddressAndRoutesApply)
{
    Capabilities capabilities(false);
    // No static address: the device configuration's overlay address is the bridge's.
    auto c = compute(kConfig, R"({"links": [{"id": 1, "role": "device", "interfaces": ["eth1"],
      "routes": [{"target": "172.16.0.0/12", "next_hop": "192.168.1.253"}]}]})",
                     {1});
    EXPECT_EQ("10.9.0.1/16", c->config.ovl_addrs[1].at("ovl_ip").toString());
    EXPECT_EQ((Texts {"10.0.0.0/8 via  src 10.1.2.3", "10.50.0.0/16 via 10.9.0.254 src 10.9.0.1",
                      "2001:10::/28 via  src 2001:10::1", "127.1.1.1/32 via  src ", "::ffff:127.1.1.1/128 via  src "}),
              texts(c->config.custom_routes[1]));
}

TEST(OverlayIPConfigTest, DevicesGoToTheirPortGroupOrWhereTheirRoutesLead)
{
    Capabilities capabilities(true);
    testsupport::LogCapture log;
    auto c = compute(kConfig, kAddressingPlatform, {1, 2});
    ASSERT_EQ(2u, c->assignments.size());
    auto entry = c->assignments.begin();
    EXPECT_EQ("192.168.1.0/24", entry->second.ip_priv.toString());
    EXPECT_EQ((std::set<int32_t> {1}), entry->second.groups);
    ++entry;
    // Port group 7 does not exist: the default route of group 1 and the
    // network of group 2 both claim the device.
    EXPECT_EQ("10.1.9.0/24", entry->second.ip.toString());
    EXPECT_EQ((std::set<int32_t> {1, 2}), entry->second.groups);
    EXPECT_EQ(1, log.count("ERROR", "Invalid port group assignment for device (ignored)"));
    const Texts lines = log.lines();
    EXPECT_NE(lines.end(),
              std::find(lines.begin(), lines.end(),
                        "ERROR Invalid port group assignment for device (ignored): device=192.168.9.0/24 pgid=7"));
    // The device without a usable private address is left out, with an error.
    EXPECT_EQ(1, log.count("ERROR", "OverlayIPConfig - invalid device address (ignored)"));

    // d1 (group 1 only) is reached from group 2 through the local overlay.
    EXPECT_TRUE(c->config.local_routes[1].empty());
    EXPECT_EQ((Texts {"10.1.0.0/24 via 127.1.1.1 src 192.168.9.1"}), texts(c->config.local_routes[2]));
}

TEST(OverlayIPConfigTest, RemoteRoutesDropRedundantOnesAndPeerOwnAddresses)
{
    Capabilities capabilities(true);
    auto c = compute(kConfig, kAddressingPlatform, {1, 2});
    // The /32 through peer 2 inside its /24 goes; the /32 through peer 3
    // stays; peer 2's own address gets no route; "0.0.0.0" is a default route.
    EXPECT_EQ((Texts {"0.0.0.0/0 via 1.0.0.4 src 192.168.1.1", "10.2.0.0/24 via 1.0.0.2 src 192.168.1.1",
                      "10.2.0.7/32 via 1.0.0.3 src 192.168.1.1"}),
              texts(c->config.remote_routes[1]));
}

TEST(OverlayIPConfigTest, InvalidConfigurationOrMissingPortGroupsComputeNothing)
{
    Capabilities capabilities(true);
    testsupport::LogCapture log;
    auto invalid = compute(with(kConfig, "\"nodrik:OWN:policy\"", "\"nopolicy\""), kAddressingPlatform, {1, 2});
    EXPECT_FALSE(invalid->config.valid);
    EXPECT_TRUE(invalid->config.custom_routes.empty());
    EXPECT_EQ(1, log.count("ERROR", "OverlayIPConfig - invalid configuration"));

    auto partial = compute(kConfig, kAddressingPlatform, {2});
    EXPECT_TRUE(partial->config.valid);
    EXPECT_FALSE(partial->config.ovl_addrs.count(1));
    EXPECT_EQ(2, log.count("ERROR", "Missing overlay info for link"));
}

TEST(OverlayIPConfigTest, ExtraAddressesNeverReplaceComputedOnes)
{
    OverlayIPConfig config;
    config.ovl_addrs[1].emplace("ovl_ip", IpPrefix::fromString("192.168.1.1/24"));
    config.addExtraAddresses(
        {{1, {{"ovl_ip", IpPrefix::fromString("10.0.0.1/8")}, {"vip", IpPrefix::fromString("192.168.1.9/32")}}},
         {4, {{"vip", IpPrefix::fromString("10.4.0.1/32")}}}});
    EXPECT_EQ("192.168.1.1/24", config.ovl_addrs[1].at("ovl_ip").toString());
    EXPECT_EQ("192.168.1.9/32", config.ovl_addrs[1].at("vip").toString());
    EXPECT_EQ("10.4.0.1/32", config.ovl_addrs[4].at("vip").toString());
}

} // namespace
