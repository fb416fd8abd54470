// Two daemons that take their whole configuration from the management server
// stand-in over TLS, with no configuration pipe: the stand-in at 10.77.0.1 (in
// A's namespace) serves both devices' channels and the certificates their peer
// channels name; the tunnel comes up, and it keeps carrying traffic after the
// server has gone.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "integration/OverlayHarness.h"
#include "integration/OverlayTunnel.h"
#include "support/ManagementServerStandin.h"
#include "support/TestCa.h"
#include "support/TestIdentity.h"

namespace {

using namespace overlaytest;
using testsupport::ManagementServerStandin;

// SHA-1 of a file's bytes: certificates travel by this digest.
std::string fileDigest(const std::string& path)
{
    const testsupport::ChildResult result = testsupport::runProgram({"sha1sum", path});
    return result.out.substr(0, 40);
}

class ManagedTunnelSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair.ok()) << pair.error();
        a.deviceId = "4711";
        a.peerId = 1;
        b.deviceId = "4712";
        b.peerId = 2;
        std::string error;
        ASSERT_TRUE(stageNode(pair.a(), a, identity, "11", "DEBUG", error)) << error;
        ASSERT_TRUE(stageNode(pair.b(), b, identity, "11", "DEBUG", error)) << error;
        serverCa.issue("server", "/CN=m2", "IP:10.77.0.1");
        for (OverlayNode* node : {&pair.a(), &pair.b()}) {
            // Beside the device CA (TestCa::installInto would replace it).
            const std::string certs = node->profileDir() + "ca-certs";
            writeFile(certs + "/server-ca.pem", readFile(serverCa.file("ca.pem")));
            ASSERT_TRUE(run({"openssl", "rehash", certs}, &error)) << error;
            writeFile(node->profileDir() + "mapconfig.static", "map_uri=https://10.77.0.1:8096\n");
        }
        // A renews its session every 5 s; B keeps the default.
        writeFile(pair.a().profileDir() + "nodrik.conf",
                  readFile(pair.a().profileDir() + "nodrik.conf") + "map_renew_interval=5\n");
        a.digest = fileDigest(pair.a().profileDir() + "device.pem");
        b.digest = fileDigest(pair.b().profileDir() + "device.pem");
    }

    // Both devices' channels as the server holds them: each peer channel with
    // its device's underlay address, each own attributes channel managed.
    std::string scenario()
    {
        const std::vector<OverlayMember> members = {{&a, &pair.a(), 1}, {&b, &pair.b(), 2}};
        std::unique_ptr<JsonNode> channels(JsonUtil::parse(overlayConfiguration(0, members, {{1, 2}}, {1}, 7)));
        std::unique_ptr<JsonNode> ofB(JsonUtil::parse(overlayConfiguration(1, members, {{1, 2}}, {0}, 7)));
        for (const auto& [name, data] : ofB->asHash()->entries())
            if (name != "peer:2:attributes")
                channels->asHash()->set(name, data->clone());
        for (const NodeIdentity* id : {&a, &b})
            channels->asHash()->getHash("nodrik:" + id->uid + ":attributes")->setBool("managed", true);
        JsonHash certificates;
        certificates.setString(a.digest, readFile(pair.a().profileDir() + "device.pem"));
        certificates.setString(b.digest, readFile(pair.b().profileDir() + "device.pem"));
        return "{\"new_session\": {\"status\": \"success\", \"managed\": true, \"instance_uid\": \"i1\", "
               "\"version\": \"2.1.0\"}, \"shared_key\": \"k1\", \"channels\": " +
               channels->toJson() + ", \"certificates\": " + certificates.toJson() + "}";
    }

    // uploads: the HTTPS API too, on port 443 of the same address, storing
    // uploads in the work folder's "store".
    std::unique_ptr<ManagementServerStandin> startServer(bool uploads = false)
    {
        ManagementServerStandin::Options options;
        options.cert = serverCa.file("server.pem");
        options.key = serverCa.file("server.key");
        options.clientCa = identity.caCertificatePath();
        options.https = uploads;
        if (uploads) {
            options.httpsPort = 443;
            std::filesystem::create_directories(work.file("store"));
            options.store = work.file("store");
        }
        options.lines = true;
        options.listen = "10.77.0.1";
        options.netns = pair.a().netns();
        writeFile(work.file("scenario.json"), scenario());
        options.scenario = work.file("scenario.json");
        return std::make_unique<ManagementServerStandin>(options);
    }

    std::string status(const OverlayNode& node)
    {
        return inDaemon(node, {buildDir() + "/src/peeradm/peeradm", "service", "status"}).out;
    }

    int received(const OverlayNode& from, const NodeIdentity& to)
    {
        const testsupport::ChildResult result = from.exec({"ping", "-c", "4", "-i", "0.3", "-w", "20", to.lsi});
        return result.out.find(" 4 received") != std::string::npos ? 4 : 0;
    }

    // The index of the first recorded line at or after `from` that holds
    // every part; -1 when there is none.
    static int lineIndex(const std::vector<std::string>& lines, const std::vector<std::string>& parts, int from = 0)
    {
        for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i)
            if (std::all_of(parts.begin(), parts.end(),
                            [&](const std::string& part) { return lines[i].find(part) != std::string::npos; }))
                return i;
        return -1;
    }

    std::string logs()
    {
        return "\n--- a:\n" + pair.a().log() + pair.a().stderrText() + "\n--- b:\n" + pair.b().log() +
               pair.b().stderrText();
    }

    OverlayPair pair;
    testsupport::TestIdentity identity;
    testsupport::TestCa serverCa {"Server CA"};
    testsupport::TempDir work;
    NodeIdentity a;
    NodeIdentity b;
};

TEST_F(ManagedTunnelSandbox, ConfiguredByTheServerCarryingTrafficWithoutItAndReconnecting)
{
    std::unique_ptr<ManagementServerStandin> server = startServer();
    ASSERT_GT(server->port(), 0);
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        ASSERT_TRUE(node->start()) << node->name();
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        ASSERT_TRUE(waitFor([&] { return node->overlayDeviceUp() && hasVar(*node, "peers.count=1"); }, 60))
            << node->name() << node->statusVars() << logs();

    EXPECT_EQ(4, received(pair.a(), b)) << logs();
    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        std::string text;
        EXPECT_TRUE(waitFor(
            [&] {
                text = status(*node);
                return text.find("ostrel: true") != std::string::npos && text.find("tunnel: true") != std::string::npos;
            },
            15))
            << node->name() << ": " << text;
        EXPECT_FALSE(std::filesystem::exists(node->path(std::string(OverlayNode::kProfile) + "hipconfig-fifo")));
        // Only the certificates the server gave, each under its digest.
        std::vector<std::string> stored;
        for (const auto& entry :
             std::filesystem::directory_iterator(node->path(std::string(OverlayNode::kProfile) + "peer_certs"))) {
            stored.push_back(entry.path().filename().string());
            EXPECT_EQ(entry.path().filename().string(), fileDigest(entry.path().string()));
            EXPECT_EQ(0640u, static_cast<unsigned>(entry.status().permissions() & std::filesystem::perms::mask));
        }
        std::sort(stored.begin(), stored.end());
        std::vector<std::string> expected = {a.digest, b.digest};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, stored) << node->name();
    }

    // What each daemon asked, in order; the lines of the two interleave.
    const std::vector<std::string> lines = server->lineEvents();
    for (const NodeIdentity* id : {&a, &b}) {
        SCOPED_TRACE(id->uid);
        const std::string own = "nodrik:" + id->uid + ":";
        int at = lineIndex(lines, {"new_session ", "{\\\"uid\\\":\\\"" + id->uid + "\\\"}"});
        EXPECT_GE(at, 0);
        at = lineIndex(lines, {"publish ", own + "oru_publish", "nodrik_info"}, at);
        EXPECT_GE(at, 0);
        EXPECT_EQ(-1, lineIndex(lines, {own + "oru_publish", "nodrik_cert"}));
        for (const char* suffix : {"attributes", "notify", "publish", "devices", "policy"}) {
            at = lineIndex(lines, {"subscribe ", own + suffix + "\\\""}, at);
            EXPECT_GE(at, 0) << suffix;
        }
        const NodeIdentity& other = id == &a ? b : a;
        for (const NodeIdentity* named : {id, &other})
            EXPECT_GE(lineIndex(lines, {"get ", "certificates::attributes", named->digest}), 0);
    }
    EXPECT_TRUE(waitFor([&] { return lineIndex(server->lineEvents(), {"renew_session "}) >= 0; }, 15));

    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        SCOPED_TRACE(node->name());
        for (const char* var : {"ostrel.up=true", "assoc.count=1", "sadb.tunnels=1"})
            EXPECT_TRUE(waitFor([&] { return hasVar(*node, var); }, 15)) << var << "\n" << node->statusVars();
        const std::string state = stateFile(*node, "map.state");
        EXPECT_EQ(0u, state.find("map.connected=true")) << state;
        EXPECT_NE(std::string::npos, state.find("map.url=https://10.77.0.1:8096")) << state;
        const std::string subscriptions = stateFile(*node, "m2_subscriptions");
        EXPECT_FALSE(subscriptions.empty());
        std::istringstream in(subscriptions);
        for (std::string line; std::getline(in, line);)
            EXPECT_TRUE(line.size() >= 10 && line.compare(line.size() - 10, 10, "Subscribed") == 0) << line;
        struct stat st {};
        ASSERT_EQ(0, stat(node->path(std::string(OverlayNode::kProfile) + "ostrel_identity").c_str(), &st));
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
    EXPECT_EQ(0u, stateFile(pair.a(), "map.state").find("map.connected=false"));
    server = startServer();
    EXPECT_TRUE(waitFor([&] { return status(pair.a()).find("ostrel: true") != std::string::npos; }, 30)) << logs();
    EXPECT_TRUE(pair.a().waitForLog("No cache changes detected - will skip config update", 10));
    EXPECT_EQ(4, received(pair.a(), b)) << logs();
}

TEST_F(ManagedTunnelSandbox, NoServerAtStartThenOneComes)
{
    ASSERT_TRUE(pair.a().start());
    EXPECT_TRUE(pair.a().waitForLog("M2Connection connect failed", 30)) << logs();
    EXPECT_NE(std::string::npos, status(pair.a()).find("ostrel: false"));
    std::unique_ptr<ManagementServerStandin> server = startServer();
    EXPECT_TRUE(waitFor([&] { return status(pair.a()).find("ostrel: true") != std::string::npos; }, 20)) << logs();
}

TEST_F(ManagedTunnelSandbox, PacketCaptureStartedAndStoppedByTheServer)
{
    std::unique_ptr<ManagementServerStandin> server = startServer(true);
    ASSERT_TRUE(pair.a().start());
    ASSERT_TRUE(waitFor([&] { return status(pair.a()).find("ostrel: true") != std::string::npos; }, 30)) << logs();
    const std::string notify = "nodrik:" + a.uid + ":notify";
    const std::string capture =
        R"({"control":"%s","key":"k1","options":{"capture_interface":")" + pair.vethA() + R"(","protocol":"icmp"}})";
    auto request = [&](const char* control) {
        std::string text = capture;
        text.replace(text.find("%s"), 2, control);
        return "push " + notify + " {\"pcap_capture\":" + text + "}";
    };
    ASSERT_TRUE(server->control(request("start")));
    const std::string published = "nodrik:" + a.uid + ":oru_publish";
    auto reported = [&](const char* status) {
        return lineIndex(server->lineEvents(),
                         {"publish ", published, "pcap_capture", "\\\"status\\\":\\\"" + std::string(status)});
    };
    ASSERT_TRUE(waitFor([&] { return reported("started") >= 0; }, 15)) << logs();
    EXPECT_EQ(0, pair.a().exec({"ping", "-c", "5", "-i", "0.2", "10.77.0.2"}).exitStatus);
    ASSERT_TRUE(server->control(request("stop")));
    ASSERT_TRUE(waitFor([&] { return reported("stopped") >= 0; }, 15)) << logs();
    EXPECT_LT(reported("started"), reported("stopped"));

    // The capture went to the stand-in over HTTPS with the device's identity.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(work.file("store/pcap.1")); }, 30)) << logs();
    const testsupport::ChildResult read = testsupport::runProgram({"tcpdump", "-n", "-r", work.file("store/pcap.1")});
    EXPECT_EQ(0, read.exitStatus) << read.err;
    EXPECT_NE(std::string::npos, read.out.find("10.77.0.1 > 10.77.0.2: ICMP echo request")) << read.out;
    EXPECT_EQ(std::string::npos, read.out.find("UDP")) << read.out;
    bool toPath = false;
    for (const std::string& line : server->requests())
        toPath = toPath || line.find("\"path\": \"/nodrik_support/pcap/k1\"") != std::string::npos;
    EXPECT_TRUE(toPath);
}

} // namespace
