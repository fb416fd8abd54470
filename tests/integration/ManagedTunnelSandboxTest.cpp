// Two daemons that take their whole configuration from the management server
// stand-in over TLS, with no configuration pipe: the stand-in at 10.77.0.1 (in
// A's namespace) serves both devices' channels and the certificates their peer
// channels name; the tunnel comes up, and it keeps carrying traffic after the
// server has gone.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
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

    std::unique_ptr<ManagementServerStandin> startServer()
    {
        ManagementServerStandin::Options options;
        options.cert = serverCa.file("server.pem");
        options.key = serverCa.file("server.key");
        options.clientCa = identity.caCertificatePath();
        options.https = false;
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

TEST_F(ManagedTunnelSandbox, ConfiguredByTheServerAndCarryingTrafficWithoutIt)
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
}

} // namespace
