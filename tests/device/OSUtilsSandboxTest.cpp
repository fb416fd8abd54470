// Interface addresses, routes and records against the kernel, inside the test
// sandbox's private network namespace.
#include <net/if.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "device/DeviceDirectory.h"
#include "device/NetInterface.h"
#include "device/OSUtils.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

// Runs the ip program with the given arguments and returns its standard output. A nonzero or
// abnormal exit is recorded as a non-fatal failure carrying stderr, so the caller still gets
// whatever output there was and the test goes on.
std::string ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = testsupport::runProgram(argv);
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << "ip failed: " << result.err;
    return result.out;
}

bool hasText(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A veth pair eth1 / eth1p, removed again also when a test fails.
class OSUtilsKernelTest : public devicetest::DeviceDirectoryTest {
protected:
    // The base fixture is set up first. Both ends of the pair are brought up so that routes and
    // addresses on eth1 are accepted and listed as in use.
    void SetUp() override
    {
        DeviceDirectoryTest::SetUp();
        ip({"link", "add", "eth1", "type", "veth", "peer", "name", "eth1p"});
        ip({"link", "set", "eth1", "up"});
        ip({"link", "set", "eth1p", "up"});
    }
    void TearDown() override
    {
        // Deleting eth1 also removes its veth peer eth1p. The index check lets TearDown run when
        // SetUp failed before the link existed, so a missing link adds no second failure.
        if (if_nametoindex("eth1") != 0)
            ip({"link", "del", "eth1"});
        DeviceDirectoryTest::TearDown();
    }

    // Record holding only the interface name, which is all the address and route calls below are
    // given.
    const NetInterface eth1 {"eth1"};
};

TEST_F(OSUtilsKernelTest, AddressesAreAddedAndRemovedWithoutAShell)
{
    ASSERT_TRUE(addInterfaceAddress(eth1, "10.0.0.5", "255.255.255.0"));
    EXPECT_TRUE(hasText(ip({"-br", "addr", "show", "dev", "eth1"}), "10.0.0.5/24"));

    testsupport::TempDir scratch;
    std::string marker = scratch.file("x");
    // The shell text, the non-contiguous mask and the name with a space must each be refused. The
    // marker file must not exist afterwards, which shows no shell ever ran the text.
    EXPECT_FALSE(addInterfaceAddress(eth1, "10.0.0.6; touch " + marker, "255.255.255.0"));
    EXPECT_FALSE(addInterfaceAddress(eth1, "10.0.0.6", "255.0.255.0"));
    EXPECT_FALSE(addInterfaceAddress(NetInterface("eth1 up"), "10.0.0.6", "255.255.255.0"));
    EXPECT_FALSE(FileUtils::fileExists(marker));

    std::vector<IpPrefix> addresses;
    // Exactly one IPv4 prefix is read back, so none of the refused calls left a second address
    // behind.
    readInterfaceAddrs("eth1", addresses, AF_INET);
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].toString(), "10.0.0.5/24");

    ASSERT_TRUE(deleteInterfaceAddress(eth1, "10.0.0.5", "255.255.255.0"));
    EXPECT_FALSE(hasText(ip({"-br", "addr", "show", "dev", "eth1"}), "10.0.0.5"));
}

TEST_F(OSUtilsKernelTest, RoutesIntoTheLsiNetworkAreLeftAlone)
{
    ip({"addr", "add", "10.0.0.1/24", "dev", "eth1"});
    ip({"route", "add", "1.0.0.0/8", "dev", "eth1"});
    ip({"route", "add", "1.2.3.0/24", "dev", "eth1"});
    const std::string before = ip({"route", "show"});

    EXPECT_FALSE(addInterfaceRoute(eth1, Route("1.2.3.0", "", "", 0, "")));
    EXPECT_FALSE(addInterfaceRoute(eth1, Route("0.0.0.0/0", "10.0.0.9", "", 0, "")));
    deleteInterfaceRoute(eth1, Route("1.0.0.0/8", "", "", 0, ""));
    EXPECT_EQ(ip({"route", "show"}), before);

    // Deleting another route inside the LSI network is not skipped.
    deleteInterfaceRoute(eth1, Route("1.2.3.0/24", "", "", 0, ""));
    EXPECT_FALSE(hasText(ip({"route", "show"}), "1.2.3.0/24"));

    ASSERT_TRUE(addInterfaceRoute(eth1, Route("10.9.0.0/16", "10.0.0.9", "", 0, "")));
    // The route must carry protocol number 139 as shown by ip.
    EXPECT_TRUE(hasText(ip({"route", "show", "10.9.0.0/16"}), "via 10.0.0.9 dev eth1 proto 139"));
    // Adding the identical route a second time returns false.
    EXPECT_FALSE(addRouteOnDevice("eth1", Route("10.9.0.0/16", "10.0.0.9", "", 0, "")));

    RouteMap routes;
    readInterfaceRoutes("eth1", routes, AF_INET, "", 0);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes.begin()->first, "10.9.0.0/16");
    EXPECT_EQ(routes.begin()->second.getNextHop(), "10.0.0.9");

    IpAddr gateway;
    // No default route exists yet, so this returns false. addRouteOnDevice accepts the default
    // route that addInterfaceRoute refused above.
    EXPECT_FALSE(getDefaultGateway("eth1", AF_INET, gateway));
    ASSERT_TRUE(addRouteOnDevice("eth1", Route("0.0.0.0/0", "10.0.0.254", "", 0, "")));
    ASSERT_TRUE(getDefaultGateway("eth1", AF_INET, gateway));
    EXPECT_EQ(gateway.toString(), "10.0.0.254");
}

TEST_F(OSUtilsKernelTest, InterfaceRecordsFromTheAddressList)
{
    ip({"addr", "add", "10.0.0.1/24", "dev", "eth1"});
    // The second address on the same /24 becomes a secondary address of eth1.
    ip({"addr", "add", "10.0.0.2/24", "dev", "eth1"});

    std::vector<NetInterface> all;
    // With false, each interface gives one record. The test shows that eth1's record carries the
    // later address 10.0.0.2.
    DeviceUtils::getInterfaces(all, false);
    std::vector<NetInterface> perInterface;
    std::copy_if(all.begin(), all.end(), std::back_inserter(perInterface),
                 [](const NetInterface& i) { return i.name == "eth1"; });
    ASSERT_EQ(perInterface.size(), 1u);
    EXPECT_EQ(perInterface[0].ip, "10.0.0.2");
    // getNetmask is compared against htonl, so it is in network byte order.
    EXPECT_EQ(perInterface[0].getNetmask(), htonl(0xFFFFFF00));
    EXPECT_EQ(perInterface[0].ifindex, if_nametoindex("eth1"));
    // Seventeen characters is six two-digit hex bytes joined by five colons.
    EXPECT_EQ(perInterface[0].mac.size(), 17u);
    auto loopback = std::find_if(all.begin(), all.end(), [](const NetInterface& i) { return i.name == "lo"; });
    ASSERT_NE(loopback, all.end());
    EXPECT_EQ(loopback->mac, "00:00:00:00:00:00");

    std::vector<NetInterface> ipv4;
    // With true, each IPv4 address gives its own record, in the order the addresses were added.
    DeviceUtils::getInterfaces(ipv4, true);
    std::vector<std::string> eth1Addresses;
    for (const NetInterface& record : ipv4) {
        if (record.name == "eth1")
            eth1Addresses.push_back(record.ip);
    }
    EXPECT_EQ(eth1Addresses, (std::vector<std::string> {"10.0.0.1", "10.0.0.2"}));

    AddressPairList pairs;
    ASSERT_TRUE(getIPv4Addrs(eth1, pairs));
    // Masks come back in dotted form, one pair per address.
    EXPECT_EQ(pairs, (AddressPairList {{"10.0.0.1", "255.255.255.0"}, {"10.0.0.2", "255.255.255.0"}}));
    pairs.clear();
    // An interface that does not exist still succeeds, with an empty list.
    ASSERT_TRUE(getIPv4Addrs(NetInterface("eth9"), pairs));
    EXPECT_TRUE(pairs.empty());
}

} // namespace
