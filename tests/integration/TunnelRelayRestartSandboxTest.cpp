// A client behind a relay crashes and comes back: the relay holds no SA of
// the pair, so the surviving client learns of the loss only when its UPDATE
// goes unanswered; its new base exchange then passes the relay like the
// first, although the restarted responder's R1 counter is back at its start
// value, below the one of the exchange before.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "integration/OverlayRelay.h"
#include "support/BackgroundProgram.h"

namespace {

using overlaytest::OverlayNode;
using overlaytest::OverlayRelayLine;
using overlaytest::readFile;
using overlaytest::RelayTunnel;
using overlaytest::waitFor;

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

    OverlayRelayLine line;
    RelayTunnel tunnel {line};
};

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
    b.kill9();
    overlaytest::writeFile(bConf, shipped);
    const auto killed = std::chrono::steady_clock::now();
    start(b);
    ASSERT_TRUE(b.waitForLog("rxProbe")) << tunnel.logs();

    // A keeps sending; the relay forwards its ESP to a B that knows no SA.
    testsupport::BackgroundProgram pings(
        {"ip", "netns", "exec", a.netns(), "ping", "-q", "-i", "0.2", tunnel.identity(b).lsi});
    ASSERT_TRUE(a.waitForLog("UPDATE not acknowledged", 90)) << tunnel.logs();
    const auto unanswered = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return aReachesB(); }, 60)) << tunnel.logs();
    const auto reached = std::chrono::steady_clock::now();

    using std::chrono::duration;
    std::cout << "[  figures ] UPDATE not acknowledged " << duration<double>(unanswered - killed).count()
              << " s after the kill; B reached again " << duration<double>(reached - unanswered).count()
              << " s after that\n";
    EXPECT_LE(reached - unanswered, std::chrono::seconds(15)) << tunnel.logs();

    EXPECT_TRUE(waitFor([&] { return lastR1Counter(b.log()) >= 0; })) << tunnel.logs();
    EXPECT_LT(lastR1Counter(b.log()), before) << tunnel.logs();
    // The relay forwards the SPIs of both exchanges.
    EXPECT_TRUE(waitFor([&] { return forwardedSpis(line.r().log()).size() == 4; })) << tunnel.logs();
}

} // namespace
