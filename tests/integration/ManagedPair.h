#pragma once

// Two daemons that take their whole configuration from the management server
// stand-in over TLS: the stand-in runs at 10.77.0.1 (in A's namespace) and
// serves both devices' channels and the certificates their peer channels
// name; each daemon trusts the stand-in's CA and finds it in its
// mapconfig.static.
//
//   class MyTest : public overlaytest::ManagedPairTest { ... };
//   auto server = std::make_unique<ManagementServerStandin>(serverOptions());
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

    // The stand-in with the line protocol on port 8096 of 10.77.0.1 in A's
    // namespace, serving the scenario above; its HTTPS API too unless the
    // caller turns it off.
    testsupport::ManagementServerStandin::Options serverOptions()
    {
        testsupport::ManagementServerStandin::Options options;
        options.cert = serverCa.file("server.pem");
        options.key = serverCa.file("server.key");
        options.clientCa = identity.caCertificatePath();
        options.lines = true;
        options.listen = "10.77.0.1";
        options.netns = pair.a().netns();
        writeFile(work.file("scenario.json"), scenario());
        options.scenario = work.file("scenario.json");
        return options;
    }

    // Starts both daemons and waits until each has its overlay device and
    // knows its peer.
    void startBoth()
    {
        for (OverlayNode* node : {&pair.a(), &pair.b()})
            ASSERT_TRUE(node->start()) << node->name();
        for (OverlayNode* node : {&pair.a(), &pair.b()})
            ASSERT_TRUE(waitFor([&] { return node->overlayDeviceUp() && hasVar(*node, "peers.count=1"); }, 60))
                << node->name() << node->statusVars() << logs();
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

} // namespace overlaytest
