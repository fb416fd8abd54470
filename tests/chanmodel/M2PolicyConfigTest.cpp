/*
 * Checks how M2PolicyConfig turns a channel configuration into per-device policy maps. Each test
 * builds its JSON by text substitution on the shared example, constructs M2PolicyConfig from it,
 * and then reads the overlay, block and underlay maps, all keyed by device uid. The overlay and
 * block maps hold items under each uid; itemTexts flattens them into their JSON texts so a whole
 * result can be compared at once. Logs are captured around construction so tests can assert the
 * exact error, warning or trace lines that bad or skipped data produce. The last two tests
 * exercise OverlayPolicyItem directly: address parsing, containment and ordering.
 */
#include "chanmodel/M2PolicyConfig.h"

#include "support/ChannelConfig.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Group 1 ("A") holds the local device d1; group 2 ("B") holds d2 at peer 5
// ("p"); overlay 7.
const char* const kExample = R"({
  "nodrik:OWN:attributes": {"peer_id": 1},
  "nodrik:OWN:devices": {"d1": {"ip": "10.1.0.0/24"}},
  "nodrik:OWN:policy": {"pol": {"device_groups": [1, 2], "overlay": 7}},
  "overlay:7:attributes": {"name": "seven"},
  "peer:1:attributes": {"nodrik_uid": "OWN"},
  "peer:5:attributes": {"nodrik_uid": "BHI@p"},
  "device_group:1:attributes": {"d1": {"peer_id": 1, "ip": "10.1.0.0/24"}},
  "device_group:2:attributes": {"d2": {"peer_id": 5, "ip": "10.2.0.5/32"}}
})";

using testsupport::with;

// Returns the JSON text of every item filed under uid, in the inner map's key order. A uid with no
// entry gives an empty vector rather than an error, so tests can assert absence with empty().
std::vector<std::string> itemTexts(const M2PolicyConfig::PolicyMap& map, const std::string& uid)
{
    std::vector<std::string> out;
    auto found = map.find(uid);
    if (found != map.end()) {
        for (const auto& [key, item] : found->second)
            out.push_back(item.toString());
    }
    return out;
}

using Pairs = std::set<std::pair<std::string, std::string>>;

// The local device d1 gets an item for its own range, pointing from group 1 to group 2, and peer
// 5's device d2 gets the mirror item from group 2 to group 1. In the underlay map the own device
// is paired with itself and with peer 5 on overlay 7, while peer 5 is paired only with the own
// device.
TEST(M2PolicyConfigTest, TranslatesGroupPoliciesIntoDevicePolicies)
{
    auto config = testsupport::channelConfig(kExample);
    const std::string& own = testsupport::useTestDeviceIdentity();
    M2PolicyConfig policy(*config);
    ASSERT_TRUE(policy.isValid());
    EXPECT_EQ((std::vector<std::string> {R"({"ovl_id":"7","zv_ip":"10.1.0.0/24","dg_src":[1],"dg_dst":[2]})"}),
              itemTexts(policy.getOverlayPolicies(), own));
    EXPECT_EQ((std::vector<std::string> {R"({"ovl_id":"7","zv_ip":"10.2.0.5/32","dg_src":[2],"dg_dst":[1]})"}),
              itemTexts(policy.getOverlayPolicies(), "BHI@p"));
    EXPECT_EQ((Pairs {{"7", own}, {"7", "BHI@p"}}), policy.getUnderlayPolicies().at(own));
    EXPECT_EQ((Pairs {{"7", own}}), policy.getUnderlayPolicies().at("BHI@p"));
    EXPECT_TRUE(policy.getBlockPolicies().empty());
}

TEST(M2PolicyConfigTest, TwoPoliciesOfOneOverlayShareTheLocalItem)
{
    // Adds a second policy on overlay 7 next to the first by rewriting its text; it links group 3
    // with group 1.
    std::string text =
        with(kExample, R"("pol": {"device_groups": [1, 2], "overlay": 7})",
             R"("pol": {"device_groups": [1, 2], "overlay": 7}, "pol2": {"device_groups": [3, 1], "overlay": 7})");
    text = with(text, R"("device_group:1)",
                R"("device_group:3:attributes": {"d3": {"peer_id": 5, "ip": "0.0.0.0"}}, "device_group:1)");
    auto config = testsupport::channelConfig(text);
    const std::string& own = testsupport::useTestDeviceIdentity();
    M2PolicyConfig policy(*config);
    ASSERT_TRUE(policy.isValid());
    // The local range stays a single item, and its dg_dst merges both partner groups, 2 and 3.
    EXPECT_EQ((std::vector<std::string> {R"({"ovl_id":"7","zv_ip":"10.1.0.0/24","dg_src":[1],"dg_dst":[2,3]})"}),
              itemTexts(policy.getOverlayPolicies(), own));
    // A bare "0.0.0.0" is everything; the ranges are ordered by address.
    EXPECT_EQ((std::vector<std::string> {R"({"ovl_id":"7","zv_ip":"0.0.0.0/0","dg_src":[3],"dg_dst":[1]})",
                                         R"({"ovl_id":"7","zv_ip":"10.2.0.5/32","dg_src":[2],"dg_dst":[1]})"}),
              itemTexts(policy.getOverlayPolicies(), "BHI@p"));
}

// With block set, the policy produces no overlay items at all. Peer 5's device is filed in the
// block map instead, and its underlay pair with the own device is still produced.
TEST(M2PolicyConfigTest, BlockPoliciesGoToTheBlockMap)
{
    auto config = testsupport::channelConfig(with(kExample, R"("overlay": 7})", R"("overlay": 7, "block": true})"));
    const std::string& own = testsupport::useTestDeviceIdentity();
    M2PolicyConfig policy(*config);
    ASSERT_TRUE(policy.isValid());
    EXPECT_TRUE(policy.getOverlayPolicies().empty());
    EXPECT_EQ(1u, itemTexts(policy.getBlockPolicies(), "BHI@p").size());
    EXPECT_EQ((Pairs {{"7", own}}), policy.getUnderlayPolicies().at("BHI@p"));
}

TEST(M2PolicyConfigTest, BadPolicyDataInvalidatesTheConfiguration)
{
    // Each case replaces one piece of the example text (from becomes to) and names the single log
    // line expected.
    struct {
        const char* from;
        const char* to;
        const char* line;
    } cases[] = {
        {"[1, 2]", "[1, 2, 3]",
         R"(ERROR M2PolicyConfig::calculatePolicySets() - bad policy channel data in config: data={"device_groups":[1,2,3],"overlay":7})"},
        {"[1, 2]", "[1, \"x\"]",
         R"(ERROR M2PolicyConfig::calculatePolicySets() - bad policy channel data in config: data={"device_groups":[1,"x"],"overlay":7})"},
        {"\"overlay\": 7", "\"overlay\": 8",
         "ERROR M2PolicyConfig::calculatePolicySets() - no overlay channel data found: network_id=8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        testsupport::LogCapture log;
        auto config = testsupport::channelConfig(with(kExample, c.from, c.to));
        M2PolicyConfig policy(*config);
        EXPECT_FALSE(policy.isValid());
        // Comparing the whole list of lines also proves that no other line is logged.
        EXPECT_EQ((std::vector<std::string> {c.line}), log.lines());
    }
}

// Renaming the policy channel's suffix leaves the configuration valid but with empty maps, so a
// missing policy channel is not an error.
TEST(M2PolicyConfigTest, WithoutPolicyChannelNoDeviceGetsPolicies)
{
    auto config = testsupport::channelConfig(with(kExample, "\"nodrik:OWN:policy\"", "\"nodrik:OWN:other\""));
    M2PolicyConfig policy(*config);
    EXPECT_TRUE(policy.isValid());
    EXPECT_TRUE(policy.getOverlayPolicies().empty());
    EXPECT_TRUE(policy.getUnderlayPolicies().empty());
}

TEST(M2PolicyConfigTest, GroupsWithoutLocalDevicesAreSkipped)
{
    testsupport::LogCapture log(BasicLog::TRACE);
    // With device_groups [2, 2] neither entry holds a local device. The config stays valid with no
    // overlay items, and the trace line is logged twice, once for each of the two entries.
    auto config = testsupport::channelConfig(with(kExample, "[1, 2]", "[2, 2]"));
    M2PolicyConfig policy(*config);
    EXPECT_TRUE(policy.isValid());
    EXPECT_TRUE(policy.getOverlayPolicies().empty());
    EXPECT_EQ(2, log.count("TRACE", "skipping DG (no local devices)"));
}

// An unparseable prefix on peer 5's device drops only that device's item. The local item remains,
// the config stays valid, and a single error line names the bad address.
TEST(M2PolicyConfigTest, AnUnreadableAddressIsLeftOutAlone)
{
    testsupport::LogCapture log;
    auto config = testsupport::channelConfig(with(kExample, "10.2.0.5/32", "10.2.0.5/x"));
    const std::string& own = testsupport::useTestDeviceIdentity();
    M2PolicyConfig policy(*config);
    EXPECT_TRUE(policy.isValid());
    EXPECT_EQ(1u, itemTexts(policy.getOverlayPolicies(), own).size());
    EXPECT_TRUE(itemTexts(policy.getOverlayPolicies(), "BHI@p").empty());
    EXPECT_EQ((std::vector<std::string> {"ERROR M2PolicyConfig - bad device address in config: ip=10.2.0.5/x"}),
              log.lines());
}

// A device whose peer has no record yet (or one without a device id) is
// skipped with a warning, never filed under an empty id; once the record is
// there the device is the peer's.
TEST(M2PolicyConfigTest, ADeviceWaitsForItsPeerRecord)
{
    const std::string& own = testsupport::useTestDeviceIdentity();
    const std::string withD9 =
        with(kExample, R"("d2": {"peer_id": 5, "ip": "10.2.0.5/32"})",
             R"("d2": {"peer_id": 5, "ip": "10.2.0.5/32"}, "d9": {"peer_id": 6, "ip": "192.168.77.0/24"})");
    // Two passes run with identical expectations: one with no record for peer 6, and one with a
    // peer 6 record that has a hit but no nodrik_uid.
    for (const std::string& peer6 : {std::string(), std::string(R"("peer:6:attributes": {"hit": "2001:10::6"}, )")}) {
        SCOPED_TRACE(peer6);
        auto config = testsupport::channelConfig(with(withD9, R"("peer:5)", peer6 + R"("peer:5)"));
        testsupport::LogCapture capture;
        M2PolicyConfig policy(*config);
        ASSERT_TRUE(policy.isValid());
        EXPECT_EQ(
            std::vector<std::string> {"WARNING skipping a device whose peer is unknown: peer=6 ip=192.168.77.0/24"},
            capture.lines());
        // The empty key is checked in the overlay, block and underlay maps alike.
        for (const auto* map : {&policy.getOverlayPolicies(), &policy.getBlockPolicies()})
            EXPECT_EQ(0u, map->count(""));
        EXPECT_EQ(0u, policy.getUnderlayPolicies().count(""));
        EXPECT_EQ((Pairs {{"7", own}, {"7", "BHI@p"}}), policy.getUnderlayPolicies().at(own));
    }

    // Once peer 6 carries a nodrik_uid, d9 gets its own item under that uid and no warning is
    // logged. The own device's underlay set also grows to include that uid.
    auto config = testsupport::channelConfig(
        with(withD9, R"("peer:5)", R"("peer:6:attributes": {"nodrik_uid": "BHI@q"}, "peer:5)"));
    testsupport::LogCapture capture;
    M2PolicyConfig policy(*config);
    ASSERT_TRUE(policy.isValid());
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ((std::vector<std::string> {R"({"ovl_id":"7","zv_ip":"192.168.77.0/24","dg_src":[2],"dg_dst":[1]})"}),
              itemTexts(policy.getOverlayPolicies(), "BHI@q"));
    EXPECT_EQ((Pairs {{"7", own}, {"7", "BHI@p"}, {"7", "BHI@q"}}), policy.getUnderlayPolicies().at(own));
}

TEST(OverlayPolicyItemTest, ItemsFromAddressTexts)
{
    struct {
        const char* text;
        const char* printed;
        const char* inside;
        const char* outside;
    } cases[] = {
        {"10.1.2.3/24", "10.1.2.0/24", "10.1.2.200", "10.1.3.1"},
        {"10.2.0.5", "10.2.0.5/32", "10.2.0.5", "10.2.0.6"},
        {"0.0.0.0", "0.0.0.0/0", "192.0.2.1", "fd00::1"},
        {"fd00::1", "fd00::1/128", "fd00::1", "10.2.0.5"},
        {"fd00:1::/32", "fd00:1::/32", "fd00:1:ffff::9", "fd00:2::1"},
    };
    std::unique_ptr<JsonNode> groups(JsonUtil::parse("[5,3]"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        OverlayPolicyItem item("7", c.text, groups->asArray(), nullptr);
        ASSERT_TRUE(item.isValid());
        EXPECT_EQ(std::string(R"({"ovl_id":"7","zv_ip":")") + c.printed + R"(","dg_src":[3,5],"dg_dst":[]})",
                  item.toString());
        EXPECT_TRUE(item.containsAddress(SockAddr(std::string_view(c.inside))));
        EXPECT_FALSE(item.containsAddress(SockAddr(std::string_view(c.outside))));
    }
    // An empty, negative or too-long prefix length makes the item invalid, for example /33 for
    // IPv4 and /129 for IPv6.
    for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "fd00::/129"})
        EXPECT_FALSE(OverlayPolicyItem("7", bad).isValid()) << bad;
}

// Ordering looks only at the overlay id and the range, so items that differ only in their groups
// are equivalent under < yet unequal under ==. A std::set ordered by < would therefore keep only
// one of them.
TEST(OverlayPolicyItemTest, OrderIgnoresTheGroups)
{
    OverlayPolicyItem a("7", "10.0.0.0/8");
    OverlayPolicyItem b("7", "10.0.0.0/8");
    b.addDgSrc(1);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a == b);
    // For the same address a /8 sorts before a /16, and for the same range overlay 7 sorts before
    // overlay 8.
    EXPECT_TRUE(OverlayPolicyItem("7", "10.0.0.0/8") < OverlayPolicyItem("7", "10.0.0.0/16"));
    EXPECT_TRUE(OverlayPolicyItem("7", "10.0.0.0/8") < OverlayPolicyItem("8", "10.0.0.0/8"));
}

} // namespace
