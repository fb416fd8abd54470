// The Netlink facade against the kernel, in the test sandbox's private network
// and mount namespaces, with a routing-table names file of its own.

#include "netlink/Netlink.h"
#include "netlink/RtnlTestSupport.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <linux/neighbour.h>
#include <sys/mount.h>

namespace {

using namespace rtnltest;
using testsupport::LogCapture;

// Each test gets a fresh Netlink object on top of the kernel-test fixture.
class NetlinkTest : public RtnlKernelTest {
protected:
    static void SetUpTestSuite()
    {
        // The sandbox's mount namespace is private: this hides the host's
        // folder from this test program only.
        ASSERT_EQ(mount("rt", "/etc/iproute2", "tmpfs", 0, nullptr), 0);
        // The names file maps "custom" to table 100, which the tests below use by name.
        std::ofstream("/etc/iproute2/rt_tables") << "#\n255\tlocal\n254\tmain\n253\tdefault\n0\tunspec\n100\tcustom\n";
    }
    static void TearDownTestSuite() { umount("/etc/iproute2"); }
    void TearDown() override
    {
        // Routes of this test's own, so that one test never sees another's.
        testsupport::runProgram({"ip", "route", "flush", "table", "all", "proto", "139"});
        testsupport::runProgram({"ip", "-6", "route", "flush", "table", "all", "proto", "139"});
        RtnlKernelTest::TearDown();
    }
    Netlink netlink;
};

TEST_F(NetlinkTest, AddedRouteIsReadBackWithProtocol139AndDuplicateIsLogged)
{
    // An empty table name puts the route in main. The final false means an existing route is an
    // error.
    ASSERT_TRUE(netlink.addRoute(Route("10.1.0.0/16", "", "", 0, ""), "lo", false));
    std::map<std::string, Route> routes;
    ASSERT_TRUE(netlink.readRoutes(routes, AF_INET, "lo", "main", 0));
    ASSERT_EQ(routes.count("10.1.0.0/16"), 1u);
    EXPECT_EQ(routes.at("10.1.0.0/16").getProto(), 139);
    EXPECT_EQ(routes.at("10.1.0.0/16").getRtTable(), "main");

    LogCapture log(BasicLog::DEBUG);
    // Adding the same route again fails and logs rc=-7. With true as the last argument, the same
    // add succeeds.
    EXPECT_FALSE(netlink.addRoute(Route("10.1.0.0/16", "", "", 0, ""), "lo", false));
    ASSERT_EQ(log.count("DEBUG", "Netlink:addRoute: rtnl_route result"), 1);
    EXPECT_EQ(log.messages()[0].params.at(0), "rc=-7");
    EXPECT_TRUE(netlink.addRoute(Route("10.1.0.0/16", "", "", 0, ""), "lo", true));

    ASSERT_TRUE(netlink.delRoute(Route("10.1.0.0/16", "", "", 0, ""), "lo"));
    EXPECT_EQ(ip({"route", "show", "proto", "139"}), "");
}

TEST_F(NetlinkTest, TableNamesComeFromTheNamesFile)
{
    // "custom" resolves through the names file to table 100, where ip finds the route.
    ASSERT_TRUE(netlink.addRoute(Route("10.2.0.0/16", "", "", 0, "custom"), "lo", false));
    EXPECT_EQ(ip({"route", "show", "table", "100"}), "10.2.0.0/16 dev lo proto 139 scope link \n");
    std::map<std::string, Route> routes;
    ASSERT_TRUE(netlink.readRoutes(routes, AF_INET, "", "custom", 0));
    EXPECT_EQ(routes.count("10.2.0.0/16"), 1u);
    routes.clear();
    // An empty table name reads main, which does not hold the route in table 100.
    netlink.readRoutes(routes, AF_INET, "", "", 0);
    EXPECT_TRUE(routes.empty()) << "not in main";

    LogCapture log;
    // An unknown table name fails each of the three calls with the same error line and reaches no
    // table, as the final check shows.
    EXPECT_FALSE(netlink.addRoute(Route("10.3.0.0/16", "", "", 0, "nosuch"), "lo", false));
    EXPECT_FALSE(netlink.readRoutes(routes, AF_INET, "lo", "nosuch", 0));
    EXPECT_FALSE(netlink.delRoute(Route("10.2.0.0/16", "", "", 0, "nosuch"), "lo"));
    EXPECT_EQ(log.lines(), std::vector<std::string>(3, "ERROR routing table not found: table=nosuch"));
    EXPECT_EQ(ip({"route", "show", "table", "all", "10.3.0.0/16"}), "");
}

TEST_F(NetlinkTest, ReadsOnlyProtocol139UnicastRoutesUnderPrefixKeys)
{
    // A static-protocol route and a protocol-139 blackhole are both left out of the read; only the
    // unicast default route added through Netlink remains, keyed by its prefix text.
    ip({"route", "add", "10.5.0.0/16", "dev", "lo", "proto", "static"});
    ip({"route", "add", "blackhole", "10.6.0.0/16", "proto", "139"});
    ASSERT_TRUE(netlink.addRoute(Route("0.0.0.0/0", "", "", AF_INET, ""), "lo", false));
    ASSERT_TRUE(netlink.addRoute(Route("::/0", "", "", AF_INET6, ""), "lo", false));
    std::map<std::string, Route> routes;
    ASSERT_TRUE(netlink.readRoutes(routes, AF_INET, "", "main", 0));
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes.begin()->first, "0.0.0.0/0");
    routes.clear();
    ASSERT_TRUE(netlink.readRoutes(routes, AF_INET6, "lo", "main", 0));
    EXPECT_EQ(routes.count("::/0"), 1u);
    routes.clear();
    EXPECT_FALSE(netlink.readRoutes(routes, AF_INET, "", "main", 5) && !routes.empty());
    EXPECT_TRUE(routes.empty());
    ip({"route", "del", "10.5.0.0/16", "dev", "lo", "proto", "static"});
}

TEST_F(NetlinkTest, DestroyDeletesIpv4HipRoutesOfEveryTableAndKeepsIpv6)
{
    ip({"route", "add", "10.4.0.0/16", "dev", "lo", "proto", "139"});
    ip({"route", "add", "10.4.0.0/16", "dev", "lo", "proto", "139", "table", "100"});
    ip({"-6", "route", "add", "2001:db8::/64", "dev", "lo", "proto", "139"});
    LogCapture log;
    // destroy() is static. It removes IPv4 protocol-139 routes from every table and leaves the
    // IPv6 one.
    Netlink::destroy();
    EXPECT_EQ(ip({"-4", "route", "show", "table", "all", "proto", "139"}), "");
    EXPECT_TRUE(contains(ip({"-6", "route", "show", "proto", "139"}), "2001:db8::/64"));
    // A stop without overlay routes is as clean as one with them.
    Netlink::destroy();
    EXPECT_EQ(0, log.count("ERROR", "rtnl_routes_clear failed"));
    // The names are read again by the next object.
    Netlink again;
    EXPECT_TRUE(again.addRoute(Route("10.4.0.0/16", "", "", 0, "custom"), "lo", false));
}

TEST_F(NetlinkTest, RefusalsSendNothing)
{
    // An empty interface name, MTU 0, an empty master or an empty link name are refused before
    // anything is sent; lo keeps its MTU of 65536.
    EXPECT_FALSE(netlink.addRoute(Route("10.8.0.0/16", "", "", 0, ""), "", false));
    EXPECT_FALSE(netlink.setMtu("lo", 0));
    EXPECT_FALSE(netlink.setMaster("lo", ""));
    EXPECT_FALSE(netlink.setLinkUp("", true));
    EXPECT_EQ(ip({"route", "show", "table", "all", "10.8.0.0/16"}), "");
    LinkInfo info {};
    ASSERT_TRUE(netlink.readLink("lo", &info));
    EXPECT_EQ(info.mtu, 65536);
}

TEST_F(NetlinkTest, LinksAndAddresses)
{
    vethPair("nlA", "nlB");
    ASSERT_TRUE(netlink.setMtu("nlA", 1400));
    ASSERT_TRUE(netlink.setMacAddress("nlA", MacAddr::fromText("02:00:00:00:00:0a")));
    ASSERT_TRUE(netlink.createBridge("nlbr", false));
    created.push_back("nlbr");
    ASSERT_TRUE(netlink.setMaster("nlA", "nlbr"));
    LinkInfo info {};
    ASSERT_TRUE(netlink.readLink("nlA", &info));
    EXPECT_STREQ(info.ifname, "nlA");
    EXPECT_STREQ(info.mac, "02:00:00:00:00:0a");
    EXPECT_EQ(info.mtu, 1400);
    EXPECT_STREQ(info.master, "nlbr");
    EXPECT_TRUE(info.up);
    EXPECT_FALSE(netlink.readLink("nosuch0", &info));

    netlink.addAddrPrefix("nlA", IpPrefix("10.7.0.1", 24));
    std::vector<IpPrefix> addrs;
    netlink.readAddrs("nlA", addrs, AF_INET);
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_EQ(addrs[0].toString(), "10.7.0.1/24");

    LogCapture log;
    // These calls report failure only through warning lines naming the address, length or prefix
    // and the interface.
    netlink.addAddr("nosuch0", SockAddr("10.7.0.2"), 24);
    netlink.delAddrPrefix("nosuch0", IpPrefix("10.7.0.1", 24));
    EXPECT_EQ(log.lines(), (std::vector<std::string> {
                               "WARNING Netlink - error setting IP address: ip=10.7.0.2 length=24 interface=nosuch0",
                               "WARNING Netlink - error removing IP address: ip=10.7.0.1/24 interface=nosuch0"}));
    netlink.delAddrPrefix("nlA", IpPrefix("10.7.0.1", 24));
    addrs.clear();
    netlink.readAddrs("nlA", addrs, AF_INET);
    EXPECT_TRUE(addrs.empty());
}

TEST_F(NetlinkTest, NeighborsByStateMaskAndFirstOfEqualAddresses)
{
    vethPair("nlC", "nlD");
    ip({"neigh", "add", "10.9.0.1", "lladdr", "02:00:00:00:00:01", "dev", "nlC", "nud", "reachable"});
    ip({"neigh", "add", "10.9.0.2", "lladdr", "02:00:00:00:00:02", "dev", "nlC", "nud", "permanent"});
    ip({"neigh", "add", "10.9.0.3", "lladdr", "02:00:00:00:00:03", "dev", "nlC", "nud", "reachable"});
    // Two neighbors share one MAC. The map is keyed by MAC, so it keeps the one the kernel lists
    // first.
    ip({"neigh", "add", "10.9.0.4", "lladdr", "02:00:00:00:00:03", "dev", "nlC", "nud", "reachable"});

    std::map<std::string, Neighbor> neighbors;
    // The NUD_REACHABLE mask drops the permanent entry, leaving two MACs.
    ASSERT_TRUE(netlink.readNeighbors(neighbors, AF_INET, NUD_REACHABLE, "nlC"));
    ASSERT_EQ(neighbors.size(), 2u);
    EXPECT_EQ(neighbors.at("02:00:00:00:00:01").getState(), NUD_REACHABLE);
    // The kernel's order is the order `ip` shows.
    const std::string shown = ip({"-4", "neigh", "show", "dev", "nlC"});
    const size_t firstOfTwo = shown.find(" lladdr 02:00:00:00:00:03");
    ASSERT_NE(firstOfTwo, std::string::npos);
    const size_t lineStart = shown.rfind('\n', firstOfTwo);
    // The first eight characters of the matching line are the address "10.9.0.x", which must be
    // the kept neighbor's destination.
    EXPECT_EQ(shown.substr(lineStart == std::string::npos ? 0 : lineStart + 1, 8),
              neighbors.at("02:00:00:00:00:03").getDestination());

    neighbors.clear();
    // A mask of 0 includes every state, so the permanent entry appears.
    ASSERT_TRUE(netlink.readNeighbors(neighbors, AF_INET, 0, "nlC"));
    EXPECT_EQ(neighbors.count("02:00:00:00:00:02"), 1u);

    EXPECT_TRUE(
        netlink.addNeighbor(Neighbor("02:00:00:00:00:05", AF_INET, NUD_PERMANENT, "nlC", "10.9.0.5"), "nlC", false));
    EXPECT_TRUE(contains(ip({"neigh", "show", "dev", "nlC"}), "10.9.0.5 lladdr 02:00:00:00:00:05 PERMANENT"));
    EXPECT_TRUE(netlink.delNeighbor(Neighbor("02:00:00:00:00:05", AF_INET, 0, "nlC", "10.9.0.5"), "nlC"));
    // An empty interface name is refused.
    EXPECT_FALSE(netlink.addNeighbor(Neighbor("02:00:00:00:00:05", AF_INET, NUD_PERMANENT, "", "10.9.0.5"), "", false));
}

TEST_F(NetlinkTest, WirelessMethodsRefuseInterfacesOutsideTheWirelessList)
{
    WirelessAPMap aps;
    WirelessClientInfo client;
    LogCapture log;
    // An empty name is refused without logging. "lo", which is not in the wireless list, logs one
    // error per call.
    EXPECT_FALSE(netlink.readWirelessAPs(aps, ""));
    EXPECT_FALSE(netlink.readWirelessClient(aps, client, ""));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(netlink.readWirelessAPs(aps, "lo"));
    EXPECT_FALSE(netlink.readWirelessClient(aps, client, "lo"));
    EXPECT_EQ(log.lines(), std::vector<std::string>(2, "ERROR Netlink - Interface is not a wireless interface: "
                                                       "interface=lo"));
    EXPECT_TRUE(aps.empty());
    std::string ifname = "kept";
    // A non-empty name is kept as it is and returns true. An empty one returns false.
    EXPECT_TRUE(netlink.getWirelessInterface(ifname));
    EXPECT_EQ(ifname, "kept");
    ifname.clear();
    EXPECT_FALSE(netlink.getWirelessInterface(ifname));
}

} // namespace
