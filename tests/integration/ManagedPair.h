#pragma once

// Two daemons of an OverlayPair that take their whole configuration from the
// management server stand-in over TLS, with no configuration pipe: the
// stand-in at 10.77.0.1 (in A's namespace) serves both devices' channels and
// the certificates their peer channels name.
//
//   class MyTest : public overlaytest::ManagedPairTest {};
//   auto server = startServer();              // or startServer(*changed channels)
//   pair.a().start(); pair.b().start();

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "integration/OverlayHarness.h"
#include "integration/OverlayTunnel.h"
#include "support/ManagementServerStandin.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/TestIdentity.h"

namespace overlaytest {

// SHA-1 of a file's bytes: certificates travel by this digest.
inline std::string fileDigest(const std::string& path)
{
    const testsupport::ChildResult result = testsupport::runProgram({"sha1sum", path});
    return result.out.substr(0, 40);
}

class ManagedPairTest : public ::testing::Test {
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
    std::unique_ptr<JsonNode> channels()
    {
        const std::vector<OverlayMember> members = {{&a, &pair.a(), 1}, {&b, &pair.b(), 2}};
        std::unique_ptr<JsonNode> all(JsonUtil::parse(overlayConfiguration(0, members, {{1, 2}}, {1}, 7)));
        std::unique_ptr<JsonNode> ofB(JsonUtil::parse(overlayConfiguration(1, members, {{1, 2}}, {0}, 7)));
        for (const auto& [name, data] : ofB->asHash()->entries())
            if (name != "peer:2:attributes")
                all->asHash()->set(name, data->clone());
        for (const NodeIdentity* id : {&a, &b})
            all->asHash()->getHash("nodrik:" + id->uid + ":attributes")->setBool("managed", true);
        return all;
    }

    // The stand-in serving these channels and both certificates.
    std::unique_ptr<testsupport::ManagementServerStandin> startServer(const JsonNode& served)
    {
        JsonHash certificates;
        certificates.setString(a.digest, readFile(pair.a().profileDir() + "device.pem"));
        certificates.setString(b.digest, readFile(pair.b().profileDir() + "device.pem"));
        writeFile(work.file("scenario.json"),
                  "{\"new_session\": {\"status\": \"success\", \"managed\": true, \"instance_uid\": \"i1\", "
                  "\"version\": \"2.1.0\"}, \"shared_key\": \"k1\", \"channels\": " +
                      served.toJson() + ", \"certificates\": " + certificates.toJson() + "}");
        testsupport::ManagementServerStandin::Options options;
        options.cert = serverCa.file("server.pem");
        options.key = serverCa.file("server.key");
        options.clientCa = identity.caCertificatePath();
        options.https = false;
        options.lines = true;
        options.listen = "10.77.0.1";
        options.netns = pair.a().netns();
        options.scenario = work.file("scenario.json");
        return std::make_unique<testsupport::ManagementServerStandin>(options);
    }
    std::unique_ptr<testsupport::ManagementServerStandin> startServer() { return startServer(*channels()); }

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

} // namespace overlaytest
