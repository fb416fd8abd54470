// Two daemons that take their whole configuration from the management server
// stand-in over TLS (ManagedOverlay), with no configuration pipe: the tunnel
// comes up, and it keeps carrying traffic after the server has gone.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/ManagedOverlay.h"

namespace {

using namespace overlaytest;
using testsupport::ManagementServerStandin;

// Fixture for the daemons managed over TLS. Member order matters: `pair` comes before `managed`,
// which keeps a reference to it, and `a` and `b` bind to identities that `managed` owns, so they
// must be declared after it.
class ManagedTunnelSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair.ok()) << pair.error();
        // stage creates both profiles and sets the profile each node runs in. addSetting below
        // appends to A's nodrik.conf under that profile, so it only works after stage has
        // succeeded and before A starts.
        ASSERT_TRUE(managed.stage()) << managed.error();
        // A renews its session every 5 s; B keeps the default.
        ManagedOverlay::addSetting(pair.a(), "map_renew_interval=5");
    }

    std::unique_ptr<ManagementServerStandin> startServer() { return managed.startServer(); }
    // With the HTTPS API too, on port 443 of the same address, storing uploads
    // in the work folder's "store".
    std::unique_ptr<ManagementServerStandin> startServerWithUploads()
    {
        // serverOptions leaves the HTTPS API on and rewrites scenario.json in ManagedOverlay's
        // work folder. The store below lives in this fixture's own TempDir.
        ManagementServerStandin::Options options = managed.serverOptions();
        options.httpsPort = 443;
        std::filesystem::create_directories(work.file("store"));
        options.store = work.file("store");
        return std::make_unique<ManagementServerStandin>(options);
    }
    static std::string status(const OverlayNode& node) { return ManagedOverlay::status(node); }
    static int received(const OverlayNode& from, const NodeIdentity& to)
    {
        // All-or-nothing: three of four answers still yields 0, so callers can only compare with
        // 4.
        return ManagedOverlay::pingsAll(from, to) ? 4 : 0;
    }
    static int lineIndex(const std::vector<std::string>& lines, const std::vector<std::string>& parts, int from = 0)
    {
        return ManagedOverlay::lineIndex(lines, parts, from);
    }
    std::string logs() const { return managed.logs(); }

    OverlayPair pair {OverlayPair::Layout::Bridge};
    ManagedOverlay managed {pair};
    const NodeIdentity& a = managed.a();
    const NodeIdentity& b = managed.b();
    testsupport::TempDir work;
};

TEST_F(ManagedTunnelSandbox, ConfiguredByTheServerCarryingTrafficWithoutItAndReconnecting)
{
    std::unique_ptr<ManagementServerStandin> server = startServer();
    ASSERT_GT(server->port(), 0);
    // Both daemons start first and are waited on afterwards, so they configure in parallel within
    // each 60 s wait.
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        ASSERT_TRUE(node->start()) << node->name();
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        ASSERT_TRUE(waitFor([&] { return ManagedOverlay::configured(*node); }, 60))
            << node->name() << node->statusVars() << logs();

    EXPECT_EQ(4, received(pair.a(), b)) << logs();
    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        std::string text;
        // Both flags must show at once. `text` keeps the last status so a failure message shows
        // what was printed.
        EXPECT_TRUE(waitFor(
            [&] {
                text = status(*node);
                return text.find("ostrel: true") != std::string::npos && text.find("tunnel: true") != std::string::npos;
            },
            15))
            << node->name() << ": " << text;
        // Configuration came only from the server, so the daemon must not create the configuration
        // pipe.
        EXPECT_FALSE(std::filesystem::exists(node->path(node->profile() + "hipconfig-fifo")));
        // Only the certificates the server gave, each under its digest.
        std::vector<std::string> stored;
        // Each stored file is named by its own SHA-1, so comparing the name with fileDigest of the
        // content checks the bytes arrived intact. Each file must also be exactly 0640.
        for (const auto& entry : std::filesystem::directory_iterator(node->path(node->profile() + "peer_certs"))) {
            stored.push_back(entry.path().filename().string());
            EXPECT_EQ(entry.path().filename().string(), fileDigest(entry.path().string()));
            EXPECT_EQ(0640u, static_cast<unsigned>(entry.status().permissions() & std::filesystem::perms::mask));
        }
        // Directory iteration order is unspecified, so both lists are sorted before comparing.
        std::sort(stored.begin(), stored.end());
        std::vector<std::string> expected = {a.digest, b.digest};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, stored) << node->name();
    }

    // What each daemon asked, in order; the lines of the two interleave.
    const std::vector<std::string> lines = server->lineEvents();
    // The two daemons' lines interleave, so each search resumes from `at`. This checks the order
    // per device: session first, then the info publish, then the five subscriptions in the listed
    // order.
    for (const NodeIdentity* id : {&a, &b}) {
        SCOPED_TRACE(id->uid);
        const std::string own = "nodrik:" + id->uid + ":";
        // The recorded event holds the protocol line as a JSON string, so inner quotes appear
        // escaped. For uid X it looks for {\"uid\":\"X\"}.
        int at = lineIndex(lines, {"new_session ", "{\\\"uid\\\":\\\"" + id->uid + "\\\"}"});
        EXPECT_GE(at, 0);
        at = lineIndex(lines, {"publish ", own + "oru_publish", "nodrik_info"}, at);
        EXPECT_GE(at, 0);
        // Searched from index 0 over the whole recording: no nodrik_cert may ever be published on
        // this device's oru_publish channel.
        EXPECT_EQ(-1, lineIndex(lines, {own + "oru_publish", "nodrik_cert"}));
        for (const char* suffix : {"attributes", "notify", "publish", "devices", "policy"}) {
            // The escaped quote after the suffix requires the channel name to end there, so a
            // longer name sharing the prefix does not match.
            at = lineIndex(lines, {"subscribe ", own + suffix + "\\\""}, at);
            EXPECT_GE(at, 0) << suffix;
        }
        const NodeIdentity& other = id == &a ? b : a;
        // These searches start at 0 and are not tied to the requesting device: a get naming each
        // digest must appear somewhere.
        for (const NodeIdentity* named : {id, &other})
            EXPECT_GE(lineIndex(lines, {"get ", "certificates::attributes", named->digest}), 0);
    }
    // SetUp set A's renew interval to 5 s, so a renew_session line should appear well within 15 s.
    EXPECT_TRUE(waitFor([&] { return lineIndex(server->lineEvents(), {"renew_session "}) >= 0; }, 15));

    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        SCOPED_TRACE(node->name());
        for (const char* var : {"ostrel.up=true", "assoc.count=1", "sadb.tunnels=1"})
            EXPECT_TRUE(waitFor([&] { return hasVar(*node, var); }, 15)) << var << "\n" << node->statusVars();
        // The connection writes its state file on its own thread.
        std::string state;
        // The state file must begin with map.connected=true. `state` keeps the last read for the
        // later URL check.
        EXPECT_TRUE(waitFor([&] { return (state = stateFile(*node, "map.state")).find("map.connected=true") == 0; }))
            << state;
        EXPECT_NE(std::string::npos, state.find("map.url=https://10.77.0.1:8096")) << state;
        const std::string subscriptions = stateFile(*node, "m2_subscriptions");
        EXPECT_FALSE(subscriptions.empty());
        std::istringstream in(subscriptions);
        // Every subscription line must end in "Subscribed". The size check keeps compare from
        // being handed a line shorter than ten characters.
        for (std::string line; std::getline(in, line);)
            EXPECT_TRUE(line.size() >= 10 && line.compare(line.size() - 10, 10, "Subscribed") == 0) << line;
        struct stat st {};
        // The identity file must exist and carry mode 0600, read and write for the owner only.
        ASSERT_EQ(0, stat(node->path(node->profile() + "ostrel_identity").c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
    }

    server.reset();
    std::string text;
    EXPECT_TRUE(waitFor(
        [&] {
            text = status(pair.a());
            return text.find("ostrel: false") != std::string::npos;
        },
        5))
        << text;
    EXPECT_NE(std::string::npos, text.find("tunnel: true")) << text;
    EXPECT_EQ(4, received(pair.a(), b)) << logs();

    // The lost session is noticed and, with the server back under the same
    // instance, taken up again with the cached configuration.
    EXPECT_TRUE(pair.a().waitForLog("MapClient error flag is set - will disconnect and try to reconnect", 5));
    // The state file follows once the connection's thread has ended.
    EXPECT_TRUE(waitFor([&] { return stateFile(pair.a(), "map.state").find("map.connected=false") == 0; }))
        << stateFile(pair.a(), "map.state");
    server = startServer();
    EXPECT_TRUE(waitFor([&] { return status(pair.a()).find("ostrel: true") != std::string::npos; }, 30)) << logs();
    EXPECT_TRUE(pair.a().waitForLog("No cache changes detected - will skip config update", 10));
    EXPECT_EQ(4, received(pair.a(), b)) << logs();
}

// A device whose hip.conf has no transform lists, configured by a server
// that sends no "esp_encryption": both ends offer the default suites 7,8,1
// (AES256-CBC with HMAC-SHA1) and the tunnel comes up without a restart.
TEST(ManagedTunnelDefaultSuitesSandbox, NoTransformsAnywhereStillCarriesTraffic)
{
    OverlayPair pair {OverlayPair::Layout::Bridge};
    ASSERT_TRUE(pair.ok()) << pair.error();
    ManagedOverlay managed(pair);
    // An empty transforms string stages hip.conf with no *_transforms keys, which the next check
    // confirms.
    ASSERT_TRUE(managed.stage("")) << managed.error();
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        ASSERT_EQ(std::string::npos, readFile(node->profileDir() + "hip.conf").find("_transforms"));
    std::unique_ptr<JsonNode> channels = managed.channels();
    // The served channels must not name esp_encryption either, so neither side has a suite list
    // from anywhere.
    ASSERT_EQ(std::string::npos, channels->toJson().find("esp_encryption"));
    std::unique_ptr<ManagementServerStandin> server = managed.startServer(*channels);
    ASSERT_GT(server->port(), 0);
    // startBoth returns "" once both daemons are configured. Otherwise it returns the failing node
    // with both logs.
    ASSERT_EQ("", managed.startBoth());

    // pingsBack parses the received count, so a partial loss shows as its real number rather than
    // 0.
    EXPECT_EQ(4, ManagedOverlay::pingsBack(pair.a(), managed.b(), 4)) << managed.logs();
    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        SCOPED_TRACE(node->name());
        const std::string log = node->log();
        // Each missing key must be logged exactly once per daemon.
        for (const char* key : {"esp_sa_transforms", "hip_sa_transforms"})
            EXPECT_EQ(1u, countOf(log, std::string("No ") + key + " in hip.conf, offering the default suites 7,8,1"))
                << key;
        EXPECT_TRUE(waitFor([&] { return !saOf(*node, "out").empty(); }, 15)) << stateFile(*node, "sadb.state");
        // AES-CBC with a 32-byte key, HMAC-SHA1: suite 7.
        const SaRecord out = saOf(*node, "out");
        // The count guards make a missing field compare as "" instead of throwing from at().
        EXPECT_EQ("12", out.count("e_type") ? out.at("e_type") : "") << stateFile(*node, "sadb.state");
        EXPECT_EQ("32", out.count("e_keylen") ? out.at("e_keylen") : "");
        EXPECT_EQ("3", out.count("a_type") ? out.at("a_type") : "");
        // The default suites must bring the tunnel up without a HIP restart.
        EXPECT_EQ(0u, countOf(node->log(), "hip restart requested"));
    }
}

// Whether the daemon's UDP sockets of both families are bound to the port on
// the any-address, as `ss` lists them in its namespace.
bool listensOn(const OverlayNode& node, int port)
{
    // ss flags: -H no header, -n numeric, -l listening, -u UDP sockets.
    const std::string out = node.exec({"ss", "-Hnlu"}).out;
    // The trailing space anchors the port, so ":10500 " cannot match a line for port 105001.
    const std::string suffix = ":" + std::to_string(port) + " ";
    return out.find("0.0.0.0" + suffix) != std::string::npos && out.find("[::]" + suffix) != std::string::npos;
}

// A port change from the server: each daemon stores it and restarts (its
// service starts it again), now listening on the port the other sends to.
TEST_F(ManagedTunnelSandbox, ServerPortChangeRestartsBothOntoTheNewPortAndTheTunnelCarriesAgain)
{
    // Supervised restarts start a daemon again after it exits to apply the new port.
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        node->superviseRestarts();
    std::unique_ptr<ManagementServerStandin> server = startServer();
    ASSERT_GT(server->port(), 0);
    ASSERT_EQ("", managed.startBoth());
    EXPECT_EQ(4, received(pair.a(), b)) << logs();
    // 10500 is the port both listen on before the push.
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        EXPECT_TRUE(listensOn(*node, 10500)) << node->name() << node->exec({"ss", "-Hnlu"}).out;

    const auto pushed = std::chrono::steady_clock::now();
    // Pushed on system::attributes, which both daemons receive.
    ASSERT_TRUE(server->control(R"(push system::attributes {"hip_port":10600})"));
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        ASSERT_TRUE(waitFor(
            [&] {
                // Two completions mean one at the first start and one after the restart, and the
                // socket must already be on 10600.
                return countOf(node->log(), "HIP threads initialization completed.") == 2 && listensOn(*node, 10600);
            },
            60))
            << node->name() << node->exec({"ss", "-Hnlu"}).out << logs();
    // One probe with a 1 s wait, repeated by waitFor for up to 90 s until the peer answers again.
    auto answered = [&] { return pair.a().exec({"ping", "-c", "1", "-W", "1", b.lsi}).exitStatus == 0; };
    ASSERT_TRUE(waitFor(answered, 90)) << logs();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pushed);
    // The time from push to the first answer is printed and also recorded as a test property in
    // milliseconds.
    std::printf("from the push of hip_port to the first answered ping: %.1f s\n", elapsed.count() / 1000.0);
    RecordProperty("push_to_first_answered_ping_ms", static_cast<int>(elapsed.count()));
    EXPECT_EQ(4, received(pair.a(), b)) << logs();

    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        SCOPED_TRACE(node->name());
        // After the restart nothing may remain on the old port.
        EXPECT_FALSE(listensOn(*node, 10500)) << node->exec({"ss", "-Hnlu"}).out;
        EXPECT_NE(std::string::npos, readFile(node->path(node->profile() + "hip.conf")).find("udp_port=10600\n"));
        const std::string log = node->log();
        // Each message exactly once per daemon: one port change and one restart.
        EXPECT_EQ(1u, countOf(log, "Hip port options are changed, HIP will be restarted: udp_port=10600")) << log;
        EXPECT_EQ(1u, countOf(log, "hip restart requested"));
        EXPECT_EQ(1u, countOf(log, "UDP port of the engine's sockets: 10600 (udp_port of hip.conf, or its default)"));
        std::string text;
        EXPECT_TRUE(waitFor([&] { return (text = status(*node)).find("tunnel: true") != std::string::npos; }, 15))
            << text;
    }
}

TEST_F(ManagedTunnelSandbox, NoServerAtStartThenOneComes)
{
    ASSERT_TRUE(pair.a().start());
    EXPECT_TRUE(pair.a().waitForLog("M2Connection connect failed", 30)) << logs();
    EXPECT_TRUE(waitFor([&] { return status(pair.a()).find("ostrel: false") != std::string::npos; })) << logs();
    std::unique_ptr<ManagementServerStandin> server = startServer();
    EXPECT_TRUE(waitFor([&] { return status(pair.a()).find("ostrel: true") != std::string::npos; }, 20)) << logs();
}

} // namespace

namespace {

// The body of a recorded protocol line ("<verb> ... {json}"), parsed; null
// when the event is no line or holds no JSON.
std::unique_ptr<JsonNode> lineBody(const std::string& event)
{
    // A recorded event is a JSON object. Only those whose "event" is "line" carry a protocol line.
    JsonHash recorded;
    if (!JsonUtil::parseInto(event, recorded) || recorded.getString("event") != "line")
        return nullptr;
    const std::string& line = recorded.getString("line");
    // The body is everything from the first brace. For example, "publish nodrik:X:oru_publish
    // {...}" yields the {...} part.
    const size_t brace = line.find('{');
    return brace == std::string::npos ? nullptr : std::unique_ptr<JsonNode>(JsonUtil::parse(line.substr(brace)));
}

// The port reports ("health_data" requests) the device published, in order.
std::vector<JsonHash> portReports(const ManagementServerStandin& server, const std::string& uid)
{
    std::vector<JsonHash> reports;
    for (const std::string& event : server.lineEvents()) {
        // Only this device's oru_fasttrack lines are considered.
        if (event.find("nodrik:" + uid + ":oru_fasttrack") == std::string::npos)
            continue;
        std::unique_ptr<JsonNode> body = lineBody(event);
        const JsonNode* data = body ? body->getPath("data") : nullptr;
        if (data == nullptr || data->getString("type") != "health_data")
            continue;
        // The "json" field is itself a JSON text holding an array. Only a one-record array whose
        // record has stat_class nodrik_port counts as a port report.
        std::unique_ptr<JsonNode> records(JsonUtil::parse(data->getString("json")));
        if (records && records->asArray() && records->asArray()->size() == 1 && records->asArray()->at(0)->asHash() &&
            records->asArray()->at(0)->getString("stat_class") == "nodrik_port")
            reports.push_back(*records->asArray()->at(0)->asHash());
    }
    // Reports are kept in recording order, which the index checks in the test below rely on.
    return reports;
}

TEST_F(ManagedTunnelSandbox, PortsInTheDescriptionAndTrafficStatisticsOnRequest)
{
    std::unique_ptr<ManagementServerStandin> server = startServer();
    ASSERT_GT(server->port(), 0);
    // Only A gets the command FIFO, and it must be set before start.
    pair.a().addEnvironment("QVR_COMMAND_FIFO=1");
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        ASSERT_TRUE(node->start()) << node->name();
    // Only A is waited on. B only needs to be running to answer the pings later.
    ASSERT_TRUE(waitFor([&] { return ManagedOverlay::configured(pair.a()); }, 60)) << logs();

    // The description names the host and both ports: the engine told the
    // statistics which interface carries the underlay.
    std::unique_ptr<JsonNode> info;
    // Each poll rescans every event, so `info` ends with the last nodrik_info that lists ports.
    ASSERT_TRUE(waitFor(
        [&] {
            for (const std::string& event : server->lineEvents()) {
                if (event.find("nodrik:" + a.uid + ":oru_publish") == std::string::npos)
                    continue;
                std::unique_ptr<JsonNode> body = lineBody(event);
                const JsonNode* found = body ? body->getPath("data/nodrik_info") : nullptr;
                if (found != nullptr && found->get("ports") != nullptr)
                    info.reset(found->clone());
            }
            return info != nullptr;
        },
        60))
        << logs();
    EXPECT_FALSE(info->getString("hostname").empty()) << info->toJson();
    const JsonArray* ports = info->getArray("ports");
    ASSERT_TRUE(ports != nullptr && ports->size() == 2) << info->toJson();
    // Index 1 is the overlay port on hip0. Index 0 carries port number 2, and its iface is the
    // underlay one checked against the reports below.
    EXPECT_EQ(R"({"ifname":"hip0","proto":"static","uci_name":"overlay"})", ports->at(1)->getString("config"));
    EXPECT_EQ(2, ports->at(0)->getLong("port_number"));

    const std::string fifo = pair.a().profile() + "nkm2-fifo";
    // Each traffic_stats request yields two reports, hip0 first and then the underlay interface.
    // So two requests give four, at indices 0 to 3.
    ASSERT_TRUE(pair.a().writeToPipe(fifo, R"({"msg":"traffic_stats"})")) << logs();
    ASSERT_TRUE(waitFor([&] { return portReports(*server, a.uid).size() >= 2; }, 20)) << logs();
    EXPECT_EQ(4, received(pair.a(), b)) << logs();
    ASSERT_TRUE(pair.a().writeToPipe(fifo, R"({"msg":"traffic_stats"})")) << logs();
    ASSERT_TRUE(waitFor([&] { return portReports(*server, a.uid).size() >= 4; }, 20)) << logs();

    const std::vector<JsonHash> reports = portReports(*server, a.uid);
    ASSERT_EQ(4u, reports.size());
    EXPECT_EQ("hip0", reports[0].getString("IFC"));
    EXPECT_EQ("hip0", reports[2].getString("IFC"));
    EXPECT_EQ(ports->at(0)->getString("iface"), reports[1].getString("IFC"));
    // Four pings travel between the two requests, so hip0's transmit count grows by at least 4,
    // and delta_tx_pkts must equal that difference.
    EXPECT_GE(reports[2].getLong("curr_tx_pkts") - reports[0].getLong("curr_tx_pkts"), 4);
    EXPECT_EQ(reports[2].getLong("curr_tx_pkts") - reports[0].getLong("curr_tx_pkts"),
              reports[2].getLong("delta_tx_pkts"));
    // The underlay port's count grows too, since the tunnel's packets leave through it.
    EXPECT_GT(reports[3].getLong("curr_tx_pkts"), reports[1].getLong("curr_tx_pkts"));
}

TEST_F(ManagedTunnelSandbox, PacketCaptureStartedAndStoppedByTheServer)
{
    // HTTPS is on port 443 with uploads stored, because the capture is uploaded there.
    std::unique_ptr<ManagementServerStandin> server = startServerWithUploads();
    // Only A is started. The capture runs on A's underlay interface and needs no tunnel.
    ASSERT_TRUE(pair.a().start());
    ASSERT_TRUE(waitFor([&] { return status(pair.a()).find("ostrel: true") != std::string::npos; }, 30)) << logs();
    const std::string notify = "nodrik:" + a.uid + ":notify";
    const std::string capture =
        R"({"control":"%s","key":"k1","options":{"capture_interface":")" + pair.vethA() + R"(","protocol":"icmp"}})";
    auto request = [&](const char* control) {
        std::string text = capture;
        // "%s" is replaced by the control word. For example, request("start") gives push
        // nodrik:<uid>:notify {"pcap_capture":{"control":"start",...}}.
        text.replace(text.find("%s"), 2, control);
        return "push " + notify + " {\"pcap_capture\":" + text + "}";
    };
    ASSERT_TRUE(server->control(request("start")));
    const std::string published = "nodrik:" + a.uid + ":oru_publish";
    // Returns the index of the first publish reporting that status, or -1.
    auto reported = [&](const char* status) {
        return lineIndex(server->lineEvents(),
                         {"publish ", published, "pcap_capture", "\\\"status\\\":\\\"" + std::string(status)});
    };
    ASSERT_TRUE(waitFor([&] { return reported("started") >= 0; }, 15)) << logs();
    // These pings go to B's underlay address, so the ICMP crosses the captured interface.
    EXPECT_EQ(0, pair.a().exec({"ping", "-c", "5", "-i", "0.2", pair.b().address()}).exitStatus);
    ASSERT_TRUE(server->control(request("stop")));
    ASSERT_TRUE(waitFor([&] { return reported("stopped") >= 0; }, 15)) << logs();
    // "started" must have been published before "stopped".
    EXPECT_LT(reported("started"), reported("stopped"));

    // The capture went to the stand-in over HTTPS with the device's identity.
    // The stand-in records the request once it has written the file whole.
    ASSERT_TRUE(waitFor(
        [&] {
            for (const std::string& recorded : server->requests())
                if (recorded.find(R"("stored": "pcap.1")") != std::string::npos)
                    return true;
            return false;
        },
        30))
        << logs();
    const testsupport::ChildResult read = testsupport::runProgram({"tcpdump", "-n", "-r", work.file("store/pcap.1")});
    EXPECT_EQ(0, read.exitStatus) << read.err;
    EXPECT_NE(std::string::npos, read.out.find(pair.a().address() + " > " + pair.b().address() + ": ICMP echo request"))
        << read.out;
    // The capture must hold no UDP lines, only what the icmp protocol option selected.
    EXPECT_EQ(std::string::npos, read.out.find("UDP")) << read.out;
    bool toPath = false;
    // The upload path must end in the key "k1" that was sent with the capture request.
    for (const std::string& line : server->requests())
        toPath = toPath || line.find("\"path\": \"/nodrik_support/pcap/k1\"") != std::string::npos;
    EXPECT_TRUE(toPath);
}

} // namespace
