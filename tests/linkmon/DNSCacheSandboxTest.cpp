// The DNS cache through the real dig, against dnsmasq in a peer namespace
// (10.0.0.53); a recording dig first on PATH counts the processes.
#include "linkmon/DNSCache.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/HbClient.h"
#include "linkmon/DigOnPath.h"
#include "support/BackgroundProgram.h"
#include "support/ChildProcess.h"
#include "support/VethNamespace.h"
#include "support/WaitFor.h"

namespace {

// Fixture giving each test a veth namespace pair, dnsmasq in the peer namespace and a recording
// dig. Members are destroyed in reverse order, so the cache goes first, then dig, then dnsmasq,
// and the namespace last, after nothing runs in it any more.
class DNSCacheSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        veth = std::make_unique<testsupport::VethNamespace>("dnsc");
        veth->setUp({"10.0.0.5/24"}, {"10.0.0.53/24"}, 1500);
        // dnsmasq answers target.test with both A and AAAA records and v4only.test with an A
        // record only; with --no-resolv and --no-hosts it has no other answers.
        dnsmasq = std::make_unique<testsupport::BackgroundProgram>(std::vector<std::string> {
            "ip", "netns", "exec", veth->name(), "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--pid-file",
            "--user=root", "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=10.0.0.53",
            "--address=/target.test/10.0.0.1", "--address=/target.test/fd00::1", "--address=/v4only.test/10.0.0.2"});
        // Polls dnsmasq every 50 ms for up to 30 s before any test runs. The probe calls
        // /usr/bin/dig by its full path, which bypasses PATH, so the recording dig never sees it.
        ASSERT_TRUE(testsupport::waitFor(
            [] {
                testsupport::ChildResult r = testsupport::runProgram(
                    {"/usr/bin/dig", "@10.0.0.53", "+short", "+time=1", "+tries=1", "-t", "A", "target.test"});
                return r.exited && r.exitStatus == 0 && r.out == "10.0.0.1\n";
            },
            std::chrono::seconds(30), std::chrono::milliseconds(50)))
            << "dnsmasq does not answer";
    }

    bool resolve(const std::string& name, IpAddr& addr4, IpAddr& addr6)
    {
        // Passes the namespace's dnsmasq as the only server and leaves the other address argument
        // unset.
        return cache.resolve(name, {IpAddr::fromString("10.0.0.53")}, IpAddr(), addr4, addr6);
    }

    std::unique_ptr<testsupport::VethNamespace> veth;
    std::unique_ptr<testsupport::BackgroundProgram> dnsmasq;
    // The recorded dig execs the real one with the same arguments, so runs() logs each call while
    // the answers stay real.
    testsupport::DigOnPath dig {"exec /usr/bin/dig \"$@\""};
    DNSCache cache;
};

TEST_F(DNSCacheSandbox, BothFamiliesOnceWithin180Seconds)
{
    IpAddr addr4;
    IpAddr addr6;
    ASSERT_TRUE(resolve("target.test", addr4, addr6));
    EXPECT_EQ("10.0.0.1", addr4.toString());
    EXPECT_EQ("fd00::1", addr6.toString());
    // One resolve costs exactly two dig runs, A first and then AAAA, each with +short and
    // +nocookie.
    EXPECT_EQ((std::vector<std::string> {"dig @10.0.0.53 -t A +short +nocookie target.test",
                                         "dig @10.0.0.53 -t AAAA +short +nocookie target.test"}),
              dig.runs());

    IpAddr cached4;
    IpAddr cached6;
    ASSERT_TRUE(cache.lookup("target.test", cached4, cached6));
    EXPECT_EQ(addr4, cached4);
    EXPECT_EQ(addr6, cached6);
    // The lookup is answered from the cache, so the count stays at two.
    EXPECT_EQ(2u, dig.runs().size());
}

TEST_F(DNSCacheSandbox, ANameWithOnlyAnARecordKeepsAnUnsetIpv6Address)
{
    IpAddr addr4;
    IpAddr addr6;
    ASSERT_TRUE(resolve("v4only.test", addr4, addr6));
    EXPECT_EQ("10.0.0.2", addr4.toString());
    EXPECT_FALSE(addr6.isSet());
    IpAddr cached4;
    IpAddr cached6;
    ASSERT_TRUE(cache.lookup("v4only.test", cached4, cached6));
    EXPECT_FALSE(cached6.isSet());
    // A name with no AAAA record still costs both queries.
    EXPECT_EQ(2u, dig.runs().size());

    // A name dnsmasq cannot resolve fails, and nothing is cached for it.
    EXPECT_FALSE(resolve("unknown.test", addr4, addr6));
    EXPECT_FALSE(cache.lookup("unknown.test", addr4, addr6));
}

TEST_F(DNSCacheSandbox, TheThreadsHeartbeatIsWithdrawnWhileDigRuns)
{
    // The watchdog: a UDP socket on the loopback.
    const int watchdog = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(watchdog, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(watchdog, reinterpret_cast<sockaddr*>(&address), sizeof address));
    socklen_t length = sizeof address;
    ASSERT_EQ(0, getsockname(watchdog, reinterpret_cast<sockaddr*>(&address), &length));
    auto received = [watchdog] {
        std::vector<std::string> texts;
        char buffer[512];
        for (ssize_t n; (n = recv(watchdog, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            texts.emplace_back(buffer, static_cast<size_t>(n));
        return texts;
    };

    // Points the heartbeat client at the watchdog socket's kernel-chosen port.
    HbClient::init("hip", "127.0.0.1", ntohs(address.sin_port));
    HbClient client("monitor-1", 60);
    HbClient::hbc = &client;
    // Drops whatever was already sent, so that only datagrams caused by the resolves are compared.
    received();
    IpAddr addr4;
    IpAddr addr6;
    EXPECT_TRUE(resolve("192.0.2.1", addr4, addr6));
    // A literal address needs no dig run, so the heartbeat is left alone.
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(resolve("target.test", addr4, addr6));
    using namespace std::string_literals;
    // Resolving a name withdraws the thread's heartbeat before dig runs and registers it again
    // afterwards with the same rate. Each datagram ends in a NUL byte.
    EXPECT_EQ(
        (std::vector<std::string> {"unregister\nhip/monitor-1\n\0"s,
                                   "register\n{\"service\":\"hip\",\"thread\":\"monitor-1\",\"rate\":\"60\"}\0"s}),
        received());
    // Detaches the global pointer before the stack client goes out of scope.
    HbClient::hbc = nullptr;
    HbClient::unregisterService();
    close(watchdog);
}

} // namespace
