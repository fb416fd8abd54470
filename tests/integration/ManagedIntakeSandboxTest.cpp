// Two daemons configured by the management server stand-in (ManagedOverlay),
// and what the server sends that they must not take: members of the wrong
// JSON type or of an unusable form, device ids that are not the record's or
// removed, and a device record whose peer id is no whole number; the
// legitimate forms beside them; a server that renumbers a device; and a
// server that ignores "end_session" while a daemon stops.
#include <algorithm>
#include <cctype>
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

// How a daemon's log shows the plug-in taking a full configuration.
constexpr const char* kFullConfiguration = "\"type\": \"full\"";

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

// Each refused member or record is named once in each log that receives it,
// nothing of it is applied, the state files stay as they were, and the
// tunnel carries on; a full configuration brought by a change that is taken
// afterwards still finds none of it.
TEST_F(ManagedIntakeSandbox, HostileUpdatesAreRefusedAndTheTunnelCarriesOn)
{
    std::unique_ptr<ManagementServerStandin> server = managed.startServer();
    ASSERT_EQ("", managed.startBoth());
    ASSERT_EQ(5, ManagedOverlay::pingsBack(pair.a(), b, 5)) << logs();
    const std::string peersOfA = stateFile(pair.a(), "peers");
    const std::string peersOfB = stateFile(pair.b(), "peers");

    const std::string peer = "peer:" + std::to_string(b.peerId) + ":attributes";
    const std::string group = "device_group:2:attributes";
    const std::string ownOfA = "nodrik:" + a.uid + ":attributes";
    const std::string member = "refusing a configuration member: channel=";
    const std::string record =
        "refusing a peer record with an unusable device id: channel=" + peer + " member=nodrik_uid reason=";
    struct Hostile {
        std::string channel;
        std::string data;
        std::string onA; // the WARNING each daemon logs once; "" for none
        std::string onB;
    };
    const Hostile pushes[] = {
        // Members of the wrong JSON type (the last one named is waited for).
        {peer, R"({"underlay_ip":5,"hit":[],"enabled":"yes","cert_digest":{}})",
         member + peer + " member=cert_digest reason=wrong type",
         member + peer + " member=cert_digest reason=wrong type"},
        {peer, R"({"nodrik_uid":")" + b.uid + R"(\npeer9.ul_ip=6.6.6.6"})", record + "control character",
         record + "control character"},
        // A device record whose peer id is not a whole number.
        {group, R"({"d9":{"ip":"192.168.77.0/24","peer_id":2.5}})",
         member + group + " member=d9 reason=peer_id not a peer id",
         member + group + " member=d9 reason=peer_id not a peer id"},
        // Text that is no HIT, for the device and for its HA pair.
        {peer, R"({"hit":"zzzz"})", member + peer + " member=hit reason=not a HIT",
         member + peer + " member=hit reason=not a HIT"},
        {peer, R"({"ha":{"hit":"zzzz"}})", member + peer + " member=ha reason=hit not a HIT",
         member + peer + " member=ha reason=hit not a HIT"},
        // B's device id removed: B stays under it.
        {peer, R"({"nodrik_uid":{"unset":true}})", member + peer + " member=nodrik_uid reason=removal",
         member + peer + " member=nodrik_uid reason=removal"},
        // Underlay elements that are no objects with an address.
        {peer, R"({"underlay_ips":[{"ip":""},"10.77.0.3"]})",
         member + peer + " member=underlay_ips reason=element without an address",
         member + peer + " member=underlay_ips reason=element without an address"},
        // A's own peer id in a spelling that names no peer channel (as a
        // string: the stand-in would send the number -0 as 0); only A reads
        // its attributes.
        {ownOfA, R"({"peer_id":"-0"})", member + ownOfA + " member=peer_id reason=not a peer id", ""},
        // A's device id on B's channel: A's own id elsewhere for A, another
        // device's id on its own channel for B.
        {peer, R"({"nodrik_uid":")" + a.uid + R"("})", record + "own device id",
         record + "another device's id on the own channel"},
    };
    for (const Hostile& push : pushes) {
        SCOPED_TRACE(push.channel + " " + push.data);
        ASSERT_TRUE(server->control("push " + push.channel + " " + push.data));
        for (OverlayNode* node : {&pair.a(), &pair.b()}) {
            const std::string& warning = node == &pair.a() ? push.onA : push.onB;
            if (!warning.empty()) {
                EXPECT_TRUE(node->waitForLog(warning, 20)) << node->name() << logs();
            }
        }
        EXPECT_EQ(5, ManagedOverlay::pingsBack(pair.a(), b, 5)) << logs();
        EXPECT_EQ(peersOfA, stateFile(pair.a(), "peers"));
        EXPECT_EQ(peersOfB, stateFile(pair.b(), "peers"));
    }

    // A change that is taken brings a full configuration 2 s later, which
    // would carry anything refused that had reached the cache all the same:
    // an LSI given explicitly, inside the LSI prefix.
    const size_t fullBefore = countOf(pair.a().log(), kFullConfiguration);
    ASSERT_TRUE(server->control("push " + peer + R"( {"lsi":")" + b.lsi + R"("})"));
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        EXPECT_TRUE(waitFor([&] { return countOf(node->log(), kFullConfiguration) > fullBefore; }, 30))
            << node->name() << logs();
    EXPECT_EQ(5, ManagedOverlay::pingsBack(pair.a(), b, 5)) << logs();
    EXPECT_EQ(peersOfA, stateFile(pair.a(), "peers"));
    EXPECT_EQ(peersOfB, stateFile(pair.b(), "peers"));

    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        SCOPED_TRACE(node->name());
        const std::string log = node->log();
        for (const Hostile& push : pushes) {
            const std::string& warning = node == &pair.a() ? push.onA : push.onB;
            if (!warning.empty()) {
                EXPECT_EQ(1u, countOf(log, warning)) << warning;
            }
        }
        for (const char* wrongType : {"underlay_ip", "hit", "enabled"})
            EXPECT_EQ(1u, countOf(log, member + peer + " member=" + wrongType + " reason=wrong type")) << wrongType;
        EXPECT_EQ(0u, countOf(log, member + peer + " member=lsi"));
        EXPECT_TRUE(hasVar(*node, "peers.count=1")) << node->statusVars();
        EXPECT_EQ(std::string::npos, node->statusVars().find("peer9")) << node->statusVars();
        // Every line of the state file is a key of the device it belongs to.
        std::istringstream peers(stateFile(*node, "peers"));
        for (std::string line; std::getline(peers, line);)
            EXPECT_TRUE(line.empty() || line.rfind("local.", 0) == 0 || line.rfind("peer1.", 0) == 0) << line;
    }
    // A still knows B by its id and HIT, and itself by its own.
    const std::string peers = stateFile(pair.a(), "peers");
    EXPECT_NE(std::string::npos, peers.find("peer1.nkuid=" + b.uid + "\n")) << peers;
    EXPECT_NE(std::string::npos, peers.find("peer1.hit=" + b.hit + "\n")) << peers;
    EXPECT_NE(std::string::npos, peers.find("local.hit=" + a.hit + "\n")) << peers;
}

// Beside each refusal the legitimate form is taken and the tunnel carries
// on: a peer without a HIT whose certificate gives it, its HIT in upper
// case, the own peer id as a string of digits, IPv6 underlay addresses beside an empty one, and device records
// whose peer record comes after them, their peer id a number or digits.
TEST_F(ManagedIntakeSandbox, LegitimateFormsAreTaken)
{
    std::unique_ptr<ManagementServerStandin> server = managed.startServer();
    ASSERT_EQ("", managed.startBoth());
    ASSERT_EQ(5, ManagedOverlay::pingsBack(pair.a(), b, 5)) << logs();
    const std::string peer = "peer:" + std::to_string(b.peerId) + ":attributes";

    // No HIT: the plug-in takes it from B's certificate, so nothing changes.
    const std::string peersOfA = stateFile(pair.a(), "peers");
    size_t fullBefore = countOf(pair.a().log(), kFullConfiguration);
    ASSERT_TRUE(server->control("push " + peer + R"( {"hit":""})"));
    EXPECT_TRUE(waitFor([&] { return countOf(pair.a().log(), kFullConfiguration) > fullBefore; }, 30)) << logs();
    EXPECT_EQ(5, ManagedOverlay::pingsBack(pair.a(), b, 5)) << logs();
    EXPECT_EQ(peersOfA, stateFile(pair.a(), "peers"));

    // B's HIT in upper case is the same HIT, on both sides.
    std::string upper = b.hit;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    const size_t fullOfB = countOf(pair.b().log(), kFullConfiguration);
    fullBefore = countOf(pair.a().log(), kFullConfiguration);
    ASSERT_TRUE(server->control("push " + peer + R"( {"hit":")" + upper + R"("})"));
    EXPECT_TRUE(waitFor([&] { return countOf(pair.a().log(), kFullConfiguration) > fullBefore; }, 30)) << logs();
    EXPECT_TRUE(waitFor([&] { return countOf(pair.b().log(), kFullConfiguration) > fullOfB; }, 30)) << logs();
    EXPECT_EQ(5, ManagedOverlay::pingsBack(pair.a(), b, 5)) << logs();
    EXPECT_NE(std::string::npos, stateFile(pair.a(), "peers").find("peer1.hit=" + b.hit + "\n"))
        << stateFile(pair.a(), "peers");

    // A's own peer id as a string of its digits is the same id: A keeps its
    // own record under it, without a renumbering, and the tunnel carries on.
    fullBefore = countOf(pair.a().log(), kFullConfiguration);
    ASSERT_TRUE(server->control("push nodrik:" + a.uid + R"(:attributes {"peer_id":")" + std::to_string(a.peerId) +
                                R"("})"));
    EXPECT_TRUE(waitFor([&] { return countOf(pair.a().log(), kFullConfiguration) > fullBefore; }, 30)) << logs();
    EXPECT_EQ(5, ManagedOverlay::pingsBack(pair.a(), b, 5)) << logs();
    EXPECT_EQ(peersOfA, stateFile(pair.a(), "peers"));
    EXPECT_EQ(0u, countOf(pair.a().log(), "local peer_id change detected")) << logs();

    // An element without an address, B's address and an IPv6 one.
    ASSERT_TRUE(server->control("push " + peer + R"( {"underlay_ips":[{"ip":""},{"ip":")" + pair.b().address() +
                                R"("},{"ip":"fd77::3"}]})"));
    EXPECT_TRUE(waitFor([&] { return stateFile(pair.a(), "peers").find("fd77::3") != std::string::npos; }, 30))
        << stateFile(pair.a(), "peers") << logs();
    EXPECT_EQ(5, ManagedOverlay::pingsBack(pair.a(), b, 5)) << logs();

    // A device of group 2 at peer 3, whose record the server sends when A
    // subscribes to it after the device (B, in the same group, has no policy
    // towards it): the device becomes peer 3's, reached through its LSI.
    ASSERT_TRUE(server->control(R"(hold peer:3:attributes {"nodrik_uid":"BHI@32473#4713","enabled":true,)"
                                R"("hit":"2001:10::4713","underlay_ip":"10.77.0.9"})"));
    ASSERT_TRUE(server->control(R"(push device_group:2:attributes {"d9":{"ip":"192.168.77.0/24","peer_id":3},)"
                                R"("d10":{"ip":"192.168.78.0/24","peer_id":"3"}})"));
    EXPECT_TRUE(waitFor([&] { return hasVar(pair.a(), "peers.count=2"); }, 30))
        << pair.a().statusVars() << stateFile(pair.a(), "peers") << logs();
    EXPECT_TRUE(waitFor(
        [&] {
            const std::string peers = stateFile(pair.a(), "peers");
            return peers.find("192.168.77.0/24") != std::string::npos &&
                   peers.find("192.168.78.0/24") != std::string::npos;
        },
        30))
        << stateFile(pair.a(), "peers");
    EXPECT_TRUE(hasVar(pair.b(), "peers.count=1")) << pair.b().statusVars();
    EXPECT_EQ(5, ManagedOverlay::pingsBack(pair.a(), b, 5)) << logs();

    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        SCOPED_TRACE(node->name());
        const std::string log = node->log();
        EXPECT_EQ(0u, countOf(log, "refusing a")) << log;
        EXPECT_EQ(0u, countOf(log, "skipping a device whose peer is unknown")) << log;
    }
}

// The server renumbers A (peer 1 -> 5) as a server does: A's own
// attributes, its device group and its record under the new id. A takes its
// own record under the new id and applies what follows without a new
// session: a device network behind B, pushed afterwards, gets its route on A.
TEST_F(ManagedIntakeSandbox, TheOwnPeerIdRenumberedByTheServerIsTaken)
{
    std::unique_ptr<ManagementServerStandin> server = managed.startServer();
    ASSERT_EQ("", managed.startBoth());
    ASSERT_EQ(5, ManagedOverlay::pingsBack(pair.a(), b, 5)) << logs();
    auto sessions = [&] {
        size_t count = 0;
        for (const std::string& event : server->lineEvents())
            count += event.find(R"("event": "connect")") != std::string::npos;
        return count;
    };
    const size_t sessionsBefore = sessions();

    const std::string ownOfA = "nodrik:" + a.uid + ":attributes";
    const std::string groupOfA = R"({"d1":{"peer_id":5,"ip":")" + a.lsi + R"(/32"}})";
    std::unique_ptr<JsonNode> served = managed.channels();
    JsonHash& all = *served->asHash();
    all.set("peer:5:attributes", all.remove("peer:1:attributes"));
    all.getHash(ownOfA)->setInt("peer_id", 5);
    all.set("device_group:1:attributes", JsonUtil::parse(groupOfA));
    ASSERT_TRUE(server->control("set channels " + served->toJson()));
    ASSERT_TRUE(server->control("push " + ownOfA + R"( {"peer_id":5})"));
    ASSERT_TRUE(server->control("push device_group:1:attributes " + groupOfA));
    ASSERT_TRUE(pair.a().waitForLog("local peer_id change detected", 20)) << logs();

    ASSERT_TRUE(server->control("push nodrik:" + b.uid + R"(:devices {"net2":{"ip":"10.1.0.0/16"}})"));
    ASSERT_TRUE(server->control(R"(push device_group:2:attributes {"net2":{"peer_id":2,"ip":"10.1.0.0/16"}})"));
    const auto pushed = std::chrono::steady_clock::now();
    const std::string wanted = "10.1.0.0/16 via " + b.lsi + " ";
    std::string routes;
    EXPECT_TRUE(waitFor(
        [&] {
            routes = pair.a().exec({"ip", "route", "show", "proto", "139", "dev", "hip0"}).out;
            return routes.find(wanted) != std::string::npos;
        },
        30))
        << routes << logs();
    std::cout << "route on A " << std::chrono::duration<double>(std::chrono::steady_clock::now() - pushed).count()
              << " s after the push\n";
    EXPECT_NE(std::string::npos, routes.find(wanted + "src " + a.lsi)) << routes;
    EXPECT_EQ(sessionsBefore, sessions());
    EXPECT_EQ(0u, countOf(pair.a().log(), "refusing a")) << logs();
    EXPECT_EQ(5, ManagedOverlay::pingsBack(pair.a(), b, 5)) << logs();
}

// A server that ignores "end_session" holds a stopping daemon a second or
// two, not the whole message time-out: the stop follows the answer's expiry
// at once.
TEST_F(ManagedIntakeSandbox, SigtermWithASilentServerEndsWithinFiveSeconds)
{
    std::unique_ptr<ManagementServerStandin> server = managed.startServer();
    ASSERT_TRUE(pair.a().start());
    ASSERT_TRUE(waitFor([&] { return ManagedOverlay::status(pair.a()).find("ostrel: true") != std::string::npos; }, 30))
        << logs();
    ASSERT_TRUE(server->control(R"(set ignore ["end_session"])"));
    pair.a().allowErrorAtStop("missing status response for message");
    // The packet threads linger 0.5 s; then the answer to "end_session" has
    // 1 s, and the connection thread, which checks once a second, lets it
    // expire up to a second later; the thread then ends at once, also from
    // its retry pause, and the rest of the stop takes a few hundredths of a
    // second: 1.5 to 2.5 s on a quiet machine. The message time-out would be
    // 60 s.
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
    // The expiry, the connection thread's end and the end of the disconnect,
    // from the same log.
    const std::optional<LoggedLine> expired = loggedAt(text, "missing status response", signalled->end);
    ASSERT_TRUE(expired) << text;
    for (const char* line : {"M2Connection::work isShutdown", "M2Connection::disconnect complete"}) {
        const std::optional<LoggedLine> after = loggedAt(text, line, expired->end);
        ASSERT_TRUE(after) << line << "\n" << text;
        std::cout << "\"" << line << "\" " << std::chrono::duration<double>(after->stamp - expired->stamp).count()
                  << " s after the expiry\n";
    }
    EXPECT_LT(took, testsupport::productBound(kStopBound)) << text;
    EXPECT_GE(ManagedOverlay::lineIndex(server->lineEvents(), {"end_session "}), 0);
}

} // namespace
