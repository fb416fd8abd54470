#include <gtest/gtest.h>

#include "device/DeviceUtils.h"
#include "support/LogCapture.h"

namespace {

TEST(DeviceUtilsAddress, PrefixToNetmaskCoversZeroToThirtyTwoOnly)
{
    struct Case {
        int length;
        const char* mask;
    };
    const Case cases[] = {
        {0, "0.0.0.0"},          {1, "128.0.0.0"}, {8, "255.0.0.0"}, {24, "255.255.255.0"}, {31, "255.255.255.254"},
        {32, "255.255.255.255"}, {33, ""},         {-1, ""},         {65536 + 24, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceUtils::prefixToNetmask(c.length), c.mask) << c.length;
}

TEST(DeviceUtilsAddress, NetmaskToPrefixCountsLeadingOnes)
{
    EXPECT_EQ(DeviceUtils::netmaskToPrefix("255.255.255.0"), 24);
    EXPECT_EQ(DeviceUtils::netmaskToPrefix("255.0.255.0"), 8);
    EXPECT_EQ(DeviceUtils::netmaskToPrefix("255.253.0.0"), 14);
    EXPECT_EQ(DeviceUtils::netmaskToPrefix("0.0.0.0"), 0);
    EXPECT_EQ(DeviceUtils::netmaskToPrefix("255.255.255.255"), 32);
    EXPECT_EQ(DeviceUtils::netmaskToPrefix("300.0.0.0"), -1);
    EXPECT_EQ(DeviceUtils::netmaskToPrefix("::1"), -1);
}

TEST(DeviceUtilsAddress, NetworkAndBroadcastAddresses)
{
    EXPECT_EQ(DeviceUtils::getBroadcastAddress("10.1.2.3", "255.255.0.0"), "10.1.255.255");
    EXPECT_EQ(DeviceUtils::getNetworkAddress("10.1.2.3", "255.255.0.0"), "10.1.0.0");
    EXPECT_EQ(DeviceUtils::getBroadcastAddress("10.1.2.3", "0.0.0.0"), "255.255.255.255");
    EXPECT_EQ(DeviceUtils::getNetworkAddress("10.1.2.3", "255.255.255.255"), "10.1.2.3");
    EXPECT_EQ(DeviceUtils::getBroadcastAddress("10.1.2.3", "bogus"), "");
    EXPECT_EQ(DeviceUtils::getNetworkAddress("10.1.2", "255.0.0.0"), "");
}

TEST(DeviceUtilsAddress, SplitCidrGivesAddressAndNetmask)
{
    std::string address, netmask;
    DeviceUtils::splitCidr("192.168.1.7/20", address, netmask);
    EXPECT_EQ(address, "192.168.1.7");
    EXPECT_EQ(netmask, "255.255.240.0");
    DeviceUtils::splitCidr("192.168.1.7", address, netmask);
    EXPECT_EQ(address, "192.168.1.7");
    EXPECT_EQ(netmask, "255.255.255.255");
    DeviceUtils::splitCidr("10.0.0.0/", address, netmask);
    EXPECT_EQ(netmask, "0.0.0.0");
}

TEST(DeviceUtilsAddress, LsiPrefixIsTheSlashEightNetwork)
{
    testsupport::LogCapture capture;
    EXPECT_EQ(DeviceUtils::getLSIPrefix("1.2.3.4"), "1.0.0.0");
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(DeviceUtils::getLSIPrefix("host"), "");
    EXPECT_EQ(capture.lines(),
              std::vector<std::string> {"ERROR DeviceUtils::getLSIPrefix(): invalid IP address: lsi=host"});
}

TEST(DeviceUtilsAddress, AddressMatchesItsNetwork)
{
    EXPECT_TRUE(DeviceUtils::addressMatches("10.1.2.3", "10.1.0.0/16"));
    EXPECT_FALSE(DeviceUtils::addressMatches("10.2.2.3", "10.1.0.0/16"));
    EXPECT_TRUE(DeviceUtils::addressMatches("192.168.0.1", "0.0.0.0/0"));
    EXPECT_TRUE(DeviceUtils::addressMatches("10.1.2.3", "10.1.2.3/32"));
    EXPECT_FALSE(DeviceUtils::addressMatches("10.1.2.4", "10.1.2.3/32"));
}

TEST(DeviceUtilsAddress, NetworkMatchesOnlyNarrowerTargets)
{
    EXPECT_TRUE(DeviceUtils::networkMatches("10.1.2.0/24", "10.1.0.0/16"));
    EXPECT_FALSE(DeviceUtils::networkMatches("10.1.0.0/16", "10.1.2.0/24"));
    EXPECT_TRUE(DeviceUtils::networkMatches("10.1.0.0/16", "10.1.0.0/16"));
    EXPECT_FALSE(DeviceUtils::networkMatches("10.2.2.0/24", "10.1.0.0/16"));
}

TEST(DeviceUtilsAddress, MalformedNetworksMatchNothingAndAreLogged)
{
    // A length that is not a whole number from 0 to 32 would otherwise read as
    // /0 and match every address.
    testsupport::LogCapture capture;
    EXPECT_FALSE(DeviceUtils::addressMatches("10.1.2.3", "10.0.0.0/abc"));
    EXPECT_FALSE(DeviceUtils::addressMatches("10.1.2.3", "10.0.0.0/33"));
    EXPECT_FALSE(DeviceUtils::addressMatches("10.1.2.3", "10.0.0.0"));
    EXPECT_FALSE(DeviceUtils::addressMatches("nohost", "10.0.0.0/8"));
    EXPECT_FALSE(DeviceUtils::networkMatches("10.1.2.0/2x", "10.0.0.0/8"));
    EXPECT_FALSE(DeviceUtils::networkMatches("10.1.2.0/24", "10.0.0.0/-8"));
    EXPECT_EQ(capture.lines(), (std::vector<std::string> {
                                   "ERROR DeviceUtils::addressMatches(): network_addr invalid: addr=10.0.0.0/abc",
                                   "ERROR DeviceUtils::addressMatches(): network_addr invalid: addr=10.0.0.0/33",
                                   "ERROR DeviceUtils::addressMatches(): network_addr invalid: addr=10.0.0.0",
                                   "ERROR DeviceUtils::addressMatches(): invalid IP address: addr=nohost",
                                   "ERROR DeviceUtils::networkMatches(): target_cidr invalid: cidr=10.1.2.0/2x",
                                   "ERROR DeviceUtils::networkMatches(): network_cidr invalid: cidr=10.0.0.0/-8",
                               }));
}

TEST(DeviceUtilsAddress, IsIpAddressAcceptsBothFamilies)
{
    EXPECT_TRUE(DeviceUtils::isIpAddress("::1"));
    EXPECT_TRUE(DeviceUtils::isIpAddress("192.168.0.1"));
    EXPECT_TRUE(DeviceUtils::isIpAddress("fe80::1:2"));
    EXPECT_FALSE(DeviceUtils::isIpAddress("example.com"));
    EXPECT_FALSE(DeviceUtils::isIpAddress(""));
}

} // namespace
