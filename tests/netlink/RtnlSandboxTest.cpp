// The route-netlink library against the kernel, inside the test sandbox's
// private network namespace; results are compared with what `ip` shows.

#include "netlink/rtnl.h"
#include "netlink/RtnlTestSupport.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <net/if.h>
#include <netinet/in.h>
#include <syslog.h>
#include <unistd.h>

namespace {

using namespace rtnltest;
using RtnlCapture = rtnltest::RtnlLogCapture;

// Follows next until null; a null list gives 0, so a length check also covers "no list returned".
size_t listLength(const rtnl_list* list)
{
    size_t n = 0;
    for (; list; list = list->next)
        ++n;
    return n;
}

using RtnlRouteTest = RtnlKernelTest;

// The route carries no table (0) and no gateway; "ip route show proto 139" listing it shows the
// library tags its routes with protocol 139, which ip leaves out of the line when filtering by it.
TEST_F(RtnlRouteTest, AddedRouteCarriesProtocol139AndRepeatIsRefused)
{
    ASSERT_EQ(rtnl_route_add(h, AF_INET, "10.9.0.0", 16, nullptr, nullptr, "lo", 0, 0), 0);
    EXPECT_EQ(ip({"route", "show", "proto", "139"}), "10.9.0.0/16 dev lo scope link \n");

    // Cleared so the EEXIST check can only pass if the failing call set errno.
    errno = 0;
    EXPECT_EQ(rtnl_route_add(h, AF_INET, "10.9.0.0", 16, nullptr, nullptr, "lo", 0, 0), -7);
    EXPECT_EQ(errno, EEXIST);
    // Each refusal has its own code: -7 for the duplicate, -2 for the empty destination and
    // gateway texts, -6 for an unknown device.
    EXPECT_EQ(rtnl_route_add(h, AF_INET, "", 16, "", nullptr, "lo", 0, 0), -2);
    EXPECT_EQ(rtnl_route_add(h, AF_INET, "10.8.0.0", 16, nullptr, nullptr, "nosuch0", 0, 0), -6);

    // Deletion takes the same arguments as the add; afterwards no protocol-139 route remains in
    // the main table.
    ASSERT_EQ(rtnl_route_delete(h, AF_INET, "10.9.0.0", 16, nullptr, nullptr, "lo", 0, 0), 0);
    EXPECT_EQ(ip({"route", "show", "proto", "139"}), "");
}

TEST_F(RtnlRouteTest, RouteInTable1000StaysInTable1000)
{
    // 1000 does not fit the 8-bit rtm_table field of the route header, so the route landing in
    // table 1000 and being read back with table 1000 shows the full number is carried both ways.
    ASSERT_EQ(rtnl_route_add(h, AF_INET, "10.9.0.0", 16, nullptr, nullptr, "lo", 1000, 0), 0);
    EXPECT_EQ(ip({"route", "show", "table", "1000"}), "10.9.0.0/16 dev lo proto 139 scope link \n");
    EXPECT_EQ(ip({"route", "show", "table", "all", "10.9.0.0/16"}),
              "10.9.0.0/16 dev lo table 1000 proto 139 scope link \n");

    rtnl_list* routes = rtnl_route_read(h, AF_INET, "lo", 139, 0);
    ASSERT_EQ(listLength(routes), 1u);
    const auto* r = static_cast<const rtnl_route_info*>(routes->data);
    EXPECT_EQ(r->table, 1000u);
    EXPECT_STREQ(r->dst, "10.9.0.0");
    EXPECT_EQ(r->dst_len, 16);
    rtnl_list_free(routes);

    ASSERT_EQ(rtnl_route_delete(h, AF_INET, "10.9.0.0", 16, nullptr, nullptr, "lo", 1000, 0), 0);
    EXPECT_EQ(ip({"route", "show", "table", "1000"}), "");
}

TEST_F(RtnlRouteTest, ClearDeletesRoutesOfTheProtocolInEveryTable)
{
    vethPair("rcA", "rcB");
    ip({"addr", "add", "192.168.61.1/24", "dev", "rcA"});
    ASSERT_EQ(rtnl_route_add(h, AF_INET, "10.9.0.0", 16, nullptr, nullptr, "lo", 0, 0), 0);
    ASSERT_EQ(rtnl_route_add(h, AF_INET, "10.10.0.0", 16, "192.168.61.2", nullptr, "rcA", 1000, 0), 0);
    // A default route through a device has neither destination nor gateway in the dump.
    ASSERT_EQ(rtnl_route_add(h, AF_INET, "0.0.0.0", 0, nullptr, nullptr, "rcA", 1001, 0), 0);
    // A route with another protocol, which clear must leave in place.
    ip({"route", "add", "10.11.0.0/16", "dev", "lo", "proto", "static"});

    // Protocol-139 routes sit in main, 1000 and 1001; after clear none is listed in any table, and
    // the static route remains.
    ASSERT_EQ(rtnl_routes_clear(h, AF_INET, 139), 0);
    EXPECT_EQ(ip({"route", "show", "table", "all", "proto", "139"}), "");
    EXPECT_EQ(ip({"route", "show", "proto", "static"}), "10.11.0.0/16 dev lo scope link \n");

    // Nothing left to clear is success and logs nothing; a read that fails is not.
    RtnlCapture log;
    // With nothing left, clear returns 0 and logs no read error; with a null handle, the read
    // fails, giving -1 and the log line.
    EXPECT_EQ(rtnl_routes_clear(h, AF_INET, 139), 0);
    EXPECT_FALSE(log.has(LOG_ERR, "rtnl_routes_clear: rtnl_route_read"));
    EXPECT_EQ(rtnl_routes_clear(nullptr, AF_INET, 139), -1);
    EXPECT_TRUE(log.has(LOG_ERR, "rtnl_routes_clear: rtnl_route_read"));
}

TEST_F(RtnlRouteTest, DefaultRouteWithLowestMetricWins)
{
    vethPair("rdA", "rdB");
    ip({"addr", "add", "192.168.50.1/24", "dev", "rdA"});
    ip({"route", "add", "default", "via", "192.168.50.2", "dev", "rdA", "metric", "100"});
    ip({"route", "add", "default", "via", "192.168.50.3", "dev", "rdA", "metric", "50"});

    // 16 bytes fit an interface name and 46 bytes an IPv6 text (INET6_ADDRSTRLEN).
    char name[16] = "", address[46] = "", gateway[46] = "";
    // Of metrics 100 and 50, the 50 route wins, giving gateway .3; address is rdA's own address,
    // not the gateway.
    ASSERT_EQ(rtnl_routes_read_default(h, AF_INET, name, address, gateway), 0);
    EXPECT_STREQ(name, "rdA");
    EXPECT_STREQ(gateway, "192.168.50.3");
    EXPECT_STREQ(address, "192.168.50.1");

    // Metric 0 beats both, and a route without gateway leaves the gateway empty.
    ip({"route", "add", "default", "dev", "rdA", "metric", "0"});
    ASSERT_EQ(rtnl_routes_read_default(h, AF_INET, name, address, gateway), 0);
    EXPECT_STREQ(name, "rdA");
    EXPECT_STREQ(gateway, "");
    // Deleting rdA removes every default route with it, so the next read finds none and returns
    // -1; created is cleared so TearDown does not delete rdA again.
    ip({"link", "del", "rdA"});
    created.clear();

    RtnlCapture log;
    EXPECT_EQ(rtnl_routes_read_default(h, AF_INET, name, address, gateway), -1);
}

TEST_F(RtnlRouteTest, ReadByInterfaceMatchesIp)
{
    vethPair("rrA", "rrB");
    ip({"addr", "add", "192.168.70.1/24", "dev", "rrA"});
    ip({"route", "add", "10.70.0.0/16", "via", "192.168.70.9", "proto", "139"});
    ip({"route", "add", "10.71.0.0/16", "dev", "lo", "proto", "139"});

    // Only the rrA route comes back, with its device and the main table filled in.
    rtnl_list* routes = rtnl_route_read(h, AF_INET, "rrA", 139, 0);
    ASSERT_EQ(listLength(routes), 1u);
    const auto* r = static_cast<const rtnl_route_info*>(routes->data);
    EXPECT_STREQ(r->dst, "10.70.0.0");
    EXPECT_STREQ(r->gateway, "192.168.70.9");
    EXPECT_STREQ(r->dev, "rrA");
    EXPECT_EQ(r->table, static_cast<uint32_t>(RT_TABLE_MAIN));
    rtnl_list_free(routes);
    // Removed by hand because TearDown deletes only links; the rrA route disappears with rrA.
    ip({"route", "del", "10.71.0.0/16", "dev", "lo"});
}

using RtnlAddrTest = RtnlKernelTest;

TEST_F(RtnlAddrTest, AddReadAndDeleteAddressesAsIpShowsThem)
{
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "10.5.0.1", &v4.sin_addr);
    ASSERT_EQ(rtnl_addr_add(h, reinterpret_cast<sockaddr*>(&v4), 24, "lo"), 0);
    EXPECT_NE(ip({"-4", "-o", "addr", "show", "dev", "lo"}).find("inet 10.5.0.1/24 "), std::string::npos);

    // The address add reports a duplicate as -1 with EEXIST, unlike the -7 the route add returns.
    errno = 0;
    EXPECT_EQ(rtnl_addr_add(h, reinterpret_cast<sockaddr*>(&v4), 24, "lo"), -1);
    EXPECT_EQ(errno, EEXIST);

    sockaddr_in6 v6 {};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fd00:5::1", &v6.sin6_addr);
    ASSERT_EQ(rtnl_addr_add(h, reinterpret_cast<sockaddr*>(&v6), 64, "lo"), 0);
    EXPECT_NE(ip({"-6", "-o", "addr", "show", "dev", "lo"}).find("inet6 fd00:5::1/64 "), std::string::npos);

    std::set<std::string> read;
    rtnl_list* addrs = rtnl_addr_read(h, 0, "lo");
    for (rtnl_list* n = addrs; n; n = n->next) {
        const auto* a = static_cast<const rtnl_addr_info*>(n->data);
        EXPECT_STREQ(a->ifname, "lo");
        read.insert(std::string(a->address) + "/" + std::to_string(a->prefixlen));
    }
    rtnl_list_free(addrs);
    EXPECT_EQ(read, (std::set<std::string> {"127.0.0.1/8", "10.5.0.1/24", "::1/128", "fd00:5::1/64"}));

    char first[46] = "";
    ASSERT_EQ(rtnl_addr_get(h, AF_INET, "lo", first), 0);
    EXPECT_STREQ(first, "127.0.0.1");

    // Both delete forms are exercised: one taking a sockaddr, one taking the address as text.
    ASSERT_EQ(rtnl_addr_delete(h, reinterpret_cast<sockaddr*>(&v4), 24, "lo"), 0);
    ASSERT_EQ(rtnl_addr_delete_text(h, AF_INET6, "fd00:5::1", 64, "lo"), 0);
    EXPECT_EQ(ip({"-4", "-o", "addr", "show", "dev", "lo"}).find("10.5.0.1"), std::string::npos);
    EXPECT_EQ(ip({"-6", "-o", "addr", "show", "dev", "lo"}).find("fd00:5::1"), std::string::npos);
}

TEST_F(RtnlAddrTest, ReadsDumpWhoseDatagramsExceedTheFirstBuffer)
{
    for (int i = 0; i < 300; ++i) {
        const std::string address = "10.77." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
        ASSERT_EQ(rtnl_addr_add_text(h, AF_INET, address.c_str(), 32, "lo"), 0) << address;
    }
    // A socket that once received with a large buffer gets dump datagrams of up
    // to 32 KiB from then on; prime this handle's socket that way.
    struct {
        nlmsghdr n;
        ifaddrmsg ifa;
    } req {};
    // A hand-built IPv4 address dump request, sent on the handle's own descriptor outside the
    // library.
    req.n.nlmsg_len = sizeof(req);
    req.n.nlmsg_type = RTM_GETADDR;
    req.n.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.n.nlmsg_seq = 999;
    req.ifa.ifa_family = AF_INET;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    // A zeroed sockaddr_nl with only the family set addresses the kernel (nl_pid 0).
    ASSERT_GT(sendto(h->fd, &req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)), 0);
    std::vector<char> big(65536);
    ssize_t largest = 0;
    // Every datagram is read until NLMSG_DONE, so none of this dump is left queued for the
    // library's next read; largest records the biggest datagram.
    for (bool done = false; !done;) {
        ssize_t got = recv(h->fd, big.data(), big.size(), 0);
        ASSERT_GT(got, 0);
        largest = std::max(largest, got);
        // NLMSG_OK and NLMSG_NEXT walk the messages inside one datagram, counting got down as they
        // go.
        for (auto* m = reinterpret_cast<nlmsghdr*>(big.data()); NLMSG_OK(m, got); m = NLMSG_NEXT(m, got))
            done = done || m->nlmsg_type == NLMSG_DONE;
    }
    // Only a datagram above 4096 bytes shows the priming worked; otherwise the read below would
    // not test the larger size.
    ASSERT_GT(largest, 4096) << "the kernel still sends small datagrams";

    // The library's own read must collect all 301 IPv4 addresses on lo from those large datagrams.
    rtnl_list* addrs = rtnl_addr_read(h, AF_INET, "lo");
    EXPECT_EQ(listLength(addrs), 301u);
    rtnl_list_free(addrs);
    // Removes all 300 added addresses in one flush.
    ip({"addr", "flush", "dev", "lo", "to", "10.77.0.0/16"});
}

using RtnlLinkTest = RtnlKernelTest;

TEST_F(RtnlLinkTest, ReadOfMissingLinkGivesNoListAndDebugLine)
{
    RtnlCapture log;
    // A missing link gives a null list and exactly one debug line, with no error-level line.
    EXPECT_EQ(rtnl_link_read(h, "nosuch"), nullptr);
    EXPECT_EQ(log.lines, (std::vector<std::pair<int, std::string>> {
                             {LOG_DEBUG, "rtnl_link_read: NLMSG_ERROR received for ifname = nosuch\n"}}));
}

TEST_F(RtnlLinkTest, SettingsShowInIpAndReadBack)
{
    vethPair("rlA", "rlB");
    // Each setting is checked through ip's one-line output, then the link is brought up and read
    // back through the library.
    ASSERT_EQ(rtnl_link_set_mtu(h, "rlA", 1400), 0);
    ASSERT_EQ(rtnl_link_set_address(h, "rlA", "02:00:00:00:aa:01"), 0);
    ASSERT_EQ(rtnl_link_set_up(h, "rlA", false), 0);
    const std::string shown = ip({"-o", "link", "show", "rlA"});
    EXPECT_NE(shown.find("mtu 1400 "), std::string::npos) << shown;
    EXPECT_NE(shown.find("link/ether 02:00:00:00:aa:01 "), std::string::npos) << shown;
    EXPECT_NE(shown.find("state DOWN"), std::string::npos) << shown;

    ASSERT_EQ(rtnl_link_set_up(h, "rlA", true), 0);
    rtnl_list* links = rtnl_link_read(h, "rlA");
    ASSERT_EQ(listLength(links), 1u);
    const auto* l = static_cast<const rtnl_link_info*>(links->data);
    EXPECT_STREQ(l->ifname, "rlA");
    EXPECT_EQ(l->ifindex, static_cast<int>(if_nametoindex("rlA")));
    EXPECT_STREQ(l->address, "02:00:00:00:aa:01");
    EXPECT_EQ(l->mtu, 1400);
    EXPECT_TRUE(l->flags & IFF_UP);
    // rlA is not enslaved, so master is null.
    EXPECT_EQ(l->master, nullptr);
    rtnl_list_free(links);

    std::set<std::string> names;
    // A null name reads every link; the set shows the sandbox holds only lo and the new pair.
    rtnl_list* all = rtnl_link_read(h, nullptr);
    for (rtnl_list* n = all; n; n = n->next)
        names.insert(static_cast<const rtnl_link_info*>(n->data)->ifname);
    rtnl_list_free(all);
    EXPECT_EQ(names, (std::set<std::string> {"lo", "rlA", "rlB"}));

    // An MTU of 10 is refused with -1 and errno EINVAL.
    EXPECT_EQ(rtnl_link_set_mtu(h, "rlA", 10), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(RtnlLinkTest, LoopbackStatisticsCountTraffic)
{
    // Reads lo once and returns stats[0] and stats[1] as a pair; it also checks lo's all-zero
    // hardware address and its 65536 MTU.
    auto packets = [this] {
        rtnl_list* links = rtnl_link_read(h, "lo");
        EXPECT_EQ(listLength(links), 1u);
        const auto* l = static_cast<const rtnl_link_info*>(links->data);
        EXPECT_STREQ(l->address, "00:00:00:00:00:00");
        EXPECT_EQ(l->mtu, 65536);
        const std::pair<uint64_t, uint64_t> counts {l->stats[0], l->stats[1]};
        rtnl_list_free(links);
        return counts;
    };
    const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    socklen_t length = sizeof(to);
    getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length);

    const auto before = packets();
    // Each loopback datagram is sent and received on lo, so both counters rise by one per
    // datagram.
    for (int i = 0; i < 3; ++i)
        sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    const auto after = packets();
    close(sender);
    close(receiver);
    // rx packets and tx packets come first, in the kernel's order.
    EXPECT_EQ(after.first - before.first, 3u);
    EXPECT_EQ(after.second - before.second, 3u);
}

using RtnlSocketTest = RtnlKernelTest;

TEST_F(RtnlSocketTest, StaleAnswerOfEarlierRequestIsSkipped)
{
    // Without NLM_F_ACK the call returns after the send; the kernel's refusal
    // stays queued and must not be taken for the next request's answer.
    struct {
        nlmsghdr n;
        ifinfomsg ifi;
    } req {};
    req.n.nlmsg_len = sizeof(req);
    // No index and no name are given, and no NLM_F_ACK, so the call returns 0 after sending while
    // the kernel's error reply stays queued.
    req.n.nlmsg_type = RTM_DELLINK;
    req.n.nlmsg_flags = NLM_F_REQUEST;
    ASSERT_EQ(rtnl_request(h, &req.n), 0);
    // The expected log line shows this is the sequence number the refused request's answer
    // carries.
    const uint32_t staleSeq = h->seq;

    RtnlCapture log;
    // Setting lo to its current MTU succeeds; on the way, the queued error is skipped and logged
    // once at debug level with its sequence and the handle's port id.
    ASSERT_EQ(rtnl_link_set_mtu(h, "lo", 65536), 0);
    const std::string ignored = "Ignore netlink packet nlmsg_type " + std::to_string(NLMSG_ERROR) + " nlmsg_seq " +
                                std::to_string(staleSeq) + " nlmsg_pid " + std::to_string(static_cast<int>(h->port_id));
    EXPECT_EQ(log.lines, (std::vector<std::pair<int, std::string>> {{LOG_DEBUG, ignored}}));
}

TEST_F(RtnlSocketTest, ForgedAnswerFromAnotherSocketIsIgnored)
{
    // On sendto the forger gets its own port id, so its message reaches the handle from a nonzero
    // port rather than from the kernel.
    const int forger = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    ASSERT_GE(forger, 0);
    struct {
        nlmsghdr n;
        nlmsgerr err;
    } ack {};
    ack.n.nlmsg_len = sizeof(ack);
    ack.n.nlmsg_type = NLMSG_ERROR;
    // A zeroed error (0, success) with the sequence the next request is expected to use, addressed
    // to the handle's port.
    ack.n.nlmsg_seq = h->seq + 1;
    ack.n.nlmsg_pid = h->port_id;
    sockaddr_nl to {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = h->port_id;
    ASSERT_GT(sendto(forger, &ack, sizeof(ack), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    close(forger);

    // The kernel refuses to delete loopback; the forged "success" before its answer is dropped.
    RtnlCapture log;
    errno = 0;
    // The result is the kernel's EOPNOTSUPP refusal, not the forged success; exactly one log line
    // records the dropped message.
    EXPECT_EQ(rtnl_link_delete(h, "lo"), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST_F(RtnlSocketTest, MissingAnswerTimesOut)
{
    // Nothing was sent, so no answer ever arrives, and the read gives -1 with ETIMEDOUT.
    ASSERT_EQ(rtnl_set_timeout(h, 50), 0);
    errno = 0;
    EXPECT_EQ(rtnl_read_ack(h), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    RtnlCapture log;
    // A non-null dummy value proves the dump writes null into the list when it gives up.
    rtnl_list* list = reinterpret_cast<rtnl_list*>(1);
    EXPECT_EQ(rtnl_dump(h, &list, rtnl_link_collect, nullptr), 1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_TRUE(log.has(LOG_DEBUG, "rtnl_recv() returned EAGAIN, aborting\n"));
}

TEST_F(RtnlSocketTest, DumpMatchingNothingYieldsNoListAndNoFailure)
{
    // A link that is down has no neighbours.
    ip({"link", "add", "rnA", "type", "veth", "peer", "name", "rnB"});
    // The pair stays down and is recorded for TearDown; the empty neighbour dump returns null
    // without any log line.
    created.push_back("rnA");
    RtnlCapture log;
    EXPECT_EQ(rtnl_neighbor_read(h, "rnA"), nullptr);
    EXPECT_TRUE(log.lines.empty());
}

} // namespace
