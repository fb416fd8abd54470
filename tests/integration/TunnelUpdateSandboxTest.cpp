// Two daemons keep their tunnel up past the failure time-out: idle
// associations exchange keepalive UPDATEs that the peer acknowledges, and SAs
// whose lifetime runs out are rekeyed by UPDATE on both sides, with traffic
// still flowing on the new SPIs.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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

} // namespace
