/*
 * Builds the management server URL from the map_uri line in mapconfig.static and an optional
 * ostrel_api_version in nodrik.conf. The result is published as the status variable ostrel.url and
 * also used to decide whether a server is configured. Entropy fetches and multipart uploads then
 * go to a fixture HTTPS server issued by a test CA. That server records each request, and record()
 * parses a recorded request into named fields such as method, path, headers and parts. The server
 * must present the host name being used and a certificate from the device CA, or nothing is sent.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "DeviceDirectory.h"
#include "ManagementServerFixture.h"
#include "common/StatusVars.h"
#include "device/DeviceUtils.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// Returns what StatusVars stores for name into a string that starts empty.
std::string statusVar(const char* name)
{
    std::string value;
    StatusVars::instance().get(value, name);
    return value;
}

class ManagementServerUrl : public devicetest::DeviceDirectoryTest {
protected:
    // Overwrites mapconfig.static with a single map_uri line.
    void setMapUri(const std::string& uri) { dir().write("mapconfig.static", "map_uri=" + uri + "\n"); }
};

TEST_F(ManagementServerUrl, BaseUrlKeepsOrDropsThePort)
{
    struct Case {
        const char* mapUri;
        const char* apiVersion; // "" leaves the setting out
        const char* withPort;
        const char* withoutPort;
    };
    const Case cases[] = {
        {"https://h:8443", "", "https://h:8443/api/v1", "https://h/api/v1"},
        {"https://h", "", "https://h/api/v1", "https://h/api/v1"},
        {"https://h:8443", "2", "https://h:8443/api/v2", "https://h/api/v2"},
    };
    for (const Case& c : cases) {
        setMapUri(c.mapUri);
        // An empty apiVersion writes an empty nodrik.conf, so the value from the previous case
        // does not carry over.
        dir().write("nodrik.conf", *c.apiVersion ? std::string("ostrel_api_version=") + c.apiVersion + "\n" : "");
        EXPECT_EQ(DeviceUtils::getManagementServerUrl(true), c.withPort) << c.mapUri;
        EXPECT_EQ(statusVar("ostrel.url"), c.withPort);
        EXPECT_EQ(DeviceUtils::getManagementServerUrl(false), c.withoutPort) << c.mapUri;
        EXPECT_EQ(statusVar("ostrel.url"), c.withoutPort);
    }
}

// An empty map_uri gives an empty URL, the status variable reads "(empty)" and no server counts as
// configured.
TEST_F(ManagementServerUrl, EmptyMapUriGivesNoUrl)
{
    setMapUri("");
    EXPECT_EQ(DeviceUtils::getManagementServerUrl(true), "");
    EXPECT_EQ(statusVar("ostrel.url"), "(empty)");
    EXPECT_FALSE(DeviceUtils::managementServerConfigured());
}

TEST_F(ManagementServerUrl, ConfiguredNeedsAHostAndAPort)
{
    struct Case {
        const char* mapUri;
        bool configured;
    };
    const Case cases[] = {
        {"https://h:8443", true}, {"https://h", false}, {"https://///:443", false}, {"h:", false}, {"nohost", false},
    };
    for (const Case& c : cases) {
        setMapUri(c.mapUri);
        EXPECT_EQ(DeviceUtils::managementServerConfigured(), c.configured) << c.mapUri;
    }
}

using ManagementServerRequests = devicetest::ManagementServerTest;

// One GET to /api/v1/entropy/6 carrying x-qvr-proxy: 1. The returned bytes must equal what the
// server served. Even at TRACE level the only log line gives the lengths, and no line contains the
// entropy itself.
TEST_F(ManagementServerRequests, EntropyRequestCarriesTheProxyHeaderAndIsNeverLogged)
{
    auto server = start(*ca);
    testsupport::LogCapture logs(BasicLog::TRACE);
    std::string entropy = DeviceUtils::getEntropy(6);
    EXPECT_EQ(entropy.size(), 6u);

    std::vector<std::string> requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    auto request = record(requests[0]);
    EXPECT_EQ(request->getString("method"), "GET");
    EXPECT_EQ(request->getString("path"), "/api/v1/entropy/6");
    EXPECT_EQ(request->getString("header.x-qvr-proxy"), "1");
    EXPECT_EQ(request->getString("served"), entropy);

    EXPECT_EQ(logs.lines(), std::vector<std::string> {"INFO Entropy: length=6 size=6"});
    for (const std::string& line : logs.lines())
        EXPECT_EQ(line.find(entropy), std::string::npos) << line;
}

TEST_F(ManagementServerRequests, ServerMustBeTheNamedHostAndFromTheDeviceCa)
{
    for (auto* issuer : {ca, stranger}) {
        // The device-CA server presents the name "other" and the stranger server presents
        // "localhost". Each fails certificate checks for a different reason.
        auto server = start(*issuer, issuer == ca ? "other" : "localhost");
        testsupport::LogCapture logs;
        EXPECT_EQ(DeviceUtils::getEntropy(6), "");
        EXPECT_TRUE(server->requests().empty()) << "nothing was sent to a refused server";
        // The failed request, then the retry without the port, which finds nothing listening.
        EXPECT_EQ(logs.count("ERROR", "GetEntropy(): Curl failed with error"), 1);
        EXPECT_EQ(logs.count("ERROR", "GetEntropy(): Curl failed "), 1);
        ASSERT_FALSE(logs.messages().empty());
        // The first log message's first parameter carries curl's text for the certificate failure.
        EXPECT_EQ(logs.messages()[0].params[0], "err=SSL peer certificate or SSH remote key was not OK");
    }
}

TEST_F(ManagementServerRequests, UnusableAnswersGiveNoEntropy)
{
    // A body that is not JSON, a JSON array and an object without the entropy field all give an
    // empty result, and the log reports size=0.
    for (const char* body : {"not json", "[\"entropy\"]", "{\"other\": \"x\"}"}) {
        auto server = start(*ca, "localhost", body);
        testsupport::LogCapture logs;
        EXPECT_EQ(DeviceUtils::getEntropy(8), "") << body;
        EXPECT_EQ(logs.lines(), std::vector<std::string> {"INFO Entropy: length=8 size=0"}) << body;
    }
}

TEST_F(ManagementServerRequests, UploadPostsOnePartWithTheDeviceIdentity)
{
    dir().write("device.pem", testsupport::readFile(ca->file("device.pem")));
    FILE* keyFile = fopen(ca->file("device.key").c_str(), "r");
    ASSERT_NE(keyFile, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr);
    fclose(keyFile);
    // Writes the CA-issued device key into the device directory through writePrivateKey; together
    // with device.pem this forms the client identity presented to the server.
    ASSERT_EQ(DeviceUtils::writePrivateKey(key, nullptr), 0) << "the key file under the device's pass phrase";
    EVP_PKEY_free(key);
    // The request file is 40 bytes: a 35-character header line plus its newline, then "abc\n".
    // That matches part.0.size.
    std::string csr = dir().write("x509request.pem", "-----BEGIN CERTIFICATE REQUEST-----\nabc\n");

    auto server = start(*ca);
    std::string url = DeviceUtils::getManagementServerUrl(false) + "/csr";
    ASSERT_TRUE(DeviceUtils::uploadFileToCurrentMapServer(url, server->port(), csr, "csr", "application/x-pem-file"));

    std::vector<std::string> requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    auto request = record(requests[0]);
    EXPECT_EQ(request->getString("method"), "POST");
    EXPECT_EQ(request->getString("path"), "/api/v1/csr");
    EXPECT_EQ(request->getString("header.x-qvr-proxy"), "1");
    // The common name the server saw on the client certificate taken from device.pem.
    EXPECT_EQ(request->getString("client_cn"), "BHI@32473#ABC12");
    EXPECT_EQ(request->getString("part.0.name"), "csr");
    EXPECT_EQ(request->getString("part.0.filename"), "x509request.pem");
    EXPECT_EQ(request->getString("part.0.content_type"), "application/x-pem-file");
    EXPECT_EQ(request->getString("part.0.size"), "40");
    // An empty name for part 1 shows the form had exactly one part.
    EXPECT_EQ(request->getString("part.1.name"), "");

    testsupport::LogCapture logs;
    // A missing file and a form builder that returns an empty CurlForm both fail. The request
    // count staying at 1 shows neither sent anything.
    EXPECT_FALSE(DeviceUtils::uploadFileToCurrentMapServer(url, server->port(), dir().file("missing"), "csr",
                                                           "application/x-pem-file"));
    EXPECT_FALSE(DeviceUtils::postToCurrentMapServer(url, server->port(), [](void*) {
        return DeviceUtils::CurlForm();
    })) << "a form that cannot be built";
    EXPECT_EQ(server->requests().size(), 1u);
}

} // namespace
