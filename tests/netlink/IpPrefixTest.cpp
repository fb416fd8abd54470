/*
 * Checks IpPrefix, an address with a prefix length. It can be built from text, from an address and
 * netmask, or from text and a length, and it yields texts, masking, containment, default-route
 * detection, ordering and a list of host addresses. fromString keeps the address bits as written
 * and records the length as parsed, even lengths the family cannot have. Those lengths are
 * rejected only later, by masking, netmask text and host listing.
 */
#include "netlink/IpPrefix.h"

#include <gtest/gtest.h>

#include <set>
#include <type_traits>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// IpPrefix must stay copyable as plain bytes.
static_assert(std::is_trivially_copyable_v<IpPrefix>);

namespace {

TEST(IpPrefixTest, FromStringKeepsAddressUnmasked)
{
    struct Case {
        const char* text;
        uint16_t family, length;
        const char* printed;
    } cases[] = {
        {"10.0.0.0", AF_INET, 32, "10.0.0.0/32"},
        {"2001:db8::", AF_INET6, 128, "2001:db8::/128"},
        {"10.1.2.3/24", AF_INET, 24, "10.1.2.3/24"},
        {"10.0.0.0/33", AF_INET, 33, "10.0.0.0/33"},
        {"10.0.0.0/abc", AF_INET, ADDR_UNKNOWN, "10.0.0.0/65534"},
    };
    // An unreadable length is stored as ADDR_UNKNOWN and printed as its number, 65534.
    for (const auto& c : cases) {
        IpPrefix p = IpPrefix::fromString(c.text);
        EXPECT_EQ(p.family(), c.family) << c.text;
        EXPECT_EQ(p.length(), c.length) << c.text;
        EXPECT_EQ(p.toString(), c.printed) << c.text;
    }
    CaptureStderr();
    // Only the part before the slash is parsed as the address, so the error names "host". The
    // failed prefix is unset and has an unknown length.
    IpPrefix bad = IpPrefix::fromString("host/24");
    EXPECT_EQ(GetCapturedStderr(), "Address conversion failed for host\n");
    EXPECT_FALSE(bad.isSet());
    EXPECT_EQ(bad.length(), ADDR_UNKNOWN);
}

TEST(IpPrefixTest, OtherConstructors)
{
    EXPECT_EQ(IpPrefix("10.1.2.3", "255.255.0.0"), IpPrefix(IpAddr::fromString("10.1.2.3"), 16));
    EXPECT_EQ(IpPrefix::fromTextAndLength("2001:db8::1", 32).toString(), "2001:db8::1/32");
    EXPECT_EQ(IpPrefix::upperHalfV4, IpPrefix::fromString("128.0.0.0/1"));
    EXPECT_EQ(IpPrefix::anyV6, IpPrefix::fromString("::/0"));
    // An IpPrefix binds to a const IpAddr reference, which gives the unmasked address.
    const IpAddr& asAddr = IpPrefix::fromString("10.1.2.3/8");
    EXPECT_EQ(asAddr.toString(), "10.1.2.3");
}

TEST(IpPrefixTest, DerivedTexts)
{
    IpPrefix p = IpPrefix::fromString("10.1.2.3/20");
    EXPECT_EQ(p.networkToString(), "10.1.0.0/20");
    EXPECT_EQ(p.network().toString(), "10.1.0.0");
    EXPECT_EQ(p.netmaskString(), "255.255.240.0");
    EXPECT_EQ(p.hostBits(), 12);
    EXPECT_EQ(IpPrefix::fromString("2001:db8::/64").netmaskString(), "ffff:ffff:ffff:ffff::");
    CaptureStderr();
    // A /33 IPv4 prefix has no valid netmask, so the text is "invalid"; the error line is captured
    // and discarded.
    EXPECT_EQ(IpPrefix::fromString("10.0.0.0/33").netmaskString(), "invalid");
    GetCapturedStderr();
}

TEST(IpPrefixTest, MaskingOversizedPrefixReportsAndChangesNothing)
{
    IpPrefix p = IpPrefix::fromString("10.0.0.7/33");
    CaptureStderr();
    p.applyPrefixLength();
    EXPECT_EQ(GetCapturedStderr(), "illegal netmask size for addr_fam = AF_INET, size = 33\n"
                                   "applyNetmask - address family mismatch: addr = 10.0.0.7, netmask = invalid\n");
    EXPECT_EQ(p.toString(), "10.0.0.7/33");
    p = IpPrefix::fromString("10.0.0.7/24");
    p.applyPrefixLength();
    EXPECT_EQ(p.toString(), "10.0.0.0/24");
}

TEST(IpPrefixTest, Containment)
{
    IpPrefix net = IpPrefix::fromString("10.1.0.0/16");
    EXPECT_TRUE(net.contains(IpAddr::fromString("10.1.255.3")));
    EXPECT_FALSE(net.contains(IpAddr::fromString("10.2.0.1")));
    // A v4-mapped IPv6 address is not inside an IPv4 prefix, because the families differ.
    EXPECT_FALSE(net.contains(IpAddr::fromString("::ffff:10.1.0.1")));
    EXPECT_TRUE(IpPrefix::fromString("10.1.2.3/0").contains(IpAddr::fromString("192.0.2.1")));
    // With /33 the deciding bit is the top bit of the third group: 0x7fff has it clear and
    // matches, while 0x8000 has it set and does not.
    EXPECT_TRUE(IpPrefix::fromString("2001:db8::/33").contains(IpAddr::fromString("2001:db8:7fff::1")));
    EXPECT_FALSE(IpPrefix::fromString("2001:db8::/33").contains(IpAddr::fromString("2001:db8:8000::1")));

    EXPECT_TRUE(net.containsPrefix(IpPrefix::fromString("10.1.2.0/24")));
    EXPECT_TRUE(net.containsPrefix(net));
    EXPECT_FALSE(net.containsPrefix(IpPrefix::fromString("10.0.0.0/8")));
}

TEST(IpPrefixTest, DefaultRoutes)
{
    const std::pair<const char*, bool> cases[] = {
        {"0.0.0.0/0", true}, {"0.0.0.0/1", true},    {"128.0.0.0/1", true},
        {"::/0", true},      {"128.0.0.0/2", false}, {"10.0.0.0/0", false},
    };
    for (const auto& [text, isDefault] : cases)
        EXPECT_EQ(IpPrefix::fromString(text).isDefaultRoute(), isDefault) << text;
    EXPECT_FALSE(IpPrefix().isDefaultRoute());
}

TEST(IpPrefixTest, OrdersShorterPrefixesFirst)
{
    // Length is compared first and then the address, so both /8 prefixes come before the /24, and
    // the repeated /24 is kept once.
    std::set<IpPrefix> s {IpPrefix::fromString("10.0.0.0/24"), IpPrefix::fromString("11.0.0.0/8"),
                          IpPrefix::fromString("10.0.0.0/8"), IpPrefix::fromString("10.0.0.0/24")};
    std::vector<std::string> order;
    for (const auto& p : s)
        order.push_back(p.toString());
    EXPECT_EQ(order, (std::vector<std::string> {"10.0.0.0/8", "11.0.0.0/8", "10.0.0.0/24"}));
}

TEST(IpPrefixTest, HostAddressesOfSmallNetworks)
{
    std::vector<IpAddr> hosts;
    ASSERT_TRUE(IpPrefix::fromString("10.1.2.77/24").hostAddresses(hosts));
    ASSERT_EQ(hosts.size(), 254u);
    EXPECT_EQ(hosts.front().toString(), "10.1.2.1");
    EXPECT_EQ(hosts.back().toString(), "10.1.2.254");

    hosts.clear();
    // A /30 has four addresses, of which .5 and .6 are hosts.
    ASSERT_TRUE(IpPrefix::fromString("192.0.2.4/30").hostAddresses(hosts));
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[1].toString(), "192.0.2.6");

    hosts.clear();
    // For IPv6 too, a /126 lists its two middle addresses, starting at ::1.
    ASSERT_TRUE(IpPrefix::fromString("2001:db8::/126").hostAddresses(hosts));
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].toString(), "2001:db8::1");

    for (const char* text : {"10.0.0.0/31", "10.0.0.0/32"}) {
        // /31 and /32 succeed but add no address, so only the element placed here remains.
        hosts.assign(1, IpAddr::anyV4);
        EXPECT_TRUE(IpPrefix::fromString(text).hostAddresses(hosts)) << text;
        EXPECT_EQ(hosts.size(), 1u) << text;
    }
    // Too large a network, and lengths the family cannot have, are refused.
    for (const char* text : {"10.0.0.0/23", "10.0.0.0/40", "2001:db8::/119"}) {
        // /23 and /119 each span 512 addresses and /40 exceeds IPv4, so each returns false and
        // leaves the vector unchanged.
        hosts.assign(1, IpAddr::anyV4);
        EXPECT_FALSE(IpPrefix::fromString(text).hostAddresses(hosts)) << text;
        EXPECT_EQ(hosts.size(), 1u) << text;
    }
}

} // namespace
