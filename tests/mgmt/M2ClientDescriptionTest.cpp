// The device description the client publishes and the HTTPS request settings
// it makes for features, on a connection without a socket.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "M2ClientTestPeer.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "device/HAConfig.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace {

using mgmttest::ClientFixture;

// Fixture that reads back what the client queued for publication and sets the server's
// capabilities before each publication.
class M2ClientDescriptionTest : public ClientFixture {
protected:
    // The "nodrik_info" object of the one queued publication.
    std::unique_ptr<JsonHash> publishedInfo()
    {
        // Exactly one publication is expected; takeSent also clears the queue for the next case.
        std::vector<std::string> sent = client->takeSent();
        EXPECT_EQ(1u, sent.size());
        if (sent.empty())
            return nullptr;
        auto body = std::make_unique<JsonHash>();
        // The JSON body starts after " S1 ", the session id the fixture's lines carry.
        EXPECT_TRUE(JsonUtil::parseInto(sent[0].substr(sent[0].find(" S1 ") + 4), *body)) << sent[0];
        EXPECT_EQ(own("oru_publish"), body->getString("channel"));
        // Either missing level yields null, which fails the expectation below instead of crashing.
        const JsonHash* info = body->getHash("data") ? body->getHash("data")->getHash("nodrik_info") : nullptr;
        EXPECT_NE(nullptr, info) << sent[0];
        // The object is cloned because body, which owns it, is destroyed on return.
        return info ? std::unique_ptr<JsonHash>(info->clone()) : nullptr;
    }
    // A missing array gives an empty vector, so comparisons fail rather than dereference null.
    static std::vector<std::string> texts(const JsonArray* array)
    {
        std::vector<std::string> out;
        if (array != nullptr)
            for (const JsonNode* node : *array)
                out.push_back(node->stringValue());
        return out;
    }
    void setCapabilities(const std::string& json)
    {
        auto capabilities = std::make_unique<JsonHash>();
        ASSERT_TRUE(JsonUtil::parseInto(json, *capabilities));
        // Replaces any earlier capabilities, so each case sees only its own.
        client->serverCapabilities = std::move(capabilities);
    }
};

TEST_F(M2ClientDescriptionTest, NodrikInfoIsTrimmedToTheServersCapabilitiesAndVersion)
{
    // The built-in product is model "APPkv" with "diag" and "devices_basic".
    ASSERT_EQ("APPkv", DeviceUtils::getProductModel());
    // This LSI is expected as the sole entry of device_ip_list.
    DeviceUtils::setLocalLsi("1.0.0.7");
    struct Case {
        const char* version;
        const char* capabilities;
        bool platformCapability; // the product claims "platform_config"
        bool hasDiag;
        // Per case: 2.1.2 with no capabilities keeps "diag" and ends with "data"; 2.1.3 with
        // support_diag_caps true drops "diag" and has no trailing "data"; 3.0.0 with it false
        // keeps "diag" without "data".
        bool endsWithData;
    } cases[] = {
        {"2.1.2", "{}", true, true, true},
        {"2.1.3", R"({"support_diag_caps":true})", false, false, false},
        {"3.0.0", R"({"support_diag_caps":false})", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        testsupport::LogCapture logs;
        client->serverVersion = c.version;
        setCapabilities(c.capabilities);
        if (c.platformCapability)
            DeviceUtils::addCapability("platform_config");
        client->publishNodrikInfo();
        // Removed right after publishing so the next case starts without the capability.
        DeviceUtils::removeCapability("platform_config");
        std::unique_ptr<JsonHash> info = publishedInfo();
        ASSERT_NE(nullptr, info);
        std::vector<std::string> capabilities = texts(info->getArray("capabilities"));
        ASSERT_FALSE(capabilities.empty());
        EXPECT_EQ(c.hasDiag, std::find(capabilities.begin(), capabilities.end(), "diag") != capabilities.end());
        EXPECT_EQ(c.endsWithData, capabilities.back() == "data");
        // No platform.json: the platform configuration is not offered.
        EXPECT_EQ(capabilities.end(), std::find(capabilities.begin(), capabilities.end(), "platform_config"));
        EXPECT_EQ("Corvane Networks", info->getString("mfg"));
        EXPECT_EQ("APPkv", info->getString("product_model"));
        EXPECT_EQ(nullptr, info->get("serial_number"));
        // LogCapture is created inside the loop, so the count covers this case's publication only.
        EXPECT_EQ(1, logs.count("WARNING", "no serial number found"));
        EXPECT_EQ(std::vector<std::string> {"1.0.0.7"}, texts(info->getArray("device_ip_list")));
        EXPECT_NE(nullptr, info->getHash("hip_options"));
        EXPECT_EQ(nullptr, info->get("wifi"));
    }
}

TEST_F(M2ClientDescriptionTest, NodrikInfoTakesManufacturerAndDeviceAddressFromTheConfiguration)
{
    const std::string conf = dir + "/nodrik.conf";
    std::string saved;
    // The configuration text is saved so it can be written back after the appended line.
    DeviceUtils::readFile(conf, saved);
    {
        std::ofstream out(conf, std::ios::app);
        out << "manufacturer=Acme\n";
    }
    ASSERT_TRUE(DeviceUtils::setAppConfValue("device_ip", "192.0.2.9"));
    client->publishNodrikInfo();
    std::unique_ptr<JsonHash> info = publishedInfo();
    // Both changes are undone before the first ASSERT, which would otherwise return and leave them
    // behind for later tests.
    ASSERT_TRUE(DeviceUtils::setAppConfValue("device_ip", ""));
    std::ofstream(conf, std::ios::trunc) << saved;
    ASSERT_NE(nullptr, info);
    EXPECT_EQ("Acme", info->getString("mfg"));
    EXPECT_EQ(std::vector<std::string> {"192.0.2.9"}, texts(info->getArray("device_ip_list")));
}

TEST_F(M2ClientDescriptionTest, UnmanagedSessionAsksForACertificate)
{
    const bool managed = false;
    // An unmanaged session start must publish an empty "nodrik_cert" request first.
    client->connected(M2Message(M2Message::STATUS, "S1", new JsonHash()), &managed);
    std::vector<std::string> sent = client->takeSent();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(std::string::npos,
              sent[0].find(R"({"channel":")" + own("oru_publish") + R"(","data":{"nodrik_cert":{}}})"))
        << sent[0];
}

TEST_F(M2ClientDescriptionTest, PublicationsOnTheOwnChannel)
{
    auto* alert = new JsonHash();
    alert->setString("route", "lost");
    EXPECT_TRUE(client->publishAlert(alert));
    client->publishPcapStatus("k1", "running", "");
    client->publishPcapStatus("k2", "failed", "no space");
    std::vector<std::string> sent = client->takeSent();
    // Alert first, then both pcap statuses, in call order.
    ASSERT_EQ(3u, sent.size());
    const std::string channel = R"({"channel":")" + own("oru_publish") + R"(","data":)";
    EXPECT_NE(std::string::npos, sent[0].find(channel + R"({"nodrik_alert":{"route":"lost"}}})"));
    EXPECT_NE(std::string::npos, sent[1].find(channel + R"({"pcap_capture":{"key":"k1","nkuid":")" + uid() +
                                              R"(","status":"running"}}})"));
    // A failed capture carries its reason as "message".
    EXPECT_NE(std::string::npos, sent[2].find(R"("message":"no space")"));

    client->publishHealthEvent("42", "cpu", "");
    sent = client->takeSent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].find(R"("type":"health_data")")) << sent[0];
    // The health payload is a JSON string inside the data, so its quotes appear escaped; the
    // timestamp has nine fractional digits.
    EXPECT_TRUE(std::regex_search(
        sent[0],
        std::regex(
            R"(\\"cpu\\":\\"42\\",\\"level\\":\\"info\\",\\"ts\\":\\"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{9}\\")")))
        << sent[0];
}

TEST_F(M2ClientDescriptionTest, HaPairingWaitsForTheServersAnswer)
{
    HAConfig config("ha7");
    config.setPubkey("PUB");
    // publishHaConfig blocks until the server answers, so it runs on another thread while this one
    // answers.
    auto result = std::async(std::launch::async, [&] { return client->publishHaConfig(config, "s1", "s512"); });
    std::vector<std::string> sent;
    // Polls takeSent, accumulating lines until the pairing request shows up.
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::vector<std::string> more = client->takeSent();
        sent.insert(sent.end(), more.begin(), more.end());
        return !sent.empty();
    }));
    ASSERT_EQ(1u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].find(R"({"ha_config":{"ha_id":"ha7","pubkey":"PUB",)"
                                              R"("signature_sha1":"s1","signature_sha512":"s512"}})"))
        << sent[0];
    // idOf finds the request id of the line holding "ha_config"; a success status unblocks the
    // call.
    client->receive("status " + idOf(sent, "ha_config") + R"( S1 {"status":"success"})");
    // Bounded wait so a call that never returns fails the test instead of hanging it.
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(result.get());
}

TEST_F(M2ClientDescriptionTest, HttpsSettingsNameTheServerAndPinItsAddress)
{
    struct Case {
        const char* url;
        const char* interfaceName;
        bool proxy;
        const char* expectedUrl;
        const char* resolve;
    } cases[] = {
        {"https://10.77.0.1:8096", "", false, "https://10.77.0.1/x", "10.77.0.1:443:10.77.0.1"},
        {"https://mgmt.example:8096", "eth1", false, "https://mgmt.example/x", "mgmt.example:443:10.77.0.1"},
        {"https://mgmt.example:8096", "", true, "https://mgmt.example:8096/x", "mgmt.example:8096:10.77.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        testsupport::LogCapture logs(BasicLog::TRACE);
        JsonHash system;
        system.setBool("enable_m2_https_proxy", c.proxy);
        client->getCache().update("system::attributes", system, "m1");
        // Arguments are the URL, server address, local address and interface name.
        client->setEndpoints(c.url, "10.77.0.1", "10.77.0.2", c.interfaceName);
        std::unique_ptr<JsonHash> options = client->makeAuthenticatedCurlConfig("/x");
        ASSERT_NE(nullptr, options);
        EXPECT_EQ(c.expectedUrl, options->getString("url"));
        EXPECT_EQ(std::vector<std::string> {c.resolve}, texts(options->getArray("resolve")));
        EXPECT_EQ(std::vector<std::string> {"X-QVR-Proxy: 1"}, texts(options->getArray("headers")));
        EXPECT_EQ("true", options->getAsString("ssl_verifypeer"));
        EXPECT_EQ("true", options->getAsString("ssl_verifyhost"));
        EXPECT_EQ(dir + "/ca-certs", options->getString("ca_path"));
        EXPECT_EQ(DeviceUtils::getCertificatePath(), options->getString("sslcert"));
        EXPECT_EQ(DeviceUtils::getKeyPassphrase(), options->getString("keypasswd"));
        // With no interface name the option is absent and a warning is logged once.
        if (*c.interfaceName == '\0') {
            EXPECT_EQ(nullptr, options->get("interface"));
            EXPECT_EQ(1, logs.count("WARNING", "No active Ostrel connection interface set"));
        } else {
            // The interface name is given with an "if!" prefix.
            EXPECT_EQ(std::string("if!") + c.interfaceName, options->getString("interface"));
        }
        // The options carry the key's pass phrase: nothing of them is logged.
        for (const std::string& line : logs.lines())
            EXPECT_EQ(std::string::npos, line.find(options->getString("keypasswd"))) << line;
    }
}

TEST_F(M2ClientDescriptionTest, HttpsSettingsNeedASessionAndBothAddresses)
{
    struct Case {
        const char* session;
        const char* server;
        const char* local;
        const char* warning;
    } cases[] = {
        {"", "10.77.0.1", "10.77.0.2", "M2Client::makeAuthenticatedCurlConfig() - not connected to Ostrel"},
        {"S1", "10.77.0.1", "", "No active Ostrel connection info available"},
        {"S1", "", "10.77.0.2", "No remote Ostrel connection IP available"},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture logs;
        // An empty session id counts as not connected.
        client->setSession(c.session);
        client->setEndpoints("https://10.77.0.1:8096", c.server, c.local, "eth1");
        EXPECT_EQ(nullptr, client->makeAuthenticatedCurlConfig("/x")) << c.warning;
        EXPECT_EQ(1, logs.count("WARNING", c.warning));
    }
}

} // namespace
