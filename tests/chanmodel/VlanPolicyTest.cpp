/*
 * Tests how VlanPolicy reads VLAN settings into a tagged mode and a tag list, how it admits frames
 * by tag, and how it compares, prints and writes JSON. It also tests how OverlayNetwork builds
 * itself from attribute JSON with an embedded vlan_policy. policyFrom parses a JSON text and
 * applies it through setFrom, so each case states its result as a mode number and a printed text.
 */
#include "chanmodel/OverlayNetwork.h"
#include "chanmodel/VlanPolicy.h"

#include "common/JsonUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace {

// The result pointer is optional; without it, the value returned by setFrom is discarded.
VlanPolicy policyFrom(const std::string& id, const std::string& json, bool* result = nullptr)
{
    std::unique_ptr<JsonNode> object(JsonUtil::parse(json));
    VlanPolicy policy;
    bool ok = policy.setFrom(id, *object);
    if (result)
        *result = ok;
    return policy;
}

TEST(VlanPolicyTest, ReadsTagListsAndModes)
{
    // Tags are read with a base prefix, so 0x14 gives 20 and 010 gives octal 8. An empty field
    // between or before commas adds tag 0, while a trailing comma adds nothing. A list holding
    // only 5000 gives mode 1 with nothing listed, whereas 4095,-1 keeps mode 2 with an empty list.
    // Without allow_tagged the mode is 0 and no tags are printed.
    struct {
        const char* json;
        int mode;
        const char* text;
    } cases[] = {
        {R"({"allow_tagged":true,"allowed_tags":"10,0x14, 30"})", 2,
         "{ ovl_id: 7, allow_tagged: true, allow_untagged: false, allowed_tags: 10,20,30}"},
        {R"({"allow_tagged":true,"allowed_tags":"5000"})", 1,
         "{ ovl_id: 7, allow_tagged: true, allow_untagged: false, allowed_tags: }"},
        {R"({"allow_tagged":true,"allowed_tags":"5,,7"})", 2,
         "{ ovl_id: 7, allow_tagged: true, allow_untagged: false, allowed_tags: 0,5,7}"},
        {R"({"allow_tagged":true,"allowed_tags":",5"})", 2,
         "{ ovl_id: 7, allow_tagged: true, allow_untagged: false, allowed_tags: 0,5}"},
        {R"({"allow_tagged":true,"allowed_tags":"5,010,"})", 2,
         "{ ovl_id: 7, allow_tagged: true, allow_untagged: false, allowed_tags: 5,8}"},
        {R"({"allow_tagged":true,"allowed_tags":"4095,-1"})", 2,
         "{ ovl_id: 7, allow_tagged: true, allow_untagged: false, allowed_tags: }"},
        {R"({"allow_tagged":false,"allow_untagged":true,"allowed_tags":"10"})", 0,
         "{ ovl_id: 7, allow_tagged: false, allow_untagged: true}"},
        {R"({})", 0, "{ ovl_id: 7, allow_tagged: false, allow_untagged: false}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        bool ok = false;
        VlanPolicy policy = policyFrom("7", c.json, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(c.mode, policy.getTaggedMode());
        EXPECT_EQ(c.text, policy.toString());
    }
    // A lone 4095 gives a policy that reports 4095 as allowed.
    VlanPolicy policy = policyFrom("7", R"({"allow_tagged":true,"allowed_tags":"4095"})");
    EXPECT_TRUE(policy.isTagAllowed(4095));
}

TEST(VlanPolicyTest, AdmitsFramesByTag)
{
    VlanPolicy listed = policyFrom("7", R"({"allow_tagged":true,"allowed_tags":"100"})");
    // The tag's upper bits are ignored, so 0x2064 matches listed tag 100. A missing tag stands for
    // an untagged frame and is refused here because untagged frames are not allowed.
    EXPECT_TRUE(listed.allows(uint16_t(0x2064))); // priority bits set, VLAN 100
    EXPECT_FALSE(listed.allows(uint16_t(101)));
    EXPECT_FALSE(listed.allows(std::nullopt));

    // Listed tags are admitted even when tagged frames are not allowed.
    VlanPolicy untaggedOnly = policyFrom("7", R"({"allow_tagged":false,"allow_untagged":true,"allowed_tags":"10"})");
    EXPECT_TRUE(untaggedOnly.allows(uint16_t(10)));
    EXPECT_FALSE(untaggedOnly.allows(uint16_t(11)));
    EXPECT_TRUE(untaggedOnly.allows(std::nullopt));

    // Mode 1 admits a tag that appears in no list.
    VlanPolicy all = policyFrom("7", R"({"allow_tagged":true,"allowed_tags":"5000"})");
    EXPECT_TRUE(all.allows(uint16_t(4000)));

    // A policy built from an id alone admits untagged frames and rejects tagged ones.
    VlanPolicy defaults("7");
    EXPECT_TRUE(defaults.allows(std::nullopt));
    EXPECT_FALSE(defaults.allows(uint16_t(1)));
}

TEST(VlanPolicyTest, AnEmptyOverlayIdChangesNothing)
{
    // With an empty overlay id, setFrom returns false and leaves every field as it was. Equality
    // also takes the overlay id into account.
    VlanPolicy policy = policyFrom("7", R"({"allow_tagged":true,"allowed_tags":"10"})");
    VlanPolicy before = policy;
    std::unique_ptr<JsonNode> object(JsonUtil::parse(R"({"allow_tagged":false})"));
    EXPECT_FALSE(policy.setFrom("", *object));
    EXPECT_EQ(before, policy);
    EXPECT_NE(VlanPolicy("8"), VlanPolicy("7"));
}

TEST(VlanPolicyTest, JsonFormListsTagsWhateverTheMode)
{
    std::ostringstream out;
    // toJson writes allowed_tags as given even though allow_tagged is false, although toString
    // leaves the tags out in that mode.
    policyFrom("7", R"({"allow_untagged":true,"allowed_tags":"10,20"})").toJson(out);
    EXPECT_EQ(R"({"ovl_id":"7","config":{"allow_tagged":false,"allow_untagged":true,"allowed_tags":"10,20"}})",
              out.str());
}

TEST(OverlayNetworkTest, BuildsFromAttributes)
{
    // Member uids are compared ignoring case, so the two spellings of BHI@ab#1 count once, and the
    // non-string 5 is not counted, which leaves two members.
    std::unique_ptr<JsonNode> attributes(JsonUtil::parse(R"({"enabled":true,"name":"lab",
        "members":["BHI@ab#1","bhi@AB#1","BHI@cd#2",5],"vlan_policy":{"allow_tagged":true,"allowed_tags":"10"}})"));
    OverlayNetwork network("7", *attributes);
    EXPECT_TRUE(network.isEnabled());
    EXPECT_EQ("lab", network.getName());
    EXPECT_EQ(2u, network.getMembers().size());
    EXPECT_TRUE(network.isMember("bhi@ab#1"));
    EXPECT_FALSE(network.isMember("BHI@ef#3"));
    EXPECT_EQ(2, network.getVlanPolicy().getTaggedMode());
    // The embedded vlan_policy takes the network's id 7.
    EXPECT_EQ("7", network.getVlanPolicy().getOvlId());

    // Empty attributes give a disabled network with no members and a policy equal to a
    // default-constructed VlanPolicy.
    std::unique_ptr<JsonNode> empty(JsonUtil::parse("{}"));
    OverlayNetwork bare("7", *empty);
    EXPECT_FALSE(bare.isEnabled());
    EXPECT_TRUE(bare.getMembers().empty());
    EXPECT_EQ(VlanPolicy(), bare.getVlanPolicy());

    // Equality sees a change of case that membership ignores.
    OverlayNetwork renamed = network;
    EXPECT_EQ(network, renamed);
    renamed.setMembers({"bhi@AB#1", "BHI@cd#2"});
    EXPECT_NE(network, renamed);
    EXPECT_TRUE(renamed.isMember("BHI@ab#1"));
}

} // namespace
