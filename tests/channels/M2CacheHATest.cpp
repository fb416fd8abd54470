/*
 * Tests the static M2Cache helpers that rewrite channel data for a high-availability pair:
 * mergePrimaryData, replaceGroupPeerId and replaceRelayPeerId, transformHA on a whole channel set,
 * and transformHADeltaUpdate on a single delta. The fixture builds two HaPairing values. In
 * secondary_, this device is peer 20 paired with primary peer 17. In primary_, this device is peer
 * 17 paired with peer 18. Inputs are JSON texts parsed by local helpers, and results are compared
 * as serialized JSON, which the expectations show with keys sorted. Log captures count the error
 * and warning lines for pairs a transform cannot complete.
 */
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "chanmodel/M2Utils.h"
#include "channels/M2Cache.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "ChannelNames.h"
#include "support/LogCapture.h"

namespace {

// EXPECT rather than ASSERT records a bad text together with the text itself and lets the test go
// on.
std::unique_ptr<JsonNode> parse(const std::string& text)
{
    std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
    EXPECT_TRUE(node) << text;
    return node;
}

std::unique_ptr<JsonHash> object(const std::string& text)
{
    std::unique_ptr<JsonNode> node = parse(text);
    EXPECT_TRUE(node && node->asHash()) << text;
    // Ownership moves to a JsonHash pointer only when asHash reports an object. Otherwise null is
    // returned and the parsed node is freed with node.
    return std::unique_ptr<JsonHash>(node && node->asHash() ? static_cast<JsonHash*>(node.release()) : nullptr);
}

using testsupport::kHaPrimaryUid;

class M2CacheHATest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeviceUtils::setDeviceIdentity("dev1");
        own_ = DeviceUtils::getBHI_UID();
        // secondary_ carries the primary uid and peer 17 and gives own peer 20. In primary_, 18 is
        // the peer whose channel the primary-side tests expect dropped.
        secondary_ = M2::HaPairing {kHaPrimaryUid, "17", "", "20"};
        primary_ = M2::HaPairing {"", "", "18", "17"};
    }

    std::string names(const std::string& text) const { return testsupport::withUids(text, own_); }

    std::string own_;
    M2::HaPairing secondary_;
    M2::HaPairing primary_;
};

// The merge moves every key outside keep from the primary into own, overwriting own's value;
// routes Y replaces X. Own keys the primary lacks are removed, unless they are kept. The primary
// ends with only its kept keys, and with keep null it ends empty.
TEST(M2CacheHAMergeTest, OwnKeepsKeptKeysAndTakesTheRest)
{
    const std::set<std::string> identity {"peer_id", "hit"};
    const struct {
        const char* what;
        const char* primary;
        const char* own;
        const std::set<std::string>* keep;
        const char* mergedOwn;
        const char* leftInPrimary;
    } cases[] = {
        {"identity kept", R"({"hit":"P","peer_id":17,"routes":"Y","firewall":"Z"})",
         R"({"hit":"O","peer_id":20,"routes":"X"})", &identity,
         R"({"firewall":"Z","hit":"O","peer_id":20,"routes":"Y"})", R"({"hit":"P","peer_id":17})"},
        {"own lacks an identity key: it stays absent", R"({"hit":"P","a":1})", R"({"b":2})", &identity, R"({"a":1})",
         R"({"hit":"P"})"},
        {"no kept keys: a copy of the primary's", R"({"a":[1],"b":{"c":2}})", R"({"a":0,"z":1})", nullptr,
         R"({"a":[1],"b":{"c":2}})", "{}"},
        {"empty primary empties own", "{}", R"({"a":1,"hit":"O"})", &identity, R"({"hit":"O"})", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<JsonHash> primary = object(c.primary);
        std::unique_ptr<JsonHash> own = object(c.own);
        M2::M2Cache::mergePrimaryData(*primary, *own, c.keep);
        EXPECT_EQ(c.mergedOwn, own->toJson());
        EXPECT_EQ(c.leftInPrimary, primary->toJson());
    }
}

// Primary peer 17, own peer 20. Device groups change only "peer_id" members,
// relay channels every number; neither touches what is not an integer 17.
TEST(M2CacheHAPeerIdRewriteTest, GroupsAndRelays)
{
    // 17.0, 1.7e1, -17, the text "17" and 4294967313 (2^32 + 17) all stay unchanged. A peer_id
    // holding an object is descended into by the group rewrite. A bare top-level 17 changes only
    // under the relay rewrite.
    const struct {
        const char* what;
        const char* input;
        const char* group;
        const char* relay;
    } cases[] = {
        {"group members", R"({"d1":{"peer_id":17},"d2":{"peer_id":"17"},"d3":{"peer_id":30}})",
         R"({"d1":{"peer_id":20},"d2":{"peer_id":"17"},"d3":{"peer_id":30}})",
         R"({"d1":{"peer_id":20},"d2":{"peer_id":"17"},"d3":{"peer_id":30}})"},
        {"relay lists", R"({"group1":[17],"group2":[40],"relays":[17,30]})",
         R"({"group1":[17],"group2":[40],"relays":[17,30]})", R"({"group1":[20],"group2":[40],"relays":[20,30]})"},
        {"at any depth", R"({"a":[{"b":{"peer_id":17}},[17]],"x":17})", R"({"a":[{"b":{"peer_id":20}},[17]],"x":17})",
         R"({"a":[{"b":{"peer_id":20}},[20]],"x":20})"},
        {"numbers that are not the integer 17", R"({"peer_id":17.0,"x":[1.7e1,4294967313,-17,"17",null,true,{}]})",
         R"({"peer_id":17.0,"x":[1.7e1,4294967313,-17,"17",null,true,{}]})",
         R"({"peer_id":17.0,"x":[1.7e1,4294967313,-17,"17",null,true,{}]})"},
        {"a peer_id that is an object", R"({"peer_id":{"peer_id":17}})", R"({"peer_id":{"peer_id":20}})",
         R"({"peer_id":{"peer_id":20}})"},
        {"a bare number", "17", "17", "20"},
        {"a string", R"("17")", R"("17")", R"("17")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<JsonNode> group = parse(c.input);
        // Both rewrites take the ids as integers, while HaPairing carries them as text.
        M2::M2Cache::replaceGroupPeerId(*group, 17, 20);
        EXPECT_EQ(c.group, group->toJson());
        std::unique_ptr<JsonNode> relay = parse(c.input);
        M2::M2Cache::replaceRelayPeerId(*relay, 17, 20);
        EXPECT_EQ(c.relay, relay->toJson());
    }
}

// As secondary, own attributes keep peer_id and hit and take routes and firewall from the primary.
// Own devices and policy are replaced by the primary's. Own peer keeps hit and nodrik_uid but
// takes overlay_ip. The primary's channels disappear, group and relay ids 17 become 20, and
// system::attributes keeps peer_id 17.
TEST_F(M2CacheHATest, SecondaryTakesOverThePrimarysChannels)
{
    std::unique_ptr<JsonHash> root = object(names(R"({
        "nodrik:<own>:attributes":{"peer_id":20,"hit":"own-hit","routes":"X"},
        "nodrik:<pri>:attributes":{"peer_id":17,"hit":"pri-hit","routes":"Y","firewall":"Z"},
        "peer:20:attributes":{"hit":"own-hit","nodrik_uid":"<own>","overlay_ip":"A"},
        "peer:17:attributes":{"hit":"pri-hit","nodrik_uid":"<pri>","overlay_ip":"B"},
        "nodrik:<own>:devices":{"own-dev":{}},
        "nodrik:<pri>:devices":{"pri-dev":{}},
        "nodrik:<own>:policy":{"p0":{}},
        "nodrik:<pri>:policy":{"p1":{"overlay":3}},
        "device_group:7:attributes":{"d1":{"peer_id":17},"d2":{"peer_id":"17"}},
        "relay:5:attributes":{"relays":[17,30],"group1":[17],"group2":[40]},
        "system::attributes":{"peer_id":17}})"));
    M2::M2Cache::transformHA(*root, secondary_);
    EXPECT_EQ(names(R"({"device_group:7:attributes":{"d1":{"peer_id":20},"d2":{"peer_id":"17"}},)"
                    R"("nodrik:<own>:attributes":{"firewall":"Z","hit":"own-hit","peer_id":20,"routes":"Y"},)"
                    R"("nodrik:<own>:devices":{"pri-dev":{}},"nodrik:<own>:policy":{"p1":{"overlay":3}},)"
                    R"("peer:20:attributes":{"hit":"own-hit","nodrik_uid":"<own>","overlay_ip":"B"},)"
                    R"("relay:5:attributes":{"group1":[20],"group2":[40],"relays":[20,30]},)"
                    R"("system::attributes":{"peer_id":17}})"),
              root->toJson());
}

// When either member of a pair is missing or not an object, both channels of that pair are left
// out; the primary devices case drops own devices while x::y survives. Each case logs its named
// error once, and the other absent pairs log theirs.
TEST_F(M2CacheHATest, SecondaryLeavesOutPairsWithAMissingOrWrongMember)
{
    const struct {
        const char* what;
        const char* input;
        const char* output;
        const char* error;
    } cases[] = {
        {"primary devices missing", R"({"nodrik:<own>:devices":{"d":{}},"x::y":{}})", R"({"x::y":{}})",
         "M2Cache::transformHA() - missing nodrik::devices "},
        {"own policy missing", R"({"nodrik:<pri>:policy":{"p":{}}})", "{}",
         "M2Cache::transformHA() - missing nodrik::policy "},
        {"primary attributes not an object",
         R"({"nodrik:<own>:attributes":{"peer_id":20},"nodrik:<pri>:attributes":[1]})", "{}",
         "M2Cache::transformHA() - missing nodrik::attributes"},
        {"own peer a string", R"({"peer:20:attributes":"x","peer:17:attributes":{"a":1}})", "{}",
         "M2Cache::transformHA() - missing peer::attributes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LogCapture capture;
        std::unique_ptr<JsonHash> root = object(names(c.input));
        M2::M2Cache::transformHA(*root, secondary_);
        EXPECT_EQ(names(c.output), root->toJson());
        EXPECT_EQ(1, capture.count("ERROR", c.error));
        // Every pair absent from these inputs is reported too; none throws.
        EXPECT_EQ(4, capture.count("ERROR", "M2Cache::transformHA() - missing nodrik::attributes") +
                         capture.count("ERROR", "M2Cache::transformHA() - missing peer::attributes") +
                         capture.count("ERROR", "M2Cache::transformHA() - missing nodrik::devices ") +
                         capture.count("ERROR", "M2Cache::transformHA() - missing nodrik::policy "));
    }
}

TEST_F(M2CacheHATest, PeerIdsThatAreNoIntegersLeaveGroupsAndRelaysAlone)
{
    const char* input = R"({"device_group:7:attributes":{"d":{"peer_id":17}},"relay:5:attributes":{"relays":[17]}})";
    for (auto [primaryPeerId, ownPeerId] :
         {std::pair {"17", "x20"}, std::pair {"017", "20"}, std::pair {"17", ""}, std::pair {"4294967313", "20"}}) {
        SCOPED_TRACE(std::string(primaryPeerId) + "/" + ownPeerId);
        testsupport::LogCapture capture;
        std::unique_ptr<JsonHash> root = object(input);
        M2::M2Cache::transformHA(*root, M2::HaPairing {kHaPrimaryUid, primaryPeerId, "", ownPeerId});
        EXPECT_EQ(input, root->toJson());
        EXPECT_EQ(1, capture.count("WARNING", "M2Cache::transformHA() - peer ids of the pair are not integers"));
    }
}

TEST_F(M2CacheHATest, PrimaryDropsOnlyTheSecondarysPeerChannel)
{
    // peer:180 stays, so only the exact secondary peer id 18 is matched, not a prefix of a longer
    // id.
    std::unique_ptr<JsonHash> root =
        object(R"({"peer:17:attributes":{"a":1},"peer:18:attributes":{"b":2},"peer:180:attributes":{}})");
    M2::M2Cache::transformHA(*root, primary_);
    EXPECT_EQ(R"({"peer:17:attributes":{"a":1},"peer:180:attributes":{}})", root->toJson());
    // Nothing to drop: nothing happens.
    M2::M2Cache::transformHA(*root, primary_);
    EXPECT_EQ(R"({"peer:17:attributes":{"a":1},"peer:180:attributes":{}})", root->toJson());
}

TEST_F(M2CacheHATest, NoPairingChangesNothing)
{
    const char* input = R"({"nodrik:x:attributes":{"peer_id":17},"peer:17:attributes":{},"relay:1:attributes":[17]})";
    std::unique_ptr<JsonHash> root = object(input);
    // The first pairing has no primary uid. The second has a uid but no primary peer id. Neither
    // changes the input.
    M2::M2Cache::transformHA(*root, M2::HaPairing {"", "", "", "20"});
    EXPECT_EQ(input, root->toJson());
    // Half a secondary pairing is none either.
    M2::M2Cache::transformHA(*root, M2::HaPairing {kHaPrimaryUid, "", "", "20"});
    EXPECT_EQ(input, root->toJson());
}

// transformHADeltaUpdate returns whether the delta is to be sent, and it may rename or trim the
// channel inside the delta in place. As secondary, deltas for the primary's channels are renamed
// to own ones. For the primary's peer, hit, lsi and nodrik_uid are removed. Own attributes, policy
// and peer deltas are dropped.
TEST_F(M2CacheHATest, DeltaUpdates)
{
    const M2::HaPairing none {"", "", "", "20"};
    const struct {
        const char* what;
        const M2::HaPairing* pairing;
        const char* channel;
        const char* delta;
        bool sent;
        const char* after;
    } cases[] = {
        {"secondary: primary's devices become own", &secondary_, "nodrik:<pri>:devices", R"({"a":{}})", true,
         R"({"nodrik:<own>:devices":{"a":{}}})"},
        {"secondary: primary's attributes lose peer_id", &secondary_, "nodrik:<pri>:attributes",
         R"({"peer_id":17,"hit":"h","routes":1})", true, R"({"nodrik:<own>:attributes":{"hit":"h","routes":1}})"},
        {"secondary: primary's attributes not an object", &secondary_, "nodrik:<pri>:attributes", "[17]", true,
         R"({"nodrik:<own>:attributes":[17]})"},
        {"secondary: primary's peer keeps own identity", &secondary_, "peer:17:attributes",
         R"({"hit":"h","lsi":"l","nodrik_uid":"u","overlay_ip":"B"})", true,
         R"({"peer:20:attributes":{"overlay_ip":"B"}})"},
        {"secondary: own attributes dropped", &secondary_, "nodrik:<own>:attributes", R"({"a":1})", false, nullptr},
        {"secondary: own policy dropped", &secondary_, "nodrik:<own>:policy", R"({"a":1})", false, nullptr},
        {"secondary: own peer dropped", &secondary_, "peer:20:attributes", R"({"a":1})", false, nullptr},
        {"secondary: own ha sent", &secondary_, "nodrik:<own>:ha", R"({"a":1})", true, nullptr},
        {"secondary: own publish sent", &secondary_, "nodrik:<own>:publish", R"({"a":1})", true, nullptr},
        {"secondary: own notify sent", &secondary_, "nodrik:<own>:notify", R"({"a":1})", true, nullptr},
        {"secondary: other peer sent", &secondary_, "peer:30:attributes", R"({"a":1})", true, nullptr},
        {"secondary: channel absent from the delta", &secondary_, "nodrik:<pri>:devices", nullptr, true, nullptr},
        {"primary: secondary's peer dropped", &primary_, "peer:18:attributes", R"({"a":1})", false, nullptr},
        {"primary: own attributes sent", &primary_, "nodrik:<own>:attributes", R"({"a":1})", true, nullptr},
        {"none: own attributes sent", &none, "nodrik:<own>:attributes", R"({"a":1})", true, nullptr},
        {"none: peer sent", &none, "peer:20:attributes", R"({"a":1})", true, nullptr},
        {"none: another device's channel sent", &none, "nodrik:<pri>:devices", R"({"a":1})", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string channel = names(c.channel);
        // JsonString quotes the channel name. With no delta given, the object holds only other::x,
        // so the tested channel is absent and the delta must come back sent and unchanged.
        const std::string before =
            c.delta ? "{" + JsonString(channel).toJson() + ":" + c.delta + "}" : R"({"other::x":{}})";
        std::unique_ptr<JsonHash> delta = object(before);
        EXPECT_EQ(c.sent, M2::M2Cache::transformHADeltaUpdate(*delta, channel, *c.pairing));
        // A null after means the delta is expected unchanged.
        EXPECT_EQ(c.after ? names(c.after) : before, delta->toJson());
    }
}

} // namespace
