/*
 * Checks Route: how the target text yields family, target and netmask, and how the route reads and
 * writes its text and JSON forms. It also checks how comparison, containment and matching treat
 * the fields. Routes are built from target, next hop, source, a number passed as 0 or AF_INET, and
 * a table name. The protocol is set separately and stays out of equality, matching and JSON
 * output.
 */
#include "netlink/Route.h"

#include "common/JsonNode.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

TEST(RouteTest, DerivesTargetAndNetmaskFromTargetText)
{
    // A bare address becomes a host route (/32). A length that does not parse leaves the netmask
    // "invalid" and prints as /65534. Text that is no address gives ADDR_UNKNOWN with an empty
    // netmask.
    struct Case {
        const char* text;
        int family;
        const char* target;
        const char* netmask;
        const char* printed;
    } cases[] = {
        {"10.1.0.0/16", AF_INET, "10.1.0.0", "255.255.0.0", "10.1.0.0/16"},
        {"10.1.0.0", AF_INET, "10.1.0.0", "255.255.255.255", "10.1.0.0/32"},
        {"2001:db8::/48", AF_INET6, "2001:db8::", "ffff:ffff:ffff::", "2001:db8::/48"},
        {"::/0", AF_INET6, "::", "::", "::/0"},
        {"10.0.0.0/x", AF_INET, "10.0.0.0", "invalid", "10.0.0.0/65534"},
        {"gateway", ADDR_UNKNOWN, "gateway", "", "gateway/65534"},
    };
    for (const auto& c : cases) {
        Route r(c.text, "", "", 0, "");
        EXPECT_EQ(r.getFamily(), c.family) << c.text;
        EXPECT_EQ(r.getTarget(), c.target) << c.text;
        EXPECT_EQ(r.getNetmask(), c.netmask) << c.text;
        EXPECT_EQ(r.toString(), c.printed) << c.text;
    }
}

TEST(RouteTest, OversizedLengthGivesInvalidNetmask)
{
    // The oversized length is reported on stderr, which is captured here so the exact message can
    // be checked.
    CaptureStderr();
    Route r("10.0.0.0/40", "", "", 0, "");
    EXPECT_EQ(GetCapturedStderr(), "illegal netmask size for addr_fam = AF_INET, size = 40\n");
    EXPECT_EQ(r.getNetmask(), "invalid");
    EXPECT_EQ(r.toString(), "10.0.0.0/65534");
    // stderr is captured again only to keep whatever this call prints out of the test output; a
    // route with an invalid netmask contains nothing.
    CaptureStderr();
    EXPECT_FALSE(r.containsAddressText("10.0.0.1"));
    GetCapturedStderr();
}

TEST(RouteTest, TextFormNamesOnlyTheHipProtocol)
{
    Route r("0.0.0.0/0", "192.168.1.1", "", 0, "");
    r.setProto(Route::PROTO_HIP);
    EXPECT_EQ(r.toString(), "0.0.0.0/0 via 192.168.1.1 proto hip");
    // Only PROTO_HIP prints a proto clause. 138 prints none, while 139 read from JSON below prints
    // as hip.
    r.setProto(138);
    EXPECT_EQ(r.toString(), "0.0.0.0/0 via 192.168.1.1");
    Route full("10.1.0.0/16", "10.0.0.1", "10.0.0.2", AF_INET, "vpn");
    std::ostringstream out;
    out << full;
    EXPECT_EQ(out.str(), "10.1.0.0/16 via 10.0.0.1 src 10.0.0.2 table vpn");
}

TEST(RouteTest, JsonFormsLeaveOutProtocolFamilyAndEmptyTexts)
{
    Route r("10.1.0.0/16", "10.0.0.1", "", 0, "");
    r.setProto(Route::PROTO_HIP);
    std::unique_ptr<JsonHash> json(r.toJson());
    // The hash from toJson prints next_hop before target, while toJsonText keeps the order target,
    // next_hop, src, rt_table. Neither includes the protocol or empty texts, and toJsonText
    // escapes the quote in the table name.
    EXPECT_EQ(json->toJson(), R"({"next_hop":"10.0.0.1","target":"10.1.0.0/16"})");
    EXPECT_EQ(r.toJsonText(), R"({"target":"10.1.0.0/16","next_hop":"10.0.0.1"})");

    Route all("10.1.0.0/16", "10.0.0.1", "10.0.0.2", 0, "t\"1");
    EXPECT_EQ(all.toJsonText(), R"({"target":"10.1.0.0/16","next_hop":"10.0.0.1","src":"10.0.0.2","rt_table":"t\"1"})");
}

TEST(RouteTest, FromJsonReadsMembersAndProtocolWhenPresent)
{
    JsonHash json;
    json.setString("target", "2001:db8::/64");
    json.setString("next_hop", "fe80::1");
    json.setString("rt_table", "100");
    json.setInt("proto", 139);
    Route r(json);
    EXPECT_EQ(r.getFamily(), AF_INET6);
    EXPECT_EQ(r.getNetmask(), "ffff:ffff:ffff:ffff::");
    EXPECT_EQ(r.getProto(), 139);
    EXPECT_EQ(r.toString(), "2001:db8::/64 via fe80::1 table 100 proto hip");

    JsonHash noProto;
    noProto.setString("target", "10.0.0.0");
    // Without a proto key the protocol stays 0, and a bare target still becomes a host mask.
    EXPECT_EQ(Route::fromJson(&noProto).getProto(), 0);
    EXPECT_EQ(Route::fromJson(&noProto).getNetmask(), "255.255.255.255");

    Route empty = Route::fromJson(nullptr);
    EXPECT_EQ(empty.getFamily(), 0);
    EXPECT_EQ(empty, Route());

    // Round trip through the JSON form.
    Route back(*std::unique_ptr<JsonHash>(r.toJson()));
    EXPECT_EQ(back, r);
}

TEST(RouteTest, ComparisonsIgnoreProtocol)
{
    Route a("10.1.0.0/16", "10.0.0.1", "", 0, "");
    Route b = a;
    b.setProto(139);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, Route("10.1.0.0/24", "10.0.0.1", "", 0, ""));
    // Three routes go in and two entries remain, so the ordering std::set uses holds two of them
    // as equivalent.
    std::set<Route> routes {a, Route("10.1.0.0/24", "10.0.0.9", "", 0, ""), Route("10.2.0.0/16", "", "", 0, "")};
    EXPECT_EQ(routes.size(), 2u);
}

TEST(RouteTest, ContainsPrefixesInsideItsNetwork)
{
    Route r("10.1.0.0/16", "", "", 0, "");
    // A bare address counts as a single host, and a prefix is inside only if it is no wider than
    // the route's network. An IPv6 prefix never lies in an IPv4 route.
    const std::pair<const char*, bool> cases[] = {
        {"10.1.2.0/24", true}, {"10.1.0.0/16", true},  {"10.1.255.255", true},
        {"10.0.0.0/8", false}, {"10.2.0.0/24", false}, {"2001:db8::/64", false},
    };
    for (const auto& [text, inside] : cases)
        EXPECT_EQ(r.containsAddressText(text), inside) << text;
}

TEST(RouteTest, MatchesSameWayIgnoringProtocol)
{
    Route installed("10.1.0.0/16", "10.0.0.1", "", 0, "");
    installed.setProto(139);
    // matches needs the same next hop and table, and a target equal to or inside the installed
    // network; the protocol is not compared.
    EXPECT_TRUE(installed.matches(Route("10.1.0.0/16", "10.0.0.1", "", 0, "")));
    EXPECT_TRUE(installed.matches(Route("10.1.4.0/24", "10.0.0.1", "", 0, "")));
    EXPECT_FALSE(installed.matches(Route("10.1.0.0/16", "10.0.0.2", "", 0, "")));
    EXPECT_FALSE(installed.matches(Route("10.1.0.0/16", "10.0.0.1", "", 0, "vpn")));
    EXPECT_FALSE(installed.matches(Route("10.0.0.0/8", "10.0.0.1", "", 0, "")));
}

TEST(RouteTest, InitWithNetmaskKeepsTextsAndLinkLocalCheck)
{
    Route r;
    // The netmask text is turned into the prefix length, giving fe80::/64.
    r.initWithNetmask("fe80::", "ffff:ffff:ffff:ffff::", "", "", 0, "");
    EXPECT_EQ(r.getFamily(), AF_INET6);
    EXPECT_EQ(r.prefixText(), "fe80::/64");
    EXPECT_TRUE(r.isIpv6LinkLocal());
    // Link-local means inside fe80::/10, so febf:: counts and fec0:: does not.
    EXPECT_TRUE(Route("febf::/16", "", "", 0, "").isIpv6LinkLocal());
    EXPECT_FALSE(Route("fec0::/64", "", "", 0, "").isIpv6LinkLocal());
    EXPECT_FALSE(Route("10.0.0.0/8", "", "", 0, "").isIpv6LinkLocal());
}

} // namespace
