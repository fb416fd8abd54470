// Uplink failover end to end: one daemon of the firmware kind in the
// sandbox's own namespace (entered as "default" through /run/netns/default),
// two veth uplinks into an "isp" namespace that holds the ping target and the
// management server stand-in on its loopback. The links come from
// platform.json, the link manager's configuration from the server; the test
// breaks the first uplink four ways and times the switch to the second.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "integration/OverlayHarness.h"
#include "integration/OverlayTunnel.h"
#include "support/KernelNames.h"
#include "support/ManagementServerStandin.h"
#include "support/TestCa.h"
#include "support/TestIdentity.h"
#include "support/WaitFor.h"

namespace {

using namespace overlaytest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr const char* kServer = "10.0.9.9";
constexpr const char* kSwitching = "LinkManagerBase::do_select switching active port: prev=";

// The link manager's times with the settings of SetUp. A ping run starts
// freq_s after the last one ended, at the scheduler's next one-second poll,
// and waits up to its timeout for an answer: a run follows the last within
// kPingPeriod. A link loses its pings' "good" after min_fail runs in a row
// without an answer.
constexpr int kPingFreqSeconds = 10;
constexpr int kPingTimeoutSeconds = 2;
constexpr int kMinFail = 2;
constexpr auto kPingFreq = std::chrono::seconds(kPingFreqSeconds);
constexpr auto kSchedulerPoll = 1s;
constexpr auto kPingPeriod = kPingFreq + std::chrono::seconds(kPingTimeoutSeconds) + kSchedulerPoll;
// What a switch costs beyond the timers: the run's own work, the selection
// and the writing of the lm file.
constexpr auto kSwitchWork = 1s;
// Pings lost: the run under way may still have had its answer, then
// min_fail runs go unanswered.
constexpr auto kPingsLostSwitch = kMinFail * kPingPeriod + kSwitchWork;
// Pings back: the run under way may still time out, the next one answers.
constexpr auto kPingsBackSwitch = kPingPeriod + kSwitchWork;
// A lost carrier: the network monitor reports a link change after two quiet
// seconds, looked at by its timer, which runs with the dispatcher's idle pass
// every three seconds; the link status monitor it asks for runs at the
// scheduler's next poll. Each link or address event (the kernel's own after a
// link goes down) starts the quiet seconds again, so the switch is timed from
// the last.
constexpr auto kIdlePass = 3s;
constexpr auto kCarrierSwitch = 2s + kIdlePass + kSchedulerPoll + kSwitchWork;
// The sanitizer trees run the daemon's work several times slower: what the
// switches above may take there in addition. The timers are the same.
constexpr auto kSanitizerSwitchWork = 2s;
// The end of a session that alone proved the active link hands over at
// once; the promise is one ping period, the time a ping result could
// otherwise take to bring the selection along.
constexpr auto kSessionEndSwitch = kPingFreq;

// The sandbox's link and address events, stamped by "ip -ts monitor" on the
// clock of the daemon's log: the events the network monitor receives.
class EventRecorder {
public:
    explicit EventRecorder(const std::string& file) : file_(file)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const char* argv[] = {"ip", "-ts", "monitor", "link", "address", nullptr};
        if (posix_spawnp(&pid_, "ip", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~EventRecorder()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    std::string text() const { return readFile(file_); }
    // The stamp of the last event recorded before `until`.
    std::optional<std::chrono::microseconds> lastBefore(std::chrono::microseconds until) const
    {
        std::optional<std::chrono::microseconds> last;
        const std::string events = text();
        for (size_t at = 0; at < events.size();) {
            const size_t end = std::min(events.find('\n', at), events.size());
            int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
            if (std::sscanf(events.c_str() + at, "[%d-%d-%dT%d:%d:%d.%d]", &year, &month, &day, &hour, &minute, &second,
                            &micros) == 7) {
                const auto stamp = wallStamp(year, month, day, hour, minute, second, micros);
                if (stamp < until)
                    last = stamp;
            }
            at = end + 1;
        }
        return last;
    }

private:
    std::string file_;
    pid_t pid_ = -1;
};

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
                            "lm.lm_ping.ips=10.0.9.9\nlm.lm_ping.freq_s=" + std::to_string(kPingFreqSeconds) +
                            "\nlm.lm_ping.timeout=" + std::to_string(kPingTimeoutSeconds) +
                            "\nlm.lm_ping.min_fail=" + std::to_string(kMinFail) + "\nlm.lm_linkstat.freq_s=10\n" +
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
    // How long until the lm file shows the line; nothing when it did not
    // within the cap (a wait's cap, scaled by the load; bounds are asserted
    // against the time returned).
    std::optional<std::chrono::milliseconds> timeUntil(const std::string& line,
                                                       std::chrono::seconds cap = 120s) const
    {
        return testsupport::timeUntil([&] { return lmHas(line); }, cap, 50ms);
    }
    // The switch to the link the lm file shows as `selected`, timed by the
    // daemon's own log: from `from` (on the log's clock, taken once the
    // trigger's command returned) to its first switch logged after the
    // offset `logged` (the log's size before the trigger); below zero when
    // the switch came while the command ran. Nothing when the lm file did
    // not show it within the cap.
    std::optional<std::chrono::milliseconds> switchTime(const std::string& selected, size_t logged,
                                                        std::chrono::microseconds from) const
    {
        if (!timeUntil(selected))
            return std::nullopt;
        std::optional<LoggedLine> switched;
        if (!waitFor([&] { return (switched = loggedAt(node.log(), kSwitching, logged)).has_value(); }))
            return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(switched->stamp - from);
    }
    // A switch that came within the cap, reported, and asserted against the
    // product's bound.
    void expectSwitchWithin(const char* what, const std::optional<std::chrono::milliseconds>& took,
                            std::chrono::milliseconds bound) const
    {
        ASSERT_TRUE(took.has_value()) << what << ": no switch at all\n" << lm();
        const std::chrono::milliseconds limit = testsupport::productBound(bound, kSanitizerSwitchWork);
        std::printf("switch after %s: %.1f s (bound %.1f s)\n", what, Seconds(*took).count(), Seconds(limit).count());
        EXPECT_LE(*took, limit) << what << "\n" << lm();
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
    size_t logged = node.log().size();
    ASSERT_TRUE(dropOnFirstUplink({"ip", "protocol", "icmp"}, error)) << error;
    dropSession();
    ASSERT_NO_FATAL_FAILURE(
        expectSwitchWithin("pings dropped", switchTime("selected[4]=2", logged, logClockNow()), kPingsLostSwitch));
    resumeSession();
    EXPECT_TRUE(waitFor([&] { return publishes("10.0.2.2"); }, 30));
    // The first link's own pings keep it away, where its priority alone
    // would bring it back.
    EXPECT_TRUE(waitFor([&] { return lmHas("1.lm_ping.score[4]=1 (1,1)"); }, 60)) << lm();
    EXPECT_TRUE(lmHas("selected[4]=2")) << lm();

    logged = node.log().size();
    ASSERT_TRUE(inIsp({"flush", "chain", "inet", "qvr", "input"}, error)) << error;
    expectSwitchWithin("pings back", switchTime("selected[4]=1", logged, logClockNow()), kPingsBackSwitch);
}

TEST_F(LinkFailover, ALinkGoingDownSwitchesAtOnce)
{
    settle();
    std::string error;
    EventRecorder events(work.file("events"));
    ASSERT_TRUE(events.started());
    // An event of its own, made until it shows, tells that the recorder listens.
    int probes = 0;
    ASSERT_TRUE(waitFor([&] {
        run({"ip", "link", "set", uplink[1], "alias", "probe" + std::to_string(++probes)}, nullptr);
        return events.text().find(uplink[1] + "@") != std::string::npos;
    })) << events.text();
    const size_t logged = node.log().size();
    const auto down = logClockNow();
    ASSERT_TRUE(run({"ip", "-n", isp, "link", "set", peer[0], "down"}, &error)) << error;
    ASSERT_TRUE(timeUntil("selected[4]=2").has_value()) << lm();
    // Timed by the daemon's own log, from the last event it received before
    // the switch: how late the test looked is no part of the switch.
    std::optional<LoggedLine> selected;
    ASSERT_TRUE(waitFor([&] {
        selected = loggedAt(node.log(), kSwitching, logged);
        return selected.has_value();
    })) << node.log();
    const auto settled = events.lastBefore(selected->stamp);
    ASSERT_TRUE(settled.has_value() && *settled >= down) << events.text();
    std::printf("switch %.1f s after the link went down\n", Seconds(selected->stamp - down).count());
    ASSERT_NO_FATAL_FAILURE(expectSwitchWithin(
        "carrier lost", std::chrono::duration_cast<std::chrono::milliseconds>(selected->stamp - *settled),
        kCarrierSwitch))
        << events.text();
    const std::string state = lm();
    const size_t at = state.find("1.state=");
    ASSERT_NE(std::string::npos, at);
    EXPECT_NE(std::string::npos, state.substr(at, state.find('\n', at) - at).find("up:0")) << state;
}

TEST_F(LinkFailover, ARemovedDefaultRouteSwitches)
{
    settle();
    std::string error;
    const size_t logged = node.log().size();
    ASSERT_TRUE(run({"ip", "route", "del", "default", "via", "10.0.1.1", "dev", uplink[0]}, &error)) << error;
    dropSession();
    ASSERT_NO_FATAL_FAILURE(
        expectSwitchWithin("route removed", switchTime("selected[4]=2", logged, logClockNow()), kPingsLostSwitch));
    EXPECT_TRUE(waitFor([&] { return lmHas("1.lm_ping.score[4]=1 (1,1)"); }, 60)) << lm();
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
    std::printf("session ended %.1f s after the first uplink went silent\n", Seconds(Clock::now() - broken).count());
    ASSERT_TRUE(timeUntil("selected[4]=2").has_value()) << lm();
    // Timed by the daemon's own log: from the unanswered renewal that ended
    // the session to the switch.
    const std::string ended = "missing status response for message";
    std::optional<LoggedLine> end, selected;
    ASSERT_TRUE(waitFor([&] {
        const std::string log = node.log();
        return (end = loggedAt(log, ended)) && (selected = loggedAt(log, kSwitching, end->end));
    })) << node.log();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(selected->stamp - end->stamp);
    std::printf("switch after the session ended: %.3f s (bound %.1f s)\n", Seconds(took).count(),
                Seconds(kSessionEndSwitch).count());
    EXPECT_LT(took, testsupport::productBound(kSessionEndSwitch));
    const auto back = timeUntil("2.lm_m2status.score[4]=2 (2)");
    ASSERT_TRUE(back.has_value()) << lm();
    std::printf("session back over the second uplink %.1f s after the switch\n", Seconds(*back).count());
    EXPECT_TRUE(lmHas("selected[4]=2")) << lm();
    // The client publishes its new underlay address once it is back.
    EXPECT_TRUE(waitFor([&] { return publishes("10.0.2.2"); }, 30));
}

} // namespace
