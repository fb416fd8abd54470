#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

#include "ManagementServerFixture.h"
#include "device/DeviceUtils.h"
#include "device/qvr_engine.h"
#include "support/ChildProcess.h"
#include "support/FileEvents.h"
#include "support/LogCapture.h"
#include "common/StringUtils.h"
#include "support/TempDir.h"

namespace {

using DeviceKeys = devicetest::ManagementServerTest;

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

// `openssl req -text` of a request file.
std::string requestText(const std::string& path)
{
    auto text = testsupport::runProgram({"openssl", "req", "-in", path, "-noout", "-text", "-verify"});
    EXPECT_TRUE(text.exited && text.exitStatus == 0) << text.err;
    return text.out + text.err;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(DeviceKeys, GivenIdIsUpperCasedAndStored)
{
    testsupport::LogCapture logs;
    EXPECT_EQ(DeviceUtils::generateUniqueID("abc12"), "ABC12");
    EXPECT_EQ(testsupport::readFile(dir().file("device_id")), "ABC12\n");
    EXPECT_EQ(DeviceUtils::getDeviceID(), "ABC12");
    EXPECT_EQ(DeviceUtils::getBHI_UID(), "BHI@32473#ABC12");
    EXPECT_EQ(logs.lines(), std::vector<std::string> {"INFO generateUniqueID: source=given"});
}

TEST_F(DeviceKeys, WithoutAnIdTheServerDrawsOne)
{
    auto server = start(*ca);
    std::string id = DeviceUtils::generateUniqueID("");
    ASSERT_EQ(server->requests().size(), 1u);
    auto request = record(server->requests()[0]);
    EXPECT_EQ(request->getString("path"), "/api/v1/entropy/6");
    std::string served = request->getString("served");
    toUpperInPlace(served);
    EXPECT_EQ(id, served);
    EXPECT_EQ(DeviceUtils::getBHI_UID(), "BHI@32473#" + served);
    EXPECT_EQ(testsupport::readFile(dir().file("device_id")), served + "\n");
}

TEST_F(DeviceKeys, UnreachableServerLeavesNoDeviceId)
{
    std::filesystem::remove(dir().file("device_id"));
    pointAtNothing();
    testsupport::LogCapture logs;
    EVP_PKEY* key = reinterpret_cast<EVP_PKEY*>(1);
    EXPECT_EQ(DeviceUtils::generateKeysAndCsr(nullptr, &key), DeviceUtils::IDENTITY_NO_DEVICE_ID);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(logs.count("ERROR", "GetEntropy(): Curl failed with error"), 1);
    EXPECT_EQ(logs.count("ERROR", "GetEntropy(): Curl failed "), 1);
    EXPECT_EQ(DeviceUtils::getDeviceID(), "");
    EXPECT_FALSE(std::filesystem::exists(dir().file("device_id")));

    // With an id but no server entropy for the key, nothing but the id is made.
    logs.clear();
    EXPECT_EQ(DeviceUtils::generateKeysAndCsr("abc12", &key), DeviceUtils::IDENTITY_NOT_MADE);
    EXPECT_EQ(logs.count("ERROR", "Unable to generate key pair."), 1);
    EXPECT_FALSE(std::filesystem::exists(dir().file("device.key")));
    EXPECT_FALSE(std::filesystem::exists(dir().file("x509request.pem")));

    EXPECT_EQ(DeviceUtils::generateKeysAndCsr("abc12", nullptr), DeviceUtils::IDENTITY_NOT_MADE);
    EXPECT_EQ(logs.count("ERROR", "Unable to generate key pair into null struct."), 1);
}

TEST_F(DeviceKeys, NewIdentityWritesAProtectedKeyAndTheRequest)
{
    auto server = start(*ca);
    testsupport::LogCapture logs(BasicLog::TRACE);
    testsupport::FileEvents events(dir().path(), "device.key");
    EVP_PKEY* key = nullptr;
    {
        mode_t previous = umask(0);
        EXPECT_EQ(DeviceUtils::generateKeysAndCsr("abc12", &key), DeviceUtils::IDENTITY_OK);
        umask(previous);
    }
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EVP_PKEY_free(key);

    // The key file: 0600 from before its first byte, encrypted under the device id.
    EXPECT_EQ(modeOf(dir().file("device.key")), 0600);
    EXPECT_TRUE(events.modeSetBeforeContent()) << events.read();
    EXPECT_EQ(testsupport::readFile(dir().file("device.key")).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    auto opened = testsupport::runProgram(
        {"openssl", "pkey", "-in", dir().file("device.key"), "-passin", "pass:ABC12", "-noout", "-text_pub"});
    EXPECT_TRUE(opened.exited && opened.exitStatus == 0) << opened.err;
    EXPECT_TRUE(contains(opened.out, "65537")) << opened.out;

    std::string text = requestText(dir().file("x509request.pem"));
    EXPECT_TRUE(contains(text, "Subject: C = US, O = Velmora, OU = Nodrik, CN = BHI@32473#ABC12")) << text;
    EXPECT_TRUE(contains(text, "Signature Algorithm: sha256WithRSAEncryption")) << text;
    EXPECT_TRUE(contains(text, "Public-Key: (2048 bit)")) << text;
    EXPECT_TRUE(contains(text, "verify OK")) << text;

    // The server's entropy for the key was asked for and is in no log line.
    std::vector<std::string> requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    auto request = record(requests[0]);
    EXPECT_EQ(request->getString("path"), "/api/v1/entropy/128");
    std::string served = request->getString("served");
    ASSERT_EQ(served.size(), 128u);
    for (const std::string& line : logs.lines())
        EXPECT_FALSE(contains(line, served.substr(0, 16))) << line;
}

TEST_F(DeviceKeys, RequestDigestAndKeyLengthFollowTheSettings)
{
    DeviceUtils::generateUniqueID("abc12");
    struct Case {
        const char* settings;
        const char* algorithm;
    };
    const Case cases[] = {
        {"", "sha256WithRSAEncryption"},
        {"x509_hash_func=SHA512\n", "sha512WithRSAEncryption"},
        {"x509_hash_func=sha512\n", "sha512WithRSAEncryption"},
        {"x509_hash_func=sha384\n", "sha256WithRSAEncryption"},
    };
    EVP_PKEY* key = qvr_rsa_generate(1024);
    ASSERT_NE(key, nullptr);
    for (const Case& c : cases) {
        dir().write("nodrik.conf", c.settings);
        X509_REQ* request = DeviceUtils::generateX509_Request(key);
        ASSERT_NE(request, nullptr) << c.settings;
        EXPECT_EQ(DeviceUtils::saveX509_Request(request, dir().file("request.pem")), 0);
        X509_REQ_free(request);
        EXPECT_TRUE(contains(requestText(dir().file("request.pem")), c.algorithm)) << c.settings;
    }
    EVP_PKEY_free(key);

    auto server = start(*ca);
    dir().write("nodrik.conf", "rsa_key_len=1024\nentropy_len=32\n");
    EVP_PKEY* small = DeviceUtils::generateKey();
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(small), 1024);
    EVP_PKEY_free(small);
    EXPECT_EQ(record(server->requests().at(0))->getString("path"), "/api/v1/entropy/32");
}

TEST_F(DeviceKeys, RequestWithoutIdOrKeyOrPlaceFails)
{
    EVP_PKEY* key = qvr_rsa_generate(1024);
    DeviceUtils::generateUniqueID("abc12");
    X509_REQ* request = DeviceUtils::generateX509_Request(key);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(DeviceUtils::generateX509_Request(nullptr), nullptr);
    EXPECT_EQ(DeviceUtils::saveX509_Request(request, dir().file("missing/x509request.pem")),
              DeviceUtils::IDENTITY_REQUEST_NOT_OPENED);
    X509_REQ_free(request);
    EVP_PKEY_free(key);
}

TEST_F(DeviceKeys, ExistingKeyFileIsReplacedAtMode0600)
{
    std::string path = dir().write("device.key", "old\n");
    chmod(path.c_str(), 0644);
    EVP_PKEY* key = qvr_rsa_generate(1024);
    testsupport::FileEvents events(dir().path(), "device.key");
    EXPECT_EQ(DeviceUtils::writePrivateKey(key, "secret"), 0);
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_TRUE(events.modeSetBeforeContent()) << events.read();
    auto opened = testsupport::runProgram({"openssl", "pkey", "-in", path, "-passin", "pass:secret", "-noout"});
    EXPECT_TRUE(opened.exited && opened.exitStatus == 0) << opened.err;

    // A link at the key's path is not followed.
    std::filesystem::remove(path);
    std::filesystem::create_symlink(dir().file("elsewhere"), path);
    testsupport::LogCapture logs;
    EXPECT_EQ(DeviceUtils::writePrivateKey(key, "secret"), DeviceUtils::IDENTITY_NOT_WRITTEN);
    EXPECT_EQ(logs.count("ERROR", "Could not open private key file."), 1);
    EXPECT_FALSE(std::filesystem::exists(dir().file("elsewhere")));
    EVP_PKEY_free(key);
}

// A self-signed root from the system's store that OpenSSL's default
// directories would accept; "" when there is none.
std::string publicRoot()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/etc/ssl/certs", error)) {
        if (entry.path().extension() != ".pem")
            continue;
        X509* certificate = DeviceUtils::loadCertificateFile(entry.path());
        X509_STORE* store = X509_STORE_new();
        X509_STORE_set_default_paths(store);
        X509_STORE_CTX* context = X509_STORE_CTX_new();
        bool trusted = certificate && X509_STORE_CTX_init(context, store, certificate, nullptr) == 1 &&
                       X509_verify_cert(context) == 1;
        X509_STORE_CTX_free(context);
        X509_STORE_free(store);
        X509_free(certificate);
        if (trusted)
            return entry.path();
    }
    return "";
}

TEST_F(DeviceKeys, OnlyTheDeviceCaVouchesForACertificate)
{
    struct Case {
        std::string path;
        int result;
    };
    std::vector<Case> cases = {
        {ca->file("device.pem"), 0},
        {stranger->file("localhost.pem"), DeviceUtils::IDENTITY_CERT_INVALID},
        {dir().file("missing.pem"), DeviceUtils::IDENTITY_CERT_INVALID},
    };
    std::string root = publicRoot();
    RecordProperty("public_root", root);
    if (!root.empty())
        cases.push_back({root, DeviceUtils::IDENTITY_CERT_INVALID});
    for (const Case& c : cases) {
        testsupport::LogCapture logs;
        EXPECT_EQ(DeviceUtils::validateCertFile(c.path), c.result) << c.path;
        EXPECT_EQ(logs.lines(), std::vector<std::string> {"INFO verifying certificate: path=" + c.path});
    }
    dir().write("device.pem", testsupport::readFile(ca->file("device.pem")));
    EXPECT_EQ(DeviceUtils::validateDeviceCertificate(), 0);
}

using RetryInterval = devicetest::DeviceDirectoryTest;

TEST_F(RetryInterval, GrowsAndStaysUnderTheMaximum)
{
    struct Case {
        int attempt;
        int maximum;
        int seconds;
    };
    const Case cases[] = {{1, 60, 5}, {2, 60, 10}, {3, 60, 20}, {4, 60, 40}, {5, 60, 60},    {100, 60, 60},
                          {0, 60, 5}, {-3, 60, 5}, {3, 7, 7},   {1, 3, 3},   {1000, 0, 300}, {1, -1, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(DeviceUtils::getRetryInterval(c.attempt, c.maximum), c.seconds) << c.attempt << " " << c.maximum;
    dir().write("nodrik.conf", "max_retry_interval=50\n");
    EXPECT_EQ(DeviceUtils::getRetryInterval(1000, 0), 50);
    EXPECT_EQ(DeviceUtils::getRetryInterval(1000, 70), 70);
}

} // namespace
