// Two daemons configured by the management server stand-in (ManagedOverlay),
// set up once, then one failure after another: a server certificate of the
// wrong CA or expired, a line cut by a close, a malformed line, an oversized
// line, an unknown verb. After each the daemons hold the same configuration
// and the tunnel carries traffic. Apart: B restarted with the stand-in gone
// runs on its saved configuration.
// A renews its session every 5 s, B never (map_renew_interval=0).
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/ManagedOverlay.h"

namespace {

using namespace overlaytest;
using testsupport::ManagementServerStandin;

const char kLost[] = "MapClient error flag is set - will disconnect and try to reconnect";
const char kSkipped[] = "No cache changes detected - will skip config update";
const char kRenewed[] = "sendM2: log=renew_session ";

class ManagedFailuresSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair.ok()) << pair.error();
        ASSERT_TRUE(managed.stage()) << managed.error();
        ManagedOverlay::addSetting(pair.a(), "map_renew_interval=5");
        ManagedOverlay::addSetting(pair.b(), "map_renew_interval=0");
        managed.serverCa().issueExpired("expired", "/CN=m2", "IP:10.77.0.1");
        otherCa.issue("server", "/CN=m2", "IP:10.77.0.1");
        server = managed.startServer();
        ASSERT_GT(server->port(), 0);
        for (OverlayNode* node : {&pair.a(), &pair.b()})
            ASSERT_TRUE(node->start()) << node->name();
        for (OverlayNode* node : {&pair.a(), &pair.b()})
            ASSERT_TRUE(waitFor([&] { return ManagedOverlay::configured(*node); }, 60))
                << node->name() << node->statusVars() << managed.logs();
    }

    // The recorded lines a device sent.
    std::vector<std::string> linesOf(const NodeIdentity& id) const
    {
        std::vector<std::string> lines;
        for (const std::string& event : server->lineEvents()) {
            std::unique_ptr<JsonNode> record(JsonUtil::parse(event));
            const JsonHash* fields = record ? record->asHash() : nullptr;
            if (fields && fields->getString("event") == "line" && fields->getString("client_cn") == id.uid)
                lines.push_back(fields->getString("line"));
        }
        return lines;
    }

    size_t countLines(const NodeIdentity& id, const std::string& part) const
    {
        size_t n = 0;
        for (const std::string& line : linesOf(id))
            n += line.find(part) != std::string::npos;
        return n;
    }

    // Configuration messages (initial, full or delta) the plug-in has taken.
    static size_t configs(const OverlayNode& node)
    {
        return countOf(node.log(), "ConfigMsgHandler: msg={ \"msg\": \"config\"");
    }

    // How often both daemons' logs hold the text.
    size_t inLogs(const std::string& text) { return countOf(pair.a().log(), text) + countOf(pair.b().log(), text); }

    // Sessions both daemons have asked for.
    size_t sessionsStarted() { return inLogs("sendM2: log=new_session "); }

    static bool connected(const OverlayNode& node)
    {
        return ManagedOverlay::status(node).find("ostrel: true") != std::string::npos;
    }

    OverlayPair pair {OverlayPair::Layout::Bridge};
    ManagedOverlay managed {pair};
    testsupport::TestCa otherCa {"Other CA"};
    std::unique_ptr<ManagementServerStandin> server;
};

TEST_F(ManagedFailuresSandbox, EachFailureIsLoggedAndRecoveredWithTheConfigurationAndTrafficUnchanged)
{
    const NodeIdentity& a = managed.a();
    const NodeIdentity& b = managed.b();
    ASSERT_TRUE(ManagedOverlay::pingsAll(pair.a(), b)) << managed.logs();

    // Renewal: A about every 5 s, with map.state following; B none.
    ASSERT_TRUE(waitFor([&] { return countLines(a, "renew_session ") >= 3; }, 30));
    std::string lastId;
    for (const std::string& line : linesOf(a))
        if (line.rfind("renew_session ", 0) == 0) {
            lastId = line.substr(14, line.find(' ', 14) - 14);
            EXPECT_NE(std::string::npos, line.find(" S1 {}")) << line;
        }
    // The gaps by A's own log of each renewal it sent: the stand-in's receive
    // stamps would add its own delays (it serves B as well). The log's writer
    // may still hold the last line the stand-in already has.
    std::vector<std::chrono::microseconds> renewals;
    ASSERT_TRUE(waitFor([&] {
        const std::string log = pair.a().log();
        renewals.clear();
        for (auto sent = loggedAt(log, kRenewed); sent; sent = loggedAt(log, kRenewed, sent->end))
            renewals.push_back(sent->stamp);
        return renewals.size() >= 3;
    }));
    std::printf("[  figures ] A's renewals apart (s):");
    for (size_t i = 1; i < renewals.size(); ++i) {
        const double gap = std::chrono::duration<double>(renewals[i] - renewals[i - 1]).count();
        std::printf(" %.3f", gap);
        EXPECT_GE(gap, 4.0);
        EXPECT_LE(gap, 6.5);
    }
    std::printf("\n");
    EXPECT_TRUE(waitFor(
        [&] {
            return stateFile(pair.a(), "map.state").find("map.last_renewal_id=" + lastId + "\n") != std::string::npos;
        },
        5))
        << lastId << "\n"
        << stateFile(pair.a(), "map.state");
    EXPECT_EQ(0u, countLines(b, "renew_session "));

    const size_t configsA = configs(pair.a());
    const size_t configsB = configs(pair.b());
    ASSERT_NE(std::string::npos, pair.a().log().find("\"type\": \"full\"")) << pair.a().log();

    // Each row disturbs the session; reconnect says whether the daemons take
    // a new one (after a 10-s pause), else they keep theirs.
    struct Row {
        const char* name;
        std::vector<std::string> commands; // to the stand-in's control socket
        bool reconnect;
        std::string logged; // what each daemon logs
        std::vector<std::string> restore; // commands once the failure is seen
    };
    const std::string good =
        "cert " + managed.serverCa().file("server.pem") + " " + managed.serverCa().file("server.key");
    const Row rows[] = {
        {"server certificate of another CA",
         {"cert " + otherCa.file("server.pem") + " " + otherCa.file("server.key"), "close"},
         true,
         "error in SSL handshake",
         {good}},
        {"expired server certificate",
         {"cert " + managed.serverCa().file("expired.pem") + " " + managed.serverCa().file("expired.key"), "close"},
         true,
         "error in SSL handshake",
         {good}},
        {"line cut by a close", {"sendraw status 99 S1 {\"sta", "close"}, true, "connection closed by server", {}},
        {"malformed line",
         {"send status 7 S1 {broken"},
         false,
         "M2 error: log=error 7 S1 {\"error_code\":\"bad_json\"}",
         {}},
        {"oversized line", {"sendbig 8389608"}, true, "M2 message too long - closing connection", {}},
        {"unknown verb", {"send hello 1 S1 {}"}, false, "M2 error: log=error  {\"error_code\":\"bad_request\"}", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t sessions = sessionsStarted();
        const size_t lost = inLogs(kLost);
        const size_t skipped = inLogs(kSkipped);
        const size_t logged = inLogs(row.logged);
        for (const std::string& command : row.commands)
            ASSERT_TRUE(server->control(command)) << command;
        EXPECT_TRUE(waitFor([&] { return inLogs(row.logged) >= logged + 2; }, 30)) << managed.logs();
        for (const std::string& command : row.restore)
            ASSERT_TRUE(server->control(command)) << command;
        if (row.reconnect) {
            EXPECT_TRUE(waitFor([&] { return inLogs(kLost) >= lost + 2; }, 15));
            // Both back, each with a new session on the cached configuration.
            EXPECT_TRUE(
                waitFor([&] { return sessionsStarted() >= sessions + 2 && inLogs(kSkipped) >= skipped + 2; }, 40))
                << managed.logs();
            EXPECT_EQ(0u, countLines(a, "end_session") + countLines(b, "end_session"));
        } else {
            EXPECT_EQ(sessions, sessionsStarted());
            EXPECT_EQ(lost, inLogs(kLost));
        }
        for (OverlayNode* node : {&pair.a(), &pair.b()})
            EXPECT_TRUE(waitFor([&] { return connected(*node); }, 15)) << node->name();
        EXPECT_EQ(configsA, configs(pair.a()));
        EXPECT_EQ(configsB, configs(pair.b()));
        for (OverlayNode* node : {&pair.a(), &pair.b()})
            EXPECT_TRUE(hasVar(*node, "peers.count=1")) << node->name() << node->statusVars();
        EXPECT_TRUE(ManagedOverlay::pingsAll(pair.a(), b)) << managed.logs();
    }
}

// B restarted while the stand-in is down: it starts from its saved cache, the
// plug-in's hello brings the saved configuration, and A reaches B again with
// no server at all.
TEST_F(ManagedFailuresSandbox, RestartWithoutServerAppliesTheSavedConfiguration)
{
    const NodeIdentity& b = managed.b();
    ASSERT_TRUE(ManagedOverlay::pingsAll(pair.a(), b)) << managed.logs();
    ASSERT_TRUE(waitFor([&] { return !readFile(pair.b().path(pair.b().profile() + "m2_cache")).empty(); }, 10));

    server.reset();
    ASSERT_TRUE(pair.b().keepEtcQvr());
    pair.b().stop();
    ASSERT_FALSE(readFile(pair.b().profileDir() + "m2_cache").empty());
    ASSERT_TRUE(pair.b().start());

    // The client loads m2_cache as it is built, so the plug-in's hello finds a
    // complete cache and sends it without reading the file again.
    EXPECT_TRUE(pair.b().waitForLog("\"type\": \"initial\"", 30)) << pair.b().log();
    EXPECT_TRUE(waitFor([&] { return ManagedOverlay::configured(pair.b()); }, 30))
        << pair.b().statusVars() << managed.logs();
    EXPECT_TRUE(ManagedOverlay::pingsAll(pair.a(), b)) << managed.logs();
    EXPECT_NE(std::string::npos, ManagedOverlay::status(pair.b()).find("ostrel: false"));
}

} // namespace
