// ICMP echo against real hosts: peer network namespaces joined to the test's
// own namespace by veth pairs, made and removed by the fixture.
//
//   test ns                     peer1 (answers 10.201.0.2, fd00:201::2)
//   a1 10.201.0.1/24  -------   b1
//   a2 10.201.1.1/24  -------   b2  peer2 (10.201.0.2 too, and 10.201.1.2; routes)
//                               c2 10.202.0.1/24 ---- d3 10.202.0.2  peer3

#include "netlink/OPing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/ChildProcess.h"

namespace {

// Builds the topology drawn above before each test and removes it after. Every name carries the
// process id, so test processes running at the same time do not collide on namespace or interface
// names.
class OPingSandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The namespaces must exist first, because each veth pair below is created with its far
        // end placed straight into one of them.
        for (const std::string& ns : {peer1_, peer2_, peer3_})
            ip({"netns", "add", ns});
        ip({"link", "add", a1_, "type", "veth", "peer", "name", "b1", "netns", peer1_});
        ip({"link", "add", a2_, "type", "veth", "peer", "name", "b2", "netns", peer2_});
        // c2 and d3 are created from inside peer2, so peer3 can be reached from the test namespace
        // only through peer2.
        ip({"-n", peer2_, "link", "add", "c2", "type", "veth", "peer", "name", "d3", "netns", peer3_});

        ip({"addr", "add", "10.201.0.1/24", "dev", a1_});
        ip({"-6", "addr", "add", "fd00:201::1/64", "dev", a1_, "nodad"});
        ip({"addr", "add", "10.201.1.1/24", "dev", a2_});
        ip({"link", "set", a1_, "up"});
        ip({"link", "set", a2_, "up"});
        ip({"route", "add", "10.202.0.0/24", "via", "10.201.1.2", "dev", a2_});

        ip({"-n", peer1_, "addr", "add", "10.201.0.2/24", "dev", "b1"});
        ip({"-n", peer1_, "-6", "addr", "add", "fd00:201::2/64", "dev", "b1", "nodad"});
        ip({"-n", peer1_, "link", "set", "b1", "up"});

        ip({"-n", peer2_, "addr", "add", "10.201.0.2/24", "dev", "b2"});
        ip({"-n", peer2_, "addr", "add", "10.201.1.2/24", "dev", "b2"});
        ip({"-n", peer2_, "addr", "add", "10.202.0.1/24", "dev", "c2"});
        ip({"-n", peer2_, "link", "set", "b2", "up"});
        ip({"-n", peer2_, "link", "set", "c2", "up"});
        // Forwarding in peer2 lets it pass packets between b2 and c2, and makes it the hop that
        // sees a TTL run out.
        inNamespace(peer2_, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});

        ip({"-n", peer3_, "addr", "add", "10.202.0.2/24", "dev", "d3"});
        ip({"-n", peer3_, "link", "set", "d3", "up"});
        // Without this default route, peer3 would have no way to send its replies back through
        // peer2.
        ip({"-n", peer3_, "route", "add", "default", "via", "10.202.0.1"});
        // The range "1 0" has its low bound above its high one, so it admits no group.
        // Unprivileged ping sockets stay closed unless a test widens the range.
        setPingGroupRange("1 0");
    }

    void TearDown() override
    {
        // The links first: deleting one returns once the kernel has removed
        // both ends, while a namespace's links go away later, and the next
        // test of this process takes the same names.
        testsupport::runProgram({"ip", "link", "del", a1_});
        // The results are not checked, so teardown carries on past any piece that SetUp never
        // made.
        testsupport::runProgram({"ip", "link", "del", a2_});
        testsupport::runProgram({"ip", "-n", peer2_, "link", "del", "c2"});
        for (const std::string& ns : {peer1_, peer2_, peer3_})
            testsupport::runProgram({"ip", "netns", "del", ns});
        setPingGroupRange("1 0");
    }

    static void ip(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv {"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto result = testsupport::runProgram(argv);
        // The failure message names the subcommand, for example "link add", and shows ip's stderr.
        ASSERT_TRUE(result.exited && result.exitStatus == 0) << argv[1] << " " << argv[2] << ": " << result.err;
    }

    static std::string inNamespace(const std::string& ns, const std::vector<std::string>& command)
    {
        std::vector<std::string> argv {"ip", "netns", "exec", ns};
        argv.insert(argv.end(), command.begin(), command.end());
        const auto result = testsupport::runProgram(argv);
        EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
        return result.out;
    }

    // Echo requests the namespace has received.
    static long echoesReceived(const std::string& ns)
    {
        std::istringstream snmp(inNamespace(ns, {"cat", "/proc/net/snmp"}));
        std::string names;
        std::string values;
        // /proc/net/snmp gives each protocol a line of names followed by a line of values, both
        // starting with the protocol tag. This loop stops on the Icmp names line, and the next
        // getline takes its values.
        while (std::getline(snmp, names) && names.rfind("Icmp:", 0) != 0) {}
        std::getline(snmp, values);
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        // Names and values are walked in step, so the n-th name pairs with the n-th value; -1
        // means no InEchos column was found.
        while (n >> name && v >> value)
            if (name == "InEchos")
                return std::stol(value);
        return -1;
    }

    // Who may open unprivileged ping sockets, in this namespace only.
    static void setPingGroupRange(const char* range)
    {
        std::ofstream("/proc/sys/net/ipv4/ping_group_range") << range << "\n";
    }

    // suffix_ is declared before the names built from it. Members are initialised in declaration
    // order, so moving it below them would build the names from an empty string.
    const std::string suffix_ = std::to_string(getpid());
    const std::string peer1_ = "qvrping1-" + suffix_;
    const std::string peer2_ = "qvrping2-" + suffix_;
    const std::string peer3_ = "qvrping3-" + suffix_;
    const std::string a1_ = "qpa1-" + suffix_;
    const std::string a2_ = "qpa2-" + suffix_;
};

TEST_F(OPingSandboxTest, ReachableHostAnswersWithARoundTripTime)
{
    struct Case {
        int family;
        const char* host;
        const char* pingGroups;
        const char* socketKind;
    };
    // Each address is tried twice. With "1 0" no group may open ping sockets and a raw socket is
    // expected. With "0 2147483647" every group is admitted and a ping socket is expected.
    const Case cases[] = {
        {AF_INET, "10.201.0.2", "1 0", "raw"},
        {AF_INET, "10.201.0.2", "0 2147483647", "ping"},
        {AF_INET6, "fd00:201::2", "1 0", "raw"},
        {AF_INET6, "fd00:201::2", "0 2147483647", "ping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.socketKind);
        setPingGroupRange(c.pingGroups);
        OPing ping(c.family);
        ping.setTimeout(2);
        ASSERT_TRUE(ping.addHost(c.host)) << ping.getError();
        // run returns how many hosts answered, here the single host added.
        EXPECT_EQ(ping.run(), 1) << ping.getError();
        EXPECT_EQ(ping.socketKind(), c.socketKind);
        EXPECT_EQ(ping.getError(), "");
        std::map<std::string, int> results;
        ping.getResults(results);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_GT(results[c.host], 0);
        // A second pass pings again.
        EXPECT_EQ(ping.run(), 1);
    }
}

TEST_F(OPingSandboxTest, SilentHostTimesOutWithinTheTimeout)
{
    OPing ping(AF_INET);
    ping.setTimeout(1);
    ASSERT_TRUE(ping.addHost("10.201.0.2"));
    ASSERT_TRUE(ping.addHost("10.201.0.99"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ping.run(), 1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // With a 1 s timeout, these bounds show that run waits out the timeout once for all hosts, not
    // once per silent host.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1900));

    std::map<std::string, int> answered;
    ping.getResults(answered);
    EXPECT_EQ(answered.count("10.201.0.2"), 1u);
    EXPECT_EQ(answered.count("10.201.0.99"), 0u);
    std::map<std::string, int> all;
    // Passing true also lists the unanswered hosts, each with -1.
    ping.getResults(all, true);
    EXPECT_EQ(all["10.201.0.99"], -1);
    EXPECT_GT(all["10.201.0.2"], 0);
}

TEST_F(OPingSandboxTest, BindingToAnInterfaceSendsOnIt)
{
    // Both peers hold 10.201.0.2; the routing table reaches peer1 through a1.
    const long before1 = echoesReceived(peer1_);
    const long before2 = echoesReceived(peer2_);
    OPing routed(AF_INET);
    ASSERT_TRUE(routed.addHost("10.201.0.2"));
    EXPECT_EQ(routed.run(), 1) << routed.getError();
    // The InEchos counters of the two peers show which one received the request; the routed send
    // reaches peer1 only.
    EXPECT_EQ(echoesReceived(peer1_), before1 + 1);
    EXPECT_EQ(echoesReceived(peer2_), before2);

    OPing bound(AF_INET);
    bound.setDevice(a2_);
    ASSERT_TRUE(bound.addHost("10.201.0.2"));
    EXPECT_EQ(bound.run(), 1) << bound.getError();
    EXPECT_EQ(echoesReceived(peer1_), before1 + 1);
    EXPECT_EQ(echoesReceived(peer2_), before2 + 1);

    OPing missing(AF_INET);
    missing.setDevice("qvr-nosuch0");
    ASSERT_TRUE(missing.addHost("10.201.0.2"));
    EXPECT_EQ(missing.run(), 0);
    // An unknown device makes run answer no host and set an error carrying the system's text for
    // the failed bind.
    EXPECT_EQ(missing.getError(), "cannot bind to interface qvr-nosuch0: No such device");
}

TEST_F(OPingSandboxTest, TtlLimitsTheHops)
{
    // peer3 is two hops away: the router in peer2 answers a TTL of 1 with
    // "time exceeded", which is no echo reply.
    struct Case {
        int ttl;
        int answered;
    };
    // A TTL of 1 ends at peer2's router, 2 is just enough for the two hops to peer3, and 64 shows
    // that larger values pass too.
    for (const Case c : {Case {1, 0}, Case {2, 1}, Case {64, 1}}) {
        OPing ping(AF_INET);
        ping.setTimeout(1);
        ping.setTtl(c.ttl);
        ASSERT_TRUE(ping.addHost("10.202.0.2"));
        EXPECT_EQ(ping.run(), c.answered) << "ttl " << c.ttl << ": " << ping.getError();
    }
}

} // namespace
