// Two daemons configured by the management server stand-in (ManagedOverlay),
// and what the server sends that they must not take: members of the wrong
// JSON type and a device id holding a line break, pushed on B's peer channel;
// and a server that ignores "end_session" while a daemon stops.
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "integration/ManagedOverlay.h"
#include "support/TestTiming.h"

namespace {

using namespace overlaytest;
using testsupport::ManagementServerStandin;

class ManagedIntakeSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair.ok()) << pair.error();
        ASSERT_TRUE(managed.stage()) << managed.error();
    }

    std::string logs() const { return managed.logs(); }

    OverlayPair pair {OverlayPair::Layout::Bridge};
    ManagedOverlay managed {pair};
    const NodeIdentity& a = managed.a();
    const NodeIdentity& b = managed.b();
};

// Each refused member is named once in each log, nothing of it is applied,
// the state files hold no invented key, and the tunnel carries on.
TEST_F(ManagedIntakeSandbox, HostileUpdatesAreRefusedAndTheTunnelCarriesOn)
{
    std::unique_ptr<ManagementServerStandin> server = managed.startServer();
    ASSERT_EQ("", managed.startBoth());
    ASSERT_EQ(5, ManagedOverlay::pingsBack(pair.a(), b, 5)) << logs();

    const std::string channel = "peer:" + std::to_string(b.peerId) + ":attributes";
    const std::string refused = "refusing a configuration member: channel=" + channel + " member=";
    ASSERT_TRUE(server->control("push " + channel + R"( {"underlay_ip":5,"hit":[],"enabled":"yes","cert_digest":{}})"));
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        EXPECT_TRUE(node->waitForLog(refused + "cert_digest ", 20)) << node->name() << logs();
    EXPECT_EQ(5, ManagedOverlay::pingsBack(pair.a(), b, 5)) << logs();

    ASSERT_TRUE(server->control("push " + channel + R"( {"nodrik_uid":")" + b.uid + R"(\npeer9.ul_ip=6.6.6.6"})"));
    const std::string record = "refusing a peer record with an unusable device id: channel=" + channel;
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        EXPECT_TRUE(node->waitForLog(record, 20)) << node->name() << logs();
    EXPECT_EQ(5, ManagedOverlay::pingsBack(pair.a(), b, 5)) << logs();
    // The right id again changes nothing; a change would bring a full
    // configuration 2 s later.
    ASSERT_TRUE(server->control("push " + channel + R"( {"nodrik_uid":")" + b.uid + R"("})"));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(5, ManagedOverlay::pingsBack(pair.a(), b, 5)) << logs();

    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        SCOPED_TRACE(node->name());
        const std::string log = node->log();
        for (const char* member : {"underlay_ip", "hit", "enabled", "cert_digest"})
            EXPECT_EQ(1u, countOf(log, refused + member + " ")) << member;
        EXPECT_EQ(1u, countOf(log, record));
        EXPECT_TRUE(hasVar(*node, "peers.count=1")) << node->statusVars();
        EXPECT_EQ(std::string::npos, node->statusVars().find("peer9")) << node->statusVars();
        // Every line of the state file is a key of the device it belongs to.
        std::istringstream peers(stateFile(*node, "peers"));
        for (std::string line; std::getline(peers, line);)
            EXPECT_TRUE(line.empty() || line.rfind("local.", 0) == 0 || line.rfind("peer1.", 0) == 0) << line;
    }
    // A still knows B by its id and HIT.
    const std::string peers = stateFile(pair.a(), "peers");
    EXPECT_NE(std::string::npos, peers.find("peer1.nkuid=" + b.uid + "\n")) << peers;
    EXPECT_NE(std::string::npos, peers.find("peer1.hit=" + b.hit + "\n")) << peers;
}

// A server that ignores "end_session" holds a stopping daemon a second or
// two, not the whole message time-out.
TEST_F(ManagedIntakeSandbox, SigtermWithASilentServerEndsWithinFiveSeconds)
{
    std::unique_ptr<ManagementServerStandin> server = managed.startServer();
    ASSERT_TRUE(pair.a().start());
    ASSERT_TRUE(waitFor([&] { return ManagedOverlay::status(pair.a()).find("ostrel: true") != std::string::npos; }, 30))
        << logs();
    ASSERT_TRUE(server->control(R"(set ignore ["end_session"])"));
    // The daemon waits 2 s for the answer to "end_session"; the rest of its
    // stop takes well under a second. The message time-out would be 60 s.
    constexpr auto kStopBound = std::chrono::seconds(5);
    HeldFile log(pair.a().path(pair.a().profile() + "hip.log"));
    ASSERT_TRUE(log.ok());
    const auto begin = std::chrono::steady_clock::now();
    // The cap only ends a daemon that hangs (SIGKILL, status -1).
    EXPECT_EQ(0, pair.a().stop(30));
    std::cout << "process ended " << std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count()
              << " s after the SIGTERM\n";
    // Timed by the daemon's own log, from taking up the signal to the last
    // line of its stop: neither the test's nor the process's own end (a
    // sanitizer's exit scan) counts.
    const std::string text = log.read();
    const std::optional<LoggedLine> signalled = loggedAt(text, "executing handler for SIGTERM");
    ASSERT_TRUE(signalled) << text;
    const std::optional<LoggedLine> stopped = loggedAt(text, "init_hip: deinit successful, exiting", signalled->end);
    ASSERT_TRUE(stopped) << text;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(stopped->stamp - signalled->stamp);
    std::cout << "stopped in " << std::chrono::duration<double>(took).count() << " s\n";
    EXPECT_LT(took, testsupport::productBound(kStopBound)) << text;
    EXPECT_GE(ManagedOverlay::lineIndex(server->lineEvents(), {"end_session "}), 0);
}

} // namespace
