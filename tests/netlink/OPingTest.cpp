/*
 * Checks OPing without sending any packet. addHost keeps only numeric addresses of the family
 * given to the constructor, and it rejects other text and duplicates with a message in getError.
 * An OPing with no hosts or with an unsupported family sends nothing.
 */
#include "netlink/OPing.h"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(OPingTest, AddHostTakesOnlyNumericAddressesOfItsFamily)
{
    struct Case {
        int family;
        const char* host;
        bool added;
        const char* error;
    };
    // An IPv6 address with a scope suffix such as %lo is accepted. Names, IPv4 text given to an
    // IPv6 OPing and out-of-range octets are refused, each with an error that quotes the input.
    const Case cases[] = {
        {AF_INET, "10.0.0.1", true, ""},
        {AF_INET, "not-an-address", false, "not an IPv4 address: not-an-address"},
        {AF_INET, "10.0.0.256", false, "not an IPv4 address: 10.0.0.256"},
        {AF_INET, "", false, "not an IPv4 address: "},
        {AF_INET, "fd00::1", false, "not an IPv4 address: fd00::1"},
        {AF_INET6, "fd00::1", true, ""},
        {AF_INET6, "fe80::1%lo", true, ""},
        {AF_INET6, "10.0.0.1", false, "not an IPv6 address: 10.0.0.1"},
        {AF_INET6, "localhost", false, "not an IPv6 address: localhost"},
    };
    for (const Case& c : cases) {
        OPing ping(c.family);
        EXPECT_TRUE(ping.isValid());
        EXPECT_EQ(ping.addHost(c.host), c.added) << c.host;
        EXPECT_EQ(ping.hostCount(), c.added ? 1 : 0) << c.host;
        EXPECT_EQ(ping.getError(), c.error) << c.host;
    }

    OPing ping(AF_INET);
    ASSERT_TRUE(ping.addHost("10.0.0.1"));
    EXPECT_FALSE(ping.addHost("10.0.0.1"));
    EXPECT_EQ(ping.getError(), "host already added: 10.0.0.1");
    EXPECT_EQ(ping.hostCount(), 1);
}

TEST(OPingTest, WithoutHostsOrFamilyNothingIsSent)
{
    OPing empty(AF_INET);
    EXPECT_EQ(empty.run(), 0);
    EXPECT_EQ(empty.socketKind(), "");

    OPing other(AF_UNIX);
    EXPECT_FALSE(other.isValid());
    EXPECT_FALSE(other.addHost("10.0.0.1"));
    EXPECT_EQ(other.run(), 0);
    EXPECT_EQ(other.getError(), "unsupported address family 1");
    std::map<std::string, int> results {{"kept", 5}};
    // For an invalid OPing, getResults leaves the map as it was, including the entries already in
    // it.
    other.getResults(results, true);
    EXPECT_EQ(results, (std::map<std::string, int> {{"kept", 5}}));
}

} // namespace
