// Two daemons keep their tunnel up past the failure time-out: idle
// associations exchange keepalive UPDATEs that the peer acknowledges, and SAs
// whose lifetime runs out are rekeyed by UPDATE on both sides, with traffic
// still flowing on the new SPIs; rekeys both sides start at once settle on
// one rekey with the same SPIs and keys on both sides.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/OverlayHarness.h"
#include "integration/OverlayTunnel.h"

namespace {

using overlaytest::countOf;
using overlaytest::OverlayNode;
using overlaytest::OverlayPair;
using overlaytest::OverlayTunnel;
using overlaytest::readFile;
using overlaytest::waitFor;

// Keepalives after 5 s of idleness (the harness's setting) and SAs that must
// be rekeyed after 15 s. The failure time-out stays at its default (25 s).
constexpr const char* kTimers = "sa_lifetime=15\n";

class TunnelUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair.ok()) << pair.error();
        ASSERT_TRUE(tunnel.stage()) << tunnel.error();
        for (OverlayNode* node : {&pair.a(), &pair.b()}) {
            const std::string conf = node->profileDir() + "hip.conf";
            overlaytest::writeFile(conf, readFile(conf) + kTimers);
        }
    }

    std::string startBoth() { return tunnel.startBoth(); }

    testsupport::ChildResult ping(const OverlayNode& from, const OverlayNode& to)
    {
        return from.exec({"ping", "-c", "3", "-i", "0.5", "-w", "20", tunnel.identity(to).lsi}, 30);
    }

    std::string logs() const { return tunnel.logs(); }

    OverlayPair pair;
    OverlayTunnel tunnel {pair};
};

TEST_F(TunnelUpdate, KeepalivesAndRekeysKeepTheTunnelUpPastTheFailureTimeout)
{
    ASSERT_EQ(startBoth(), "") << logs();
    OverlayNode& a = pair.a();
    OverlayNode& b = pair.b();
    testsupport::ChildResult first = ping(a, b);
    ASSERT_EQ(first.exitStatus, 0) << first.out << first.err << logs();
    ASSERT_TRUE(a.waitForLog("Base exchange completed")) << logs();

    // Idle for longer than the failure time-out: keepalives and their
    // acknowledgements, and the rekey the SA lifetime asks for.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor(
        [&] {
            std::string both = a.log() + b.log();
            return countOf(both, "UPDATE (keep-alive) init id=") >= 2 && countOf(both, "Update completed (rekey)") >= 2;
        },
        40))
        << logs();
    std::this_thread::sleep_until(start + std::chrono::seconds(40));

    for (OverlayNode* node : {&a, &b}) {
        EXPECT_EQ(node->log().find("UPDATE not acknowledged (timeout)"), std::string::npos) << node->name() << logs();
        EXPECT_EQ(node->log().find("Close initiated"), std::string::npos) << node->name();
    }
    EXPECT_NE((b.log()).find("UPDATE (keep-alive) resp id="), std::string::npos) << logs();
    testsupport::ChildResult later = ping(a, b);
    EXPECT_EQ(later.exitStatus, 0) << later.out << later.err << logs();
    testsupport::ChildResult back = ping(b, a);
    EXPECT_EQ(back.exitStatus, 0) << back.out << back.err << logs();
    // Still the one association, not a new base exchange.
    EXPECT_EQ(countOf(a.log(), "Base exchange completed"), 1) << logs();
}

// The SPIs each completed rekey logged, in order: (in, out).
std::vector<std::pair<std::string, std::string>> rekeySpis(const std::string& log)
{
    std::vector<std::pair<std::string, std::string>> spis;
    static const std::regex line("SPIs in = (0x[0-9a-f]+) out = (0x[0-9a-f]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        spis.emplace_back((*it)[1], (*it)[2]);
    return spis;
}

// The longest run of echo requests without a reply in a ping's output.
int longestMiss(const std::string& out)
{
    static const std::regex reply("icmp_seq=([0-9]+)");
    int last = 0, longest = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), reply); it != std::sregex_iterator(); ++it) {
        int seq = std::stoi((*it)[1]);
        longest = std::max(longest, seq - last - 1);
        last = std::max(last, seq);
    }
    return last == 0 ? -1 : longest;
}

// The warnings of a daemon's log but the management connection's, which
// these daemons have none of and look for in vain every few seconds.
size_t warnings(const std::string& log)
{
    return countOf(log, "[WARNING") - countOf(log, "could not find any MAP servers");
}

// Ends the pings a test started in the node's namespace as Ctrl-C would, so
// that they print what they saw.
void interruptPings(const OverlayNode& node)
{
    const testsupport::ChildResult pids = testsupport::runProgram({"ip", "netns", "pids", node.netns()});
    std::istringstream list(pids.out);
    for (pid_t pid; list >> pid;)
        if (readFile("/proc/" + std::to_string(pid) + "/comm") == "ping\n")
            kill(pid, SIGINT);
}

// Both daemons start a rekey at once, fifty times: HIP is held back on both
// sides until each sent its own, so each side's rekey meets the other's.
// One rekey completes per round, with the same SPIs and keys on both sides
// (no packet fails its decryption), neither side warns, and a ping every
// 0.2 s misses nothing for longer than a second.
TEST_F(TunnelUpdate, RekeysStartedOnBothSidesAtOnceSettleOnOne)
{
    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        const std::string conf = node->profileDir() + "hip.conf";
        overlaytest::writeFile(conf, readFile(conf) + "packet_timeout=1\nsa_lifetime=600\n");
    }
    ASSERT_EQ(startBoth(), "") << logs();
    OverlayNode& a = pair.a();
    OverlayNode& b = pair.b();
    ASSERT_EQ(ping(a, b).exitStatus, 0) << logs();
    ASSERT_TRUE(b.waitForLog("Base exchange completed")) << logs();

    constexpr int kRounds = 50;
    const size_t warningsBefore = warnings(a.log() + b.log());
    auto pings = std::async(std::launch::async, [&] {
        return a.exec({"ping", "-i", "0.2", "-w", "1200", tunnel.identity(b).lsi}, 1300);
    });
    const std::string hold = "add table inet crossing; add chain inet crossing in "
                             "{ type filter hook input priority 0; }; "
                             "add rule inet crossing in udp dport 10500 @th,64,32 0 drop";
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        for (OverlayNode* node : {&a, &b})
            ASSERT_EQ(node->exec({"nft", hold}).exitStatus, 0);
        // A side whose keepalive waits for its ACK starts its rekey once
        // that is done: it says so at once.
        const auto asked = [](const OverlayNode& node) {
            const std::string log = node.log();
            return countOf(log, "Initiating rekey for association") + countOf(log, "waits for the update under way");
        };
        const size_t askedA = asked(a), askedB = asked(b);
        for (OverlayNode* node : {&a, &b})
            ASSERT_TRUE(node->writeToPipe(OverlayTunnel::configPipe(*node), R"({ "msg": "rekey_tunnels" })"));
        EXPECT_TRUE(waitFor([&] { return asked(a) > askedA && asked(b) > askedB; })) << logs();
        for (OverlayNode* node : {&a, &b})
            ASSERT_EQ(node->exec({"nft", "delete table inet crossing"}).exitStatus, 0);
        EXPECT_TRUE(waitFor([&] {
            return countOf(a.log(), "Update completed (rekey)") >= size_t(round) &&
                   countOf(b.log(), "Update completed (rekey)") >= size_t(round);
        })) << logs();
    }
    interruptPings(a);
    const testsupport::ChildResult pinged = pings.get();
    std::vector<std::pair<std::string, std::string>> spisA = rekeySpis(a.log()), spisB = rekeySpis(b.log());
    ASSERT_EQ(spisA.size(), size_t(kRounds)) << logs();
    ASSERT_EQ(spisB.size(), size_t(kRounds)) << logs();
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(spisA[i].first, spisB[i].second) << i;
        EXPECT_EQ(spisA[i].second, spisB[i].first) << i;
    }
    for (OverlayNode* node : {&a, &b}) {
        EXPECT_EQ(countOf(node->log(), "EVP_DecryptFinal_ex() error"), 0u) << node->name();
        EXPECT_EQ(countOf(node->log(), "is unknown"), 0u) << node->name();
    }
    EXPECT_EQ(warnings(a.log() + b.log()), warningsBefore) << logs();
    int missed = longestMiss(pinged.out);
    EXPECT_GE(missed, 0) << pinged.out;
    EXPECT_LE(missed, 4) << pinged.out << logs(); // 5 misses in a row: a second
}

} // namespace
