#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "DeviceDirectory.h"
#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "support/ManagementServerStandin.h"
#include "support/TestCa.h"

namespace devicetest {

// A device (id ABC12) that trusts a test CA, and the management server
// stand-in with a certificate from that CA for localhost, for another host
// name ("other"), or from a CA the device does not know ("stranger").
class ManagementServerTest : public DeviceDirectoryTest {
protected:
    static void SetUpTestSuite()
    {
        ca = new testsupport::TestCa;
        ca->issue("localhost", "/CN=localhost", "DNS:localhost,IP:127.0.0.1");
        ca->issue("other", "/CN=other.example", "DNS:other.example");
        ca->issue("device", "/CN=BHI@32473#ABC12", "");
        stranger = new testsupport::TestCa("Stranger CA");
        stranger->issue("localhost", "/CN=localhost", "DNS:localhost,IP:127.0.0.1");
    }
    static void TearDownTestSuite()
    {
        delete ca;
        delete stranger;
        ca = stranger = nullptr;
    }

    void SetUp() override
    {
        DeviceDirectoryTest::SetUp();
        ca->installInto(dir().file("ca-certs"));
        dir().write("device_id", "ABC12\n");
        DeviceUtils::reloadIdentity();
    }

    // Started with the certificate <stem> of the issuer; "map_uri" points at it.
    std::unique_ptr<testsupport::ManagementServerStandin>
    start(const testsupport::TestCa& issuer, const std::string& stem = "localhost", const std::string& entropyBody = "")
    {
        auto server =
            std::make_unique<testsupport::ManagementServerStandin>(testsupport::ManagementServerStandin::Options {
                issuer.file(stem + ".pem"), issuer.file(stem + ".key"), ca->file("ca.pem"), entropyBody});
        pointAt("https://localhost:" + std::to_string(server->port()));
        return server;
    }

    void pointAt(const std::string& mapUri) { dir().write("mapconfig.static", "map_uri=" + mapUri + "\n"); }

    // A port on which nothing listens (and 443, the retry's, has nothing either).
    void pointAtNothing() { pointAt("https://localhost:1"); }

    static std::unique_ptr<JsonHash> record(const std::string& line)
    {
        auto hash = std::make_unique<JsonHash>();
        EXPECT_TRUE(JsonUtil::parseInto(line, *hash)) << line;
        return hash;
    }

    static inline testsupport::TestCa* ca = nullptr;
    static inline testsupport::TestCa* stranger = nullptr;
};

} // namespace devicetest
