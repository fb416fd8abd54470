// Uplink failover end to end: one daemon of the firmware kind in the
// sandbox's own namespace (entered as "default" through /run/netns/default),
// two veth uplinks into an "isp" namespace that holds the ping target and the
// management server stand-in on its loopback. The links come from
// platform.json, the link manager's configuration from the server; the test
// breaks the first uplink four ways and times the switch to the second.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <chrono>
#include <cstdio>

#include "integration/OverlayHarness.h"
#include "integration/OverlayTunnel.h"
#include "support/KernelNames.h"
#include "support/ManagementServerStandin.h"
#include "support/TestCa.h"
#include "support/TestIdentity.h"

namespace {

using namespace overlaytest;
using Clock = std::chrono::steady_clock;

constexpr const char* kServer = "10.0.9.9";

class LinkFailover : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sandbox's own namespace under the name the daemon returns to.
        mkdir("/run/netns", 0755);
        writeFile("/run/netns/default", "");
        ASSERT_EQ(0, mount("/proc/self/ns/net", "/run/netns/default", nullptr, MS_BIND, nullptr));
        defaultBound = true;

        std::string error;
        ASSERT_TRUE(run({"ip", "netns", "add", isp}, &error)) << error;
        for (int i = 0; i < 2; ++i) {
            const std::string n = std::to_string(i + 1);
            ASSERT_TRUE(
                run({"ip", "link", "add", uplink[i], "type", "veth", "peer", "name", peer[i], "netns", isp}, &error))
                << error;
            ASSERT_TRUE(run({"ip", "addr", "add", "10.0." + n + ".2/24", "dev", uplink[i]}, &error)) << error;
            ASSERT_TRUE(run({"ip", "link", "set", uplink[i], "up"}, &error)) << error;
            ASSERT_TRUE(run({"ip", "-n", isp, "addr", "add", "10.0." + n + ".1/24", "dev", peer[i]}, &error)) << error;
            ASSERT_TRUE(run({"ip", "-n", isp, "link", "set", peer[i], "up"}, &error)) << error;
            ASSERT_TRUE(run({"ip", "route", "add", "default", "via", "10.0." + n + ".1", "dev", uplink[i], "metric",
                             std::to_string(100 * (i + 1))},
                            &error))
                << error;
        }
        // As a real gateway: ARP answered only for the receiving port's own
        // addresses, else a ping bound to an uplink without a route would
        // still find the target on-link.
        ASSERT_TRUE(run({"ip", "netns", "exec", isp, "sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=1"}, &error))
            << error;
        // No dummy devices in this kernel: the target lives on the loopback.
        ASSERT_TRUE(run({"ip", "-n", isp, "link", "set", "lo", "up"}, &error)) << error;
        ASSERT_TRUE(run({"ip", "-n", isp, "addr", "add", std::string(kServer) + "/32", "dev", "lo"}, &error)) << error;

        ASSERT_TRUE(stageNode(node, id, identity, "11", "DEBUG", error)) << error;
        serverCa.issue("server", "/CN=m2", std::string("IP:") + kServer);
        ASSERT_TRUE(trustCa(node, "server-ca.pem", serverCa.file("ca.pem"), error)) << error;
        writeFile(node.profileDir() + "mapconfig.static", std::string("map_uri=https://") + kServer + ":8096\n");
        const std::string conf = node.profileDir() + "nodrik.conf";
        writeFile(conf, readFile(conf) +
                            "lm.lm_ping.ips=10.0.9.9\nlm.lm_ping.freq_s=10\nlm.lm_ping.timeout=2\n"
                            "lm.lm_ping.min_fail=2\nlm.lm_linkstat.freq_s=10\n" +
                            extraSettings);
        writeFile(node.profileDir() + "platform.json", platform());
        node.addEnvironment("QVR_SERVICE_KIND=firmware");

        options.cert = serverCa.file("server.pem");
        options.key = serverCa.file("server.key");
        options.clientCa = identity.caCertificatePath();
        options.lines = true;
        options.https = false;
        options.listen = kServer;
        options.netns = isp;
        writeFile(work.file("scenario.json"), scenario());
        options.scenario = work.file("scenario.json");
        resumeSession();
        ASSERT_TRUE(node.start());
    }
    void TearDown() override
    {
        if (HasFailure() && node.running())
            std::printf("%s\n--- lm ---\n%s\n", node.log().c_str(), lm().c_str());
        node.stop();
        server.reset();
        for (const std::string& link : uplink)
            testsupport::removeLink(link);
        run({"ip", "netns", "del", isp}, nullptr);
        if (defaultBound)
            umount2("/run/netns/default", MNT_DETACH);
        unlink("/run/netns/default");
    }

    std::string platform() const
    {
        std::string ports, links;
        for (int i = 0; i < 2; ++i) {
            const std::string n = std::to_string(i + 1);
            ports += std::string(i ? "," : "") + R"({"label":"WAN)" + n + R"(","num":)" + n +
                     R"(,"type":"ethernet","interfaces":[{"ifname":")" + uplink[i] + R"("}]})";
            links += std::string(i ? "," : "") + R"({"id":)" + n + R"(,"name":"wan)" + n +
                     R"(","role":"shared","prio":)" + n + R"(,"interfaces":[")" + uplink[i] +
                     R"("],"ip_configs":[{"proto":"static","addrfam":"ipv4","ipaddr":"10.0.)" + n +
                     R"(.2/24","gateway":"10.0.)" + n + R"(.1"}]})";
        }
        return R"({"ports":[)" + ports + R"(],"links":[)" + links + "]}";
    }
    std::string scenario() const
    {
        return R"({"new_session": {"status": "success", "managed": true, "instance_uid": "i1", "version": "2.1.0",)"
               R"( "capabilities": {"oru_publish": {"underlay_ips": true}}}, "shared_key": "k1",)"
               R"( "channels": {"nodrik:)" +
               id.uid +
               R"(:attributes": {"peer_id": 1, "managed": true,)"
               R"( "link_manager": {"traffic_types": ["any"]}}}})";
    }
    std::string lm() const { return stateFile(node, "lm"); }
    bool lmHas(const std::string& line) const { return ("\n" + lm()).find("\n" + line + "\n") != std::string::npos; }
    // Seconds until the lm file shows the line; -1 after `limit` seconds.
    double secondsUntil(const std::string& line, int limit) const
    {
        auto start = Clock::now();
        if (!waitFor([&] { return lmHas(line); }, limit))
            return -1;
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    // Whether a recorded underlay publish names the address.
    bool publishes(const std::string& address) const
    {
        for (const std::string& event : server->lineEvents())
            if (event.find("underlay_ips") != std::string::npos && event.find(address) != std::string::npos)
                return true;
        return false;
    }
    void settle()
    {
        ASSERT_TRUE(waitFor([&] { return lmHas("selected[4]=1") && lmHas("1.score[4]=2"); }, 60)) << lm();
        ASSERT_TRUE(node.waitForLog("LinkManagerBase::do_select switching active port", 10));
        ASSERT_TRUE(waitFor([&] { return publishes("10.0.1.2"); }, 30));
    }
    // While the management session runs over the active link, the link
    // manager counts it as proven ("lm_m2status", score 2) whatever the pings
    // say; a session over a link that fails otherwise ends when the server
    // stops answering. The stand-in is stopped to end it at once.
    void dropSession() { server.reset(); }
    void resumeSession() { server = std::make_unique<testsupport::ManagementServerStandin>(options); }
    static void report(const char* what, double seconds) { std::printf("switch after %s: %.1f s\n", what, seconds); }
    // nft in place of iptables, which this machine lacks.
    bool inIsp(std::vector<std::string> words, std::string& error)
    {
        const std::vector<std::string> nft {"ip", "netns", "exec", isp, "nft"};
        words.insert(words.begin(), nft.begin(), nft.end());
        return run(words, &error);
    }
    // Drops what arrives from the first uplink at its peer and matches the
    // words (none: everything).
    bool dropOnFirstUplink(std::vector<std::string> match, std::string& error)
    {
        if (!filtering) {
            if (!inIsp({"add", "table", "inet", "qvr"}, error) ||
                !inIsp({"add", "chain", "inet", "qvr", "input", "{ type filter hook input priority 0 ; }"}, error))
                return false;
            filtering = true;
        }
        std::vector<std::string> rule {"add", "rule", "inet", "qvr", "input", "iifname", peer[0]};
        rule.insert(rule.end(), match.begin(), match.end());
        rule.push_back("drop");
        return inIsp(rule, error);
    }

    // Further lines of nodrik.conf, set before SetUp.
    std::string extraSettings;
    std::string isp = testsupport::uniqueName("isp");
    std::string uplink[2] = {testsupport::uniqueKernelName("up"), testsupport::uniqueKernelName("up")};
    std::string peer[2] = {testsupport::uniqueKernelName("isp"), testsupport::uniqueKernelName("isp")};
    bool defaultBound = false;
    bool filtering = false;
    OverlayNode node {"lfo", "default", "10.0.1.2"};
    NodeIdentity id = [] {
        NodeIdentity own;
        own.deviceId = "4711";
        own.peerId = 1;
        return own;
    }();
    testsupport::TestIdentity identity;
    testsupport::TestCa serverCa {"Server CA"};
    testsupport::TempDir work;
    testsupport::ManagementServerStandin::Options options;
    std::unique_ptr<testsupport::ManagementServerStandin> server;
};

TEST_F(LinkFailover, PingsDroppedSwitchToTheSecondUplinkAndBack)
{
    settle();
    std::string error;
    ASSERT_TRUE(dropOnFirstUplink({"ip", "protocol", "icmp"}, error)) << error;
    dropSession();
    double away = secondsUntil("selected[4]=2", 28);
    report("pings dropped", away);
    ASSERT_GE(away, 0) << lm();
    resumeSession();
    EXPECT_TRUE(waitFor([&] { return publishes("10.0.2.2"); }, 30));
    // The first link's own pings keep it away, where its priority alone
    // would bring it back.
    EXPECT_TRUE(waitFor([&] { return lmHas("1.lm_ping.score[4]=1 (1,1)"); }, 28)) << lm();
    EXPECT_TRUE(lmHas("selected[4]=2")) << lm();

    ASSERT_TRUE(inIsp({"flush", "chain", "inet", "qvr", "input"}, error)) << error;
    double back = secondsUntil("selected[4]=1", 28);
    report("pings back", back);
    EXPECT_GE(back, 0) << lm();
}

TEST_F(LinkFailover, ALinkGoingDownSwitchesAtOnce)
{
    settle();
    std::string error;
    ASSERT_TRUE(run({"ip", "-n", isp, "link", "set", peer[0], "down"}, &error)) << error;
    double away = secondsUntil("selected[4]=2", 8);
    report("carrier lost", away);
    ASSERT_GE(away, 0) << lm();
    const std::string state = lm();
    const size_t at = state.find("1.state=");
    ASSERT_NE(std::string::npos, at);
    EXPECT_NE(std::string::npos, state.substr(at, state.find('\n', at) - at).find("up:0")) << state;
}

TEST_F(LinkFailover, ARemovedDefaultRouteSwitches)
{
    settle();
    std::string error;
    ASSERT_TRUE(run({"ip", "route", "del", "default", "via", "10.0.1.1", "dev", uplink[0]}, &error)) << error;
    dropSession();
    double away = secondsUntil("selected[4]=2", 28);
    report("route removed", away);
    ASSERT_GE(away, 0) << lm();
    EXPECT_TRUE(waitFor([&] { return lmHas("1.lm_ping.score[4]=1 (1,1)"); }, 28)) << lm();
    EXPECT_TRUE(lmHas("selected[4]=2")) << lm();
}

// The session ends on its own: the server stays up behind the second uplink
// while the first one goes silent. It renews every 5 s and waits 5 s for an
// answer.
class LinkFailoverSilentLink : public LinkFailover {
protected:
    LinkFailoverSilentLink() { extraSettings = "map_renew_interval=5\nm2_message_timeout=5\n"; }
};

// The first uplink's pings fail while the session still proves it; then it
// drops everything. No ping result changes after that: the end of the
// session alone must hand over to the second uplink, and the client comes
// back over it.
TEST_F(LinkFailoverSilentLink, SessionEndingOverAProvenLinkHandsOverWithinAPingPeriod)
{
    settle();
    std::string error;
    ASSERT_TRUE(dropOnFirstUplink({"ip", "protocol", "icmp"}, error)) << error;
    ASSERT_TRUE(waitFor([&] { return lmHas("1.lm_ping.score[4]=1 (1,1)"); }, 60)) << lm();
    ASSERT_TRUE(lmHas("selected[4]=1")) << lm();
    ASSERT_TRUE(lmHas("1.lm_m2status.score[4]=2 (2)")) << lm();

    ASSERT_TRUE(dropOnFirstUplink({}, error)) << error;
    const auto broken = Clock::now();
    ASSERT_TRUE(node.waitForLog("MapClient error flag is set - will disconnect and try to reconnect", 90));
    std::printf("session ended %.1f s after the first uplink went silent\n",
                std::chrono::duration<double>(Clock::now() - broken).count());
    // One ping period (lm.lm_ping.freq_s).
    const double away = secondsUntil("selected[4]=2", 10);
    report("the session ended", away);
    ASSERT_GE(away, 0) << lm();
    const double back = secondsUntil("2.lm_m2status.score[4]=2 (2)", 90);
    std::printf("session back over the second uplink %.1f s after the switch\n", back);
    EXPECT_GE(back, 0) << lm();
    EXPECT_TRUE(lmHas("selected[4]=2")) << lm();
    EXPECT_TRUE(publishes("10.0.2.2"));
}

} // namespace
