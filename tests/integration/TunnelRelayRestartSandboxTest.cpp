// Restarts in the relay line A - R - B.
//
// The relay restarts while A keeps pinging B: ESP reaches the relay during
// its start, before its saved forwarding entries are back, and must get no
// unknown-SPI answer (which would end the tunnel); the restored entries
// carry the tunnel on without a new base exchange.
//
// A client behind a relay crashes and comes back: the relay holds no SA of
// the pair, so the surviving client learns of the loss only when its UPDATE
// goes unanswered; its new base exchange then passes the relay like the
// first, although the restarted responder's R1 counter is back at its start
// value, below the one of the exchange before.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "integration/OverlayRelay.h"
#include "integration/OverlayWire.h"
#include "support/BackgroundProgram.h"

namespace {

using overlaytest::OverlayNode;
using overlaytest::OverlayRelayLine;
using overlaytest::readFile;
using overlaytest::RelayTunnel;
using overlaytest::waitFor;
namespace fs = std::filesystem;

// The R1 counter of the last I2 the responder accepted, -1 before one.
long long lastR1Counter(const std::string& log)
{
    static const std::regex accepted("R1 counter ([0-9]+) \\([0-9]+\\) acceptable");
    long long counter = -1;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), accepted); it != std::sregex_iterator(); ++it)
        counter = std::stoll((*it)[1]);
    return counter;
}

// The SPIs the relay added forwarding entries for.
std::set<std::string> forwardedSpis(const std::string& log)
{
    static const std::regex added("Relay added forwarding state for SPI (0x[0-9a-f]+)");
    std::set<std::string> spis;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), added); it != std::sregex_iterator(); ++it)
        spis.insert((*it)[1]);
    return spis;
}

class TunnelRelayRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(line.ok()) << line.error();
        ASSERT_TRUE(tunnel.stage()) << tunnel.error();
    }

    void start(OverlayNode& node) { ASSERT_EQ(tunnel.start(node), "") << tunnel.logs(); }

    bool aReachesB()
    {
        return line.a().exec({"ping", "-c", "1", "-W", "1", tunnel.identity(line.b()).lsi}, 10).exitStatus == 0;
    }

    // R first, so the clients' first probes find it; then both clients,
    // each until it has heard R answer a probe.
    void startAll()
    {
        for (OverlayNode* node : {&line.r(), &line.a(), &line.b()})
            start(*node);
        for (OverlayNode* client : {&line.a(), &line.b()})
            ASSERT_TRUE(client->waitForLog("rxProbe")) << client->name() << tunnel.logs();
    }

    void restartRelayWhilePinging();

    OverlayRelayLine line;
    RelayTunnel tunnel {line};
};

// The ESP datagrams of a capture that R received from A within [from, to]
// of R's log clock.
size_t espFromABetween(const std::string& pcap, std::chrono::microseconds from, std::chrono::microseconds to)
{
    size_t count = 0;
    for (const overlaytest::Datagram& d : overlaytest::udpDatagrams(pcap)) {
        // The capture stamps UTC; the log prints local time.
        const time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(d.at).count();
        tm local {};
        localtime_r(&seconds, &local);
        const auto logged = d.at + std::chrono::seconds(local.tm_gmtoff);
        count += d.isEsp() && d.dport == 10500 && logged >= from && logged <= to ? 1 : 0;
    }
    return count;
}

// The relay stops, its saved state kept as it would be on disk, and starts
// again while A pings B and sends it a stream of datagrams throughout.
void TunnelRelayRestart::restartRelayWhilePinging()
{
    OverlayNode& r = line.r();
    startAll();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitFor([&] { return aReachesB(); }, 40)) << tunnel.logs();

    const std::string capture = "/dev/shm/relay-restart-" + std::to_string(getpid()) + ".pcap";
    testsupport::BackgroundProgram tcpdump({"ip", "netns", "exec", r.netns(), "tcpdump", "-i", line.rLinkToA(),
                                            "--immediate-mode", "-U", "-w", capture, "udp"});
    ASSERT_TRUE(waitFor([&] { return fs::exists(capture); }, 10)) << "tcpdump did not start";
    const std::string bLsi = tunnel.identity(line.b()).lsi;
    testsupport::BackgroundProgram pings({"ip", "netns", "exec", line.a().netns(), "ping", "-q", "-i", "0.01", bLsi});
    // Unanswered, ping sends no faster than every 10 ms; R's socket is bound
    // only a few ms before its restore. Datagrams every 0.2 ms fill that
    // time, for at most a minute.
    const std::string sender = "import socket, time\n"
                               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "end = time.monotonic() + 60\n"
                               "while time.monotonic() < end:\n"
                               "    s.sendto(b'x' * 64, ('" +
                               bLsi + "', 9))\n    time.sleep(0.0002)\n";
    testsupport::BackgroundProgram stream({"ip", "netns", "exec", line.a().netns(), "python3", "-c", sender});

    // ESP must wait at R's bound socket before the entries are back, a
    // window of a few ms: a restart in which the stream missed it shows
    // nothing, and R restarts again (at most three times).
    std::string log;
    size_t early = 0;
    for (int round = 0; round < 3 && early == 0; ++round) {
        ASSERT_TRUE(
            waitFor([&] { return overlaytest::saRecords(overlaytest::stateFile(r, "relay.state")).size() == 2; }))
            << tunnel.logs();
        const std::string saved = overlaytest::stateFile(r, "relay.state");
        r.stop();
        overlaytest::writeFile(r.profileDir() + "relay.state", saved);
        start(r);
        ASSERT_TRUE(r.waitForLog("Restored 2 relay forwarding entries.")) << tunnel.logs();
        ASSERT_TRUE(waitFor([&] { return aReachesB(); }, 20)) << tunnel.logs();

        // The log is the restarted daemon's own.
        log = r.log();
        const auto restored = overlaytest::loggedAt(log, "Restored 2 relay forwarding entries.");
        ASSERT_TRUE(restored) << log;
        // The first IPv4 socket's buffer line follows its bind.
        const auto bound = overlaytest::loggedAt(log, "rcvbuf_size buffer size of fd");
        ASSERT_TRUE(bound) << log;
        early = espFromABetween(overlaytest::readFile(capture), bound->stamp, restored->stamp);
        std::cout << "[  figures ] " << early << " ESP datagrams from A reached R in the "
                  << std::chrono::duration<double, std::milli>(restored->stamp - bound->stamp).count()
                  << " ms between its socket and its restore\n";

        // Nothing answered what came, and the tunnel went on.
        EXPECT_EQ(log.find("Tracking *INVALID* SPI"), std::string::npos) << tunnel.logs();
        EXPECT_EQ(log.find("Tx UDP ICMP parameter problem"), std::string::npos) << tunnel.logs();
        EXPECT_EQ(log.find("Relay [HIP_I1]"), std::string::npos) << tunnel.logs();
    }
    pings.stop();
    stream.stop();
    tcpdump.stop();
    fs::remove(capture);
    EXPECT_GT(early, 0u) << log;

    // No new base exchange.
    for (OverlayNode* client : {&line.a(), &line.b()})
        EXPECT_EQ(overlaytest::countOf(client->log(), "Base exchange completed"), 1u)
            << client->name() << tunnel.logs();
}

TEST_F(TunnelRelayRestart, RelayRestartedUnderPingsRestoresItsEntriesAndTheTunnelGoesOn)
{
    restartRelayWhilePinging();
}

TEST_F(TunnelRelayRestart, RelayOnShippedSettingsRestartedUnderPingsRestoresItsEntriesAndTheTunnelGoesOn)
{
    overlaytest::shippedKeepalive(line.r());
    restartRelayWhilePinging();
}

TEST_F(TunnelRelayRestart, ClientReachesARestartedPeerThroughTheRelaySoonAfterItsUpdateWentUnanswered)
{
    OverlayNode& a = line.a();
    OverlayNode& b = line.b();
    // B renews an R1 every second, so its counter grows by one every eight.
    const std::string bConf = b.profileDir() + "hip.conf";
    const std::string shipped = readFile(bConf);
    overlaytest::writeFile(bConf, shipped + "r1_lifetime=1\n");
    start(line.r());
    start(b);
    const auto bStarted = std::chrono::steady_clock::now();
    start(a);
    for (OverlayNode* client : {&a, &b})
        ASSERT_TRUE(client->waitForLog("rxProbe")) << client->name() << tunnel.logs();
    std::this_thread::sleep_until(bStarted + std::chrono::seconds(24));

    ASSERT_TRUE(waitFor([&] { return aReachesB(); }, 40)) << tunnel.logs();
    ASSERT_TRUE(waitFor([&] { return lastR1Counter(b.log()) >= 0; })) << tunnel.logs();
    const long long before = lastR1Counter(b.log());
    ASSERT_GE(before, 12) << tunnel.logs();

    // B crashes and comes back with its profile, renewing its R1s at the
    // shipped pace: its counter stays at its start value.
    const size_t aLogged = a.log().size();
    b.kill9();
    const auto killed = overlaytest::logClockNow();
    overlaytest::writeFile(bConf, shipped);
    start(b);
    ASSERT_TRUE(b.waitForLog("rxProbe")) << tunnel.logs();

    // A keeps sending; the relay forwards its ESP to a B that knows no SA.
    testsupport::BackgroundProgram pings(
        {"ip", "netns", "exec", a.netns(), "ping", "-q", "-i", "0.2", tunnel.identity(b).lsi});
    ASSERT_TRUE(a.waitForLog("UPDATE not acknowledged", 90)) << tunnel.logs();
    ASSERT_TRUE(waitFor([&] { return aReachesB(); }, 60)) << tunnel.logs();

    // Timed by the daemons' own logs, however late a ping found B: from A's
    // unanswered UPDATE to the new exchange's end, the later of A's (on R2)
    // and B's (its SAs follow its R2).
    std::optional<overlaytest::LoggedLine> unanswered, completedA, completedB;
    ASSERT_TRUE(waitFor([&] {
        const std::string log = a.log();
        unanswered = overlaytest::loggedAt(log, "UPDATE not acknowledged (timeout)", aLogged);
        completedA = unanswered ? overlaytest::loggedAt(log, "Base exchange completed", unanswered->end) : std::nullopt;
        completedB = overlaytest::loggedAt(b.log(), "Base exchange completed");
        return completedA && completedB;
    })) << tunnel.logs();
    const auto reached = std::max(completedA->stamp, completedB->stamp);

    using std::chrono::duration;
    std::cout << "[  figures ] UPDATE not acknowledged " << duration<double>(unanswered->stamp - killed).count()
              << " s after the kill; B reached again " << duration<double>(reached - unanswered->stamp).count()
              << " s after that\n";
    EXPECT_LE(reached - unanswered->stamp, std::chrono::seconds(15)) << tunnel.logs();

    EXPECT_TRUE(waitFor([&] { return lastR1Counter(b.log()) >= 0; })) << tunnel.logs();
    EXPECT_LT(lastR1Counter(b.log()), before) << tunnel.logs();
    // The relay forwards the SPIs of both exchanges.
    EXPECT_TRUE(waitFor([&] { return forwardedSpis(line.r().log()).size() == 4; })) << tunnel.logs();
}

} // namespace
