// Relay sets derived from "relay" channels: the relays each device may use
// and, on a relay, the HIT-set pairs it relays between.
#include "chanmodel/M2PolicyConfig.h"
#include "chanmodel/RelayPolicy.h"

#include "common/JsonUtil.h"
#include "support/ChannelConfig.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using testsupport::with;
using Uids = std::set<std::string>;

// Own device at peer 1 (group 1 with d1) has a policy with peer 5 ("BHI@p",
// group 2) on overlay 7. Peer 6 has no policy with it; peer 9 is a relay.
const char* const kRelayBase = R"({
  "nodrik:OWN:attributes": {"peer_id": 1, "relay": false},
  "nodrik:OWN:devices": {"d1": {"ip": "10.1.0.0/24"}},
  "nodrik:OWN:policy": {"pol": {"device_groups": [1, 2], "overlay": 7}},
  "overlay:7:attributes": {"name": "seven"},
  "peer:1:attributes": {"nodrik_uid": "OWN", "hit": "2001:10::1"},
  "peer:5:attributes": {"nodrik_uid": "BHI@p", "hit": "2001:10::5"},
  "peer:6:attributes": {"nodrik_uid": "BHI@q", "hit": "2001:10::6"},
  "peer:9:attributes": {"nodrik_uid": "BHI@r", "ha": {"hit": "2001:10::99"}, "hit": "2001:10::9"},
  "device_group:1:attributes": {"d1": {"peer_id": 1, "ip": "10.1.0.0/24"}},
  "device_group:2:attributes": {"d2": {"peer_id": 5, "ip": "10.2.0.5/32"}},
  "relay:1:attributes": RELAY1
})";

std::unique_ptr<JsonNode> configWith(const std::string& relay1, bool relay = false,
                                     const std::string& more = std::string())
{
    std::string text = with(kRelayBase, "RELAY1", relay1 + more);
    if (relay)
        text = with(text, R"("relay": false)", R"("relay": true)");
    return testsupport::channelConfig(text);
}

TEST(M2PolicyConfigRelaysTest, OwnEntryListsEveryNamedRelayAndGroupPeersGetThemOnlyWhenDeviceIsInOtherGroup)
{
    const std::string& own = testsupport::useTestDeviceIdentity();
    struct Case {
        const char* name;
        std::string channel;
        std::map<std::string, Uids> expected;
    };
    const Case cases[] = {
        // In neither group: only the own entry gets the relays (to probe them).
        {"neither", R"({"group1": [5], "group2": [6], "relays": [9]})", {{own, {"BHI@r"}}}},
        // In group 2: the policy peers of group 1 may use the relays; peer 6
        // has no policy with this device and gets none.
        {"in group2",
         R"({"group1": [5, 6], "group2": ["1"], "relays": [9]})",
         {{own, {"BHI@r"}}, {"BHI@p", {"BHI@r"}}}},
        {"in both",
         R"({"group1": [5, 1], "group2": [1], "relays": [9, 5]})",
         {{own, {"BHI@p", "BHI@r"}}, {"BHI@p", {"BHI@p", "BHI@r"}}}},
        // A relay without peer channel is skipped; the rest stays.
        {"unknown relay",
         R"({"group1": [5], "group2": [1], "relays": [9, 77]})",
         {{own, {"BHI@r"}}, {"BHI@p", {"BHI@r"}}}},
    };
    for (const Case& c : cases) {
        auto config = configWith(c.channel);
        M2PolicyConfig policy(*config);
        ASSERT_TRUE(policy.isValid()) << c.name;
        EXPECT_EQ(c.expected, policy.getPeerRelayUids()) << c.name;
        EXPECT_FALSE(policy.isRelay()) << c.name;
        EXPECT_TRUE(policy.getRelayPolicies().empty()) << c.name;
    }
}

TEST(M2PolicyConfigRelaysTest, BadRelayChannelRejectsTheConfiguration)
{
    struct Case {
        const char* channel;
        const char* error;
    };
    const Case cases[] = {
        {R"({"group1": [5], "relays": [9]})", "missing group data in relay"},
        {R"({"group1": [5], "group2": {}, "relays": [9]})", "missing group data in relay"},
        {R"({"group1": [5], "group2": [1]})", "missing relay IDs in relay channel"},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        // A later valid channel is not processed.
        auto config =
            configWith(c.channel, false, R"(, "relay:2:attributes": {"group1": [5], "group2": [1], "relays": [9]})");
        M2PolicyConfig policy(*config);
        EXPECT_FALSE(policy.isValid()) << c.channel;
        EXPECT_EQ(1, log.count("ERROR", c.error)) << c.channel;
        EXPECT_TRUE(policy.getPeerRelayUids().empty()) << c.channel;
    }
}

TEST(M2PolicyConfigRelaysTest, RelayDeviceGetsHitSetPoliciesOnePerDistinctPair)
{
    testsupport::LogCapture log;
    // The same groups twice give one policy; swapped they give a second
    // one that answers alike. Peer 9's HA HIT stands for it.
    auto config = configWith(R"({"group1": [5, 9], "group2": [6, 1], "relays": [9]})", true,
                             R"(, "relay:2:attributes": {"group1": [5, 9], "group2": [1, 6], "relays": [9]},
                                  "relay:3:attributes": {"group1": [6, 1], "group2": [5, 9], "relays": [9]},
                                  "peer:8:attributes": {"nodrik_uid": "BHI@s", "name": "nohit"})");
    M2PolicyConfig policy(*config);
    ASSERT_TRUE(policy.isValid());
    EXPECT_TRUE(policy.isRelay());
    EXPECT_EQ(1, log.count("WARNING", "HIT not available"));
    std::vector<std::string> texts;
    for (const RelayPolicy& p : policy.getRelayPolicies())
        texts.push_back(p.toString());
    EXPECT_EQ(
        (std::vector<std::string> {R"({"set1":["2001:10::1","2001:10::6"],"set2":["2001:10::5","2001:10::99"]})",
                                   R"({"set1":["2001:10::5","2001:10::99"],"set2":["2001:10::1","2001:10::6"]})"}),
        texts);
    for (const RelayPolicy& p : policy.getRelayPolicies()) {
        EXPECT_TRUE(p.matches("2001:10::6", "2001:10::99"));
        EXPECT_TRUE(p.matches("2001:10::99", "2001:10::6"));
        EXPECT_FALSE(p.matches("2001:10::5", "2001:10::99"));
        EXPECT_TRUE(p.contains("2001:10::1"));
        EXPECT_FALSE(p.contains("2001:10::9"));
    }
    const RelayPolicy& first = *policy.getRelayPolicies().begin();
    EXPECT_EQ(first, *policy.getRelayPolicies().rbegin());
}

TEST(M2PolicyConfigRelaysTest, PolicyFromTextFormNeedsBothSets)
{
    std::unique_ptr<JsonNode> good(JsonUtil::parse(R"({"set1":["a"],"set2":["b","c"]})"));
    EXPECT_EQ(R"({"set1":["a"],"set2":["b","c"]})", RelayPolicy(*good).toString());
    testsupport::LogCapture log;
    std::unique_ptr<JsonNode> bad(JsonUtil::parse(R"({"set1":["a"]})"));
    RelayPolicy empty(*bad);
    EXPECT_EQ(R"({"set1":[],"set2":[]})", empty.toString());
    EXPECT_EQ(1, log.count("ERROR", "Bad JSON for RelayPolicy"));
}

} // namespace
