// Device creation, namespaces, masters, link deletion and neighbours against
// the kernel, inside the test sandbox's private network namespace.

#include "netlink/rtnl.h"
#include "netlink/RtnlTestSupport.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/neighbour.h>
#include <net/if.h>
#include <sched.h>
#include <syslog.h>
#include <unistd.h>

namespace {

using namespace rtnltest;
using RtnlCapture = rtnltest::RtnlLogCapture;

using RtnlDeviceTest = RtnlKernelTest;

// With STP on, the bridge shows the given priority and both netfilter call flags in ip -d link
// output.
TEST_F(RtnlDeviceTest, BridgeTakesStpPriorityAndNetfilterSettings)
{
    ASSERT_EQ(rtnl_bridge_create(h, "rbr0", 1, 61440, 0, 1), 0);
    created.push_back("rbr0");
    const std::string shown = ip({"-d", "link", "show", "rbr0"});
    EXPECT_TRUE(contains(shown, " stp_state 1 ")) << shown;
    EXPECT_TRUE(contains(shown, " priority 61440 ")) << shown;
    EXPECT_TRUE(contains(shown, " nf_call_iptables 1 ")) << shown;
    EXPECT_TRUE(contains(shown, " nf_call_ip6tables 1 ")) << shown;
    // Starting STP raises the forward delay to the kernel's minimum of 2 s.
    EXPECT_TRUE(contains(shown, " forward_delay 200 ")) << shown;

    errno = 0;
    // Creating a bridge that already exists fails with -1 and errno EEXIST.
    EXPECT_EQ(rtnl_bridge_create(h, "rbr0", 1, 61440, 0, 1), -1);
    EXPECT_EQ(errno, EEXIST);

    // With STP off, the 61440 priority does not show: the bridge keeps the kernel default of 32768
    // and a forward delay of 0.
    ASSERT_EQ(rtnl_bridge_create(h, "rbr1", 0, 61440, 0, 1), 0);
    created.push_back("rbr1");
    const std::string plain = ip({"-d", "link", "show", "rbr1"});
    EXPECT_TRUE(contains(plain, " stp_state 0 ")) << plain;
    EXPECT_TRUE(contains(plain, " forward_delay 0 ")) << plain;
    EXPECT_TRUE(contains(plain, " priority 32768 ")) << plain;
}

TEST_F(RtnlDeviceTest, VethMacvlanAndMasterChanges)
{
    ASSERT_EQ(rtnl_veth_create(h, "rvA", "rvB"), 0);
    // Only rvA is recorded, since deleting one veth end removes its peer as well.
    created.push_back("rvA");
    EXPECT_TRUE(contains(ip({"-d", "link", "show", "rvB"}), "veth"));

    // Mode 4 shows as macvlan mode bridge, with rvA as the lower device.
    ASSERT_EQ(rtnl_macvlan_create(h, "rvA", "rmv0", 4), 0);
    created.push_back("rmv0");
    const std::string macvlan = ip({"-d", "link", "show", "rmv0"});
    EXPECT_TRUE(contains(macvlan, "rmv0@rvA")) << macvlan;
    EXPECT_TRUE(contains(macvlan, "macvlan mode bridge")) << macvlan;

    ASSERT_EQ(rtnl_bridge_create(h, "rbr2", 0, 61440, 0, 1), 0);
    created.push_back("rbr2");
    // rvA carries the macvlan and so cannot join a bridge; its peer can.
    ASSERT_EQ(rtnl_link_set_master(h, "rvB", "rbr2"), 0);
    EXPECT_TRUE(contains(ip({"link", "show", "rvB"}), " master rbr2 "));

    // rtnl_link_read returns a list whose data are rtnl_link_info records, and the caller frees it
    // with rtnl_list_free.
    rtnl_list* links = rtnl_link_read(h, "rvB");
    ASSERT_NE(links, nullptr);
    EXPECT_STREQ(static_cast<const rtnl_link_info*>(links->data)->master, "rbr2");
    rtnl_list_free(links);

    // A null master takes the link back out of the bridge.
    ASSERT_EQ(rtnl_link_set_master(h, "rvB", nullptr), 0);
    EXPECT_FALSE(contains(ip({"link", "show", "rvB"}), " master "));

    RtnlCapture log;
    // An unknown master fails with -1 and logs exactly one LOG_ERR line that names it.
    EXPECT_EQ(rtnl_link_set_master(h, "rvA", "nosuch0"), -1);
    EXPECT_EQ(log.lines, (std::vector<std::pair<int, std::string>> {{LOG_ERR, "Cannot find device \"nosuch0\"\n"}}));
}

TEST_F(RtnlDeviceTest, KindsTheKernelCannotCreateAreReportedAsRefused)
{
    ASSERT_EQ(rtnl_veth_create(h, "rkA", "rkB"), 0);
    created.push_back("rkA");
    struct Case {
        const char* name;
        int (*create)(rtnl_handle*);
        const char* shownKind;
    } const cases[] = {
        {"rk.5", [](rtnl_handle* h) { return rtnl_vlan_create(h, "rk.5", "rkA", 5); }, "vlan protocol 802.1Q id 5"},
        {"rkipv", [](rtnl_handle* h) { return rtnl_ipvlan_create(h, "rkA", "rkipv", 1, 0); }, "ipvlan"},
    };
    // Either the device appears with the asked kind, or the call returns -1 with EOPNOTSUPP and no
    // device of that name is left behind.
    for (const auto& c : cases) {
        errno = 0;
        const int rc = c.create(h);
        if (rc == 0) {
            // A kernel with the module loaded creates the device as asked.
            created.push_back(c.name);
            EXPECT_TRUE(contains(ip({"-d", "link", "show", c.name}), c.shownKind)) << c.name;
        } else {
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_EQ(errno, EOPNOTSUPP) << c.name;
            EXPECT_FALSE(linkExists(c.name)) << c.name;
        }
    }
}

TEST_F(RtnlDeviceTest, LinkDeleteReportsRefusals)
{
    ASSERT_EQ(rtnl_veth_create(h, "rdelA", "rdelB"), 0);
    // Deleting one end of the veth pair removes its peer too.
    ASSERT_EQ(rtnl_link_delete(h, "rdelA"), 0);
    EXPECT_FALSE(linkExists("rdelA"));
    EXPECT_FALSE(linkExists("rdelB"));

    RtnlCapture log;
    EXPECT_EQ(rtnl_link_delete(h, "rdelA"), -1);
    EXPECT_EQ(log.lines, (std::vector<std::pair<int, std::string>> {{LOG_ERR, "Cannot find device \"rdelA\"\n"}}));

    struct Case {
        const char* name;
        int error;
    } const refused[] = {{nullptr, EINVAL}, {"lo", EOPNOTSUPP}};
    for (const auto& c : refused) {
        errno = 0;
        EXPECT_EQ(rtnl_link_delete(h, c.name), -1);
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_TRUE(linkExists("lo"));
}

TEST_F(RtnlDeviceTest, LinkMovesIntoNamedNamespace)
{
    ip({"netns", "add", "rtnlns"});
    ASSERT_EQ(rtnl_veth_create(h, "rnsA", "rnsB"), 0);
    created.push_back("rnsA");

    ASSERT_EQ(rtnl_link_set_netns(h, "rnsB", "rtnlns"), 0);
    EXPECT_FALSE(linkExists("rnsB"));
    EXPECT_TRUE(contains(ip({"-n", "rtnlns", "link", "show", "rnsB"}), "rnsB@"));

    // A missing namespace gives -2, unlike the -1 of the other failures, and the link stays where
    // it was.
    EXPECT_EQ(rtnl_link_set_netns(h, "rnsA", "missingns"), -2);
    EXPECT_TRUE(linkExists("rnsA"));
    ip({"netns", "del", "rtnlns"});
}

TEST_F(RtnlDeviceTest, HandleResolvesNamesInItsOwnNamespace)
{
    ASSERT_EQ(rtnl_veth_create(h, "rhA", "rhB"), 0);
    created.push_back("rhA");
    ip({"netns", "add", "rtnlother"});

    // A thread that has moved to another namespace still names the links of
    // the namespace its handle was opened in.
    int mtuResult = -1;
    std::set<std::string> names;
    std::thread([&] {
        // setns moves only this thread, so the test thread and its ip calls stay in the sandbox
        // namespace.
        const int ns = open("/var/run/netns/rtnlother", O_RDONLY);
        // If the namespace cannot be joined, the thread returns early, leaving mtuResult at -1 and
        // names empty, so the checks below fail.
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
            return;
        close(ns);
        mtuResult = rtnl_link_set_mtu(h, "rhA", 1300);
        rtnl_list* links = rtnl_link_read(h, nullptr);
        for (rtnl_list* n = links; n; n = n->next)
            names.insert(static_cast<const rtnl_link_info*>(n->data)->ifname);
        rtnl_list_free(links);
    }).join();

    EXPECT_EQ(mtuResult, 0);
    EXPECT_TRUE(contains(ip({"link", "show", "rhA"}), " mtu 1300 "));
    // rtnlother was just created and so holds only lo. Finding rhA and rhB shows the listing came
    // from the handle's namespace, not the thread's.
    EXPECT_EQ(names, (std::set<std::string> {"lo", "rhA", "rhB"}));
    ip({"netns", "del", "rtnlother"});
}

TEST_F(RtnlDeviceTest, NeighboursAddReplaceReadAndDelete)
{
    ASSERT_EQ(rtnl_veth_create(h, "rngA", "rngB"), 0);
    created.push_back("rngA");
    // The link is brought up before any neighbour is added to it.
    ASSERT_EQ(rtnl_link_set_up(h, "rngA", true), 0);

    ASSERT_EQ(rtnl_neighbor_add(h, AF_INET, "00:11:22:33:44:55", "10.60.0.2", NUD_PERMANENT, "rngA"), 0);
    EXPECT_EQ(ip({"neigh", "show", "dev", "rngA"}), "10.60.0.2 lladdr 00:11:22:33:44:55 PERMANENT \n");

    errno = 0;
    // add refuses an entry for an address already present, even with a new lladdr; replace then
    // overwrites that entry.
    EXPECT_EQ(rtnl_neighbor_add(h, AF_INET, "00:11:22:33:44:66", "10.60.0.2", NUD_PERMANENT, "rngA"), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(rtnl_neighbor_replace(h, AF_INET, "00:11:22:33:44:66", "10.60.0.2", NUD_PERMANENT, "rngA"), 0);
    EXPECT_EQ(ip({"neigh", "show", "dev", "rngA"}), "10.60.0.2 lladdr 00:11:22:33:44:66 PERMANENT \n");

    RtnlCapture log;
    rtnl_list* neighbours = rtnl_neighbor_read(h, "rngA");
    ASSERT_NE(neighbours, nullptr);
    ASSERT_EQ(neighbours->next, nullptr);
    const auto* n = static_cast<const rtnl_neighbor_info*>(neighbours->data);
    EXPECT_EQ(n->family, AF_INET);
    EXPECT_EQ(n->state, NUD_PERMANENT);
    EXPECT_STREQ(n->destination, "10.60.0.2");
    EXPECT_STREQ(n->lladdr, "00:11:22:33:44:66");
    EXPECT_STREQ(n->ifname, "rngA");
    EXPECT_EQ(n->ifindex, static_cast<int>(if_nametoindex("rngA")));
    rtnl_list_free(neighbours);
    // Every entry read is also logged.
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back().second, "Adding lladdr 00:11:22:33:44:66 to destination 10.60.0.2\n");

    log.lines.clear();
    // An unknown device gives a null list and a LOG_ERR line.
    EXPECT_EQ(rtnl_neighbor_read(h, "nosuch0"), nullptr);
    EXPECT_EQ(log.lines, (std::vector<std::pair<int, std::string>> {{LOG_ERR, "Cannot find device \"nosuch0\"\n"}}));

    ASSERT_EQ(rtnl_neighbor_delete(h, AF_INET, "00:11:22:33:44:66", "10.60.0.2", "rngA"), 0);
    EXPECT_EQ(ip({"neigh", "show", "dev", "rngA"}), "");
}

} // namespace
