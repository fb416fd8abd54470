/*
 * Tests NodrikConfig: the current HIT and LSI that switch to the HA HIT once HA attributes are
 * parsed, what a copy keeps, which locators are chosen, how policies match, what resetPolicies
 * keeps, the JSON form and equality. json parses text into an owned node, and locators collects
 * getLocators into a vector. The expected LSIs follow the default prefix 1 with the HIT's last
 * three bytes.
 */
#include "hipcfg/NodrikConfig.h"

#include "common/JsonUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace {

// LSIs take the default prefix's first octet (1) and HIT bytes 13 to 15.
const char* const kHit = "2001:10::a0b:c0d";
const char* const kHitLsi = "1.11.12.13";
const char* const kHaHit = "2001:10::102:304";
const char* const kHaHitLsi = "1.2.3.4";

std::unique_ptr<JsonNode> json(const char* text)
{
    return std::unique_ptr<JsonNode>(JsonUtil::parse(text));
}

std::vector<std::string> locators(const NodrikConfig& record)
{
    std::vector<std::string> out;
    record.getLocators(out);
    return out;
}

TEST(NodrikConfigTest, CurrentIdentityFollowsTheHaHit)
{
    NodrikConfig record("BHI@1");
    // A record counts as complete once it has a HIT.
    EXPECT_FALSE(record.isComplete());
    record.setHit(kHit);
    EXPECT_TRUE(record.isComplete());
    EXPECT_EQ(kHit, record.getCurrentHit());
    EXPECT_EQ(kHitLsi, record.getCurrentLsi());

    auto ha = json(R"({"hit":"2001:10::102:304","pubkey":"PEM"})");
    // The HA HIT becomes current, while getLsi still returns the device's own LSI.
    EXPECT_TRUE(record.parseHaAttributes(ha.get()));
    EXPECT_EQ(kHaHit, record.getCurrentHit());
    EXPECT_EQ(kHaHitLsi, record.getCurrentLsi());
    EXPECT_EQ(kHitLsi, record.getLsi());
    EXPECT_EQ("PEM", record.getHaPubkey());

    auto noHit = json(R"({"hit":"","lsi":"1.9.9.9"})");
    // An empty hit or a null node is rejected, and the previous HA state is kept.
    EXPECT_FALSE(record.parseHaAttributes(noHit.get()));
    EXPECT_FALSE(record.parseHaAttributes(nullptr));
    EXPECT_EQ(kHit, record.getCurrentHit());
    EXPECT_TRUE(record.getFloatingIps().empty());
}

TEST(NodrikConfigTest, CopiesDeriveTheHaLsiAgain)
{
    NodrikConfig record("BHI@1");
    record.setHit(kHit);
    auto ha = json(R"({"hit":"2001:10::102:304","lsi":"1.200.0.1"})");
    record.parseHaAttributes(ha.get());
    record.setRelaysChanged(true);
    // The lsi given in the HA attributes is used as it is instead of being derived.
    EXPECT_EQ("1.200.0.1", record.getCurrentLsi());
    NodrikConfig copy(record);
    EXPECT_EQ(kHaHit, copy.getHaActiveHit());
    EXPECT_EQ(kHaHitLsi, copy.getCurrentLsi());
    EXPECT_FALSE(copy.relaysChanged());
    copy.setRelaysChanged(true);
    // The two records compare equal although their current LSIs differ.
    EXPECT_EQ(record, copy);
    // Setting the same HA HIT keeps the given LSI; a different one derives.
    record.setHaActiveHit(kHaHit);
    EXPECT_EQ("1.200.0.1", record.getHaLsi());
    record.setHaActiveHit(kHit);
    EXPECT_EQ(kHitLsi, record.getHaLsi());
}

TEST(NodrikConfigTest, LocatorsFromNatUnderlayOrFloatingAddresses)
{
    struct {
        const char* what;
        const char* ipNat;
        const char* ha;
        std::vector<std::string> expected;
    } cases[] = {
        {"IPv4 NAT address", "1.2.3.4", nullptr, {"1.2.3.4"}},
        {"IPv6 NAT address", "2001:db8::1", nullptr, {"2001:db8::1"}},
        {"NAT host name", "gw.example", nullptr, {"@gw.example"}},
        {"underlay", "", nullptr, {"192.0.2.1", "192.0.2.2"}},
        {"floating",
         "",
         R"({"hit":"2001:10::102:304","floating_ips":["198.51.100.1","198.51.100.2"]})",
         {"198.51.100.1", "198.51.100.2"}},
        {"single HA ip", "", R"({"hit":"2001:10::102:304","ip":"198.51.100.9"})", {"198.51.100.9"}},
        {"HA without addresses", "", R"({"hit":"2001:10::102:304"})", {""}},
        {"NAT wins over HA", "1.2.3.4", R"({"hit":"2001:10::102:304","ip":"198.51.100.9"})", {"1.2.3.4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NodrikConfig record("BHI@1");
        auto underlay = json(R"([{"ip":"192.0.2.1"},{"ip":""},{"other":1},{"ip":"192.0.2.2"}])");
        // The cases show the order: a NAT address wins, with a host name prefixed by @; then HA
        // floating addresses, then a single HA ip, then one empty locator when HA has no address;
        // underlay addresses count only without HA.
        record.setUnderlayIpsFromJson(*underlay->asArray());
        record.setIpNat(c.ipNat);
        if (c.ha) {
            auto ha = json(c.ha);
            record.parseHaAttributes(ha.get());
        }
        EXPECT_EQ(c.expected, locators(record));
    }
}

TEST(NodrikConfigTest, MatchesPoliciesByOverlayAddressAndSourceGroup)
{
    NodrikConfig record("BHI@1");
    OverlayPolicyItem allow("7", "10.1.0.0/24");
    allow.addDgSrc(1);
    allow.addDgDst(2);
    record.getOverlayPolicies().insert(allow);
    OverlayPolicyItem blocked("7", "10.9.0.0/16");
    blocked.addDgSrc(3);
    record.setBlockPolicies({blocked});
    SockAddr inside(std::string_view("10.1.0.9"));
    // The arguments are the overlay id, the address, the peer's source groups and whether only
    // block items are checked.
    EXPECT_TRUE(record.matchPolicy("7", inside, {1, 5}, false));
    EXPECT_FALSE(record.matchPolicy("7", inside, {2}, false)); // destination groups do not count
    EXPECT_FALSE(record.matchPolicy("8", inside, {1}, false));
    EXPECT_FALSE(record.matchPolicy("7", inside, {}, false));
    EXPECT_FALSE(record.matchPolicy("7", inside, {1}, true)); // only block items when blocking
    EXPECT_TRUE(record.matchPolicy("7", SockAddr(std::string_view("10.9.3.3")), {3}, true));
    EXPECT_FALSE(record.matchPolicy("7", SockAddr(std::string_view("fd00::1")), {1}, false));
}

TEST(NodrikConfigTest, ResetKeepsIdentityAndDropsPolicies)
{
    NodrikConfig record("BHI@1");
    record.setHit(kHit);
    record.setUnderlayIp("192.0.2.1");
    record.setIpNat("1.2.3.4");
    record.setEnabled(false);
    record.setUAuthEnabled(true);
    record.setUnderlayPolicies({{"7", "BHI@2"}});
    record.getOverlayPolicies().insert(OverlayPolicyItem("7", "10.1.0.0/24"));
    auto ha = json(R"({"hit":"2001:10::102:304","ip":"198.51.100.9"})");
    record.parseHaAttributes(ha.get());
    // Policies, the NAT address and the HA state are cleared and the record is enabled again; the
    // HIT, the underlay address and user authentication remain.
    record.resetPolicies();
    EXPECT_TRUE(record.isEnabled());
    EXPECT_TRUE(record.getOverlayPoliciesConst().empty());
    EXPECT_TRUE(record.getUnderlayPolicies().empty());
    EXPECT_EQ("", record.getIpNat());
    EXPECT_EQ(kHit, record.getCurrentHit());
    EXPECT_EQ(kHitLsi, record.getCurrentLsi());
    EXPECT_EQ(std::vector<std::string> {"192.0.2.1"}, locators(record));
    EXPECT_TRUE(record.isUAuthEnabled());
}

TEST(NodrikConfigTest, JsonForm)
{
    NodrikConfig record("BHI@1");
    record.setHit(kHit);
    record.setUnderlayIps({"192.0.2.1", "192.0.2.2"});
    record.setUnderlayPolicies({{"7", "BHI@2"}, {"8", "BHI@3"}});
    OverlayPolicyItem item("7", "10.1.0.0/24");
    item.addDgSrc(1);
    record.getOverlayPolicies().insert(item);
    record.setAllowedRelays({"BHI@r1", "BHI@r2"});
    auto attributes = json(R"({"name":"lab"})");
    // Policy names are looked up by overlay id in this map; id "8" has no entry and gets an empty
    // name.
    std::map<std::string, OverlayNetwork> overlays {{"7", OverlayNetwork("7", *attributes)}};
    std::ostringstream out;
    record.toJson(out, &overlays);
    EXPECT_EQ(
        R"({ "bhi_uid": "BHI@1", "hit": "2001:10::a0b:c0d", "ul_ip": "192.0.2.1 192.0.2.2", "ip_nat": "", )"
        R"("lsi": "1.11.12.13", "uauth_enabled": "0", "ul_policies": [ {"id": "7", "name": "lab", "bhi_uid": "BHI@2"},)"
        R"( {"id": "8", "name": "", "bhi_uid": "BHI@3"}], "ol_policies": [{"ovl_id":"7","zv_ip":"10.1.0.0/24",)"
        R"("dg_src":[1],"dg_dst":[]}], "allowed_relays": ["BHI@r1","BHI@r2"]})",
        out.str());
}

TEST(NodrikConfigTest, EqualityIgnoresUserAuthentication)
{
    NodrikConfig a("BHI@1");
    NodrikConfig b("BHI@1");
    b.setUAuthEnabled(true);
    EXPECT_EQ(a, b);
    // The peer id takes part in equality.
    b.setPeerId(4);
    EXPECT_NE(a, b);
}

} // namespace
