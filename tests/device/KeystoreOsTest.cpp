// With the engine registered (for the whole program), keys come from it.
#include "support/TestRsaMethods.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "DeviceDirectory.h"
#include "ManagementServerFixture.h"
#include "device/DeviceUtils.h"
#include "device/Keystore.h"
#include "device/KeystoreFile.h"
#include "device/KeystoreOS.h"
#include "device/qvr_engine.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

class RegisteredEngine : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(testsupport::registerTestEngine()); }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new RegisteredEngine);

// The key names the hook was asked for; "device" paths give a key.
std::vector<std::string> askedFor;
EVP_PKEY* keyNamed(const char* keyId)
{
    askedFor.push_back(keyId);
    return std::string(keyId).ends_with("device") ? qvr_rsa_generate(1024) : nullptr;
}

class EngineKeystore : public devicetest::DeviceDirectoryTest {
protected:
    void SetUp() override
    {
        DeviceDirectoryTest::SetUp();
        askedFor.clear();
        qvr_load_key_hook = keyNamed;
    }
    void TearDown() override
    {
        qvr_load_key_hook = nullptr;
        DeviceDirectoryTest::TearDown();
    }
};

TEST_F(EngineKeystore, DeviceWithACertificateButNoKeyFileChoosesTheEngineForGood)
{
    dir().write("device.pem", "certificate\n");
    EXPECT_EQ(Keystore::create(), nullptr);
    EXPECT_EQ(testsupport::readFile(dir().file("keystore")), "keystore=os\n");
    dir().write("device.key", "key\n");
    EXPECT_EQ(Keystore::create(), nullptr);
    EXPECT_EQ(testsupport::readFile(dir().file("keystore")), "keystore=os\n");
}

TEST_F(EngineKeystore, DeviceWithAKeyFileOrNoCertificateKeepsFiles)
{
    dir().write("device.pem", "certificate\n");
    dir().write("device.key", "key\n");
    EXPECT_NE(dynamic_cast<KeystoreFile*>(Keystore::create().get()), nullptr);
    EXPECT_EQ(testsupport::readFile(dir().file("keystore")), "keystore=file\n");

    std::filesystem::remove(dir().file("keystore"));
    std::filesystem::remove(dir().file("device.pem"));
    std::filesystem::remove(dir().file("device.key"));
    EXPECT_NE(Keystore::create(), nullptr);
    EXPECT_EQ(testsupport::readFile(dir().file("keystore")), "keystore=file\n");
}

TEST_F(EngineKeystore, OsKeystoreLoadsKeysByPathThroughTheEngine)
{
    KeystoreOS keystore;
    EXPECT_EQ(keystore.getDisplayName(), "OS Keystore");
    EXPECT_EQ(keystore.getProvider(), "built-in");
    EXPECT_EQ(keystore.getEngineId(), "qvr_engine");
    EXPECT_EQ(keystore.getVersion(), DeviceUtils::getFirmwareRev());
    EXPECT_TRUE(keystore.isAvailable());
    EXPECT_FALSE(keystore.generateKey("device"));

    EVP_PKEY* key = keystore.getOpensslEvpPkey("device");
    EXPECT_NE(key, nullptr);
    EVP_PKEY_free(key);
    EXPECT_EQ(askedFor, std::vector<std::string> {dir().file("device")});

    RSA* rsa = keystore.getOpensslRSA("device");
    EXPECT_NE(rsa, nullptr);
    RSA_free(rsa);

    testsupport::LogCapture logs;
    EXPECT_EQ(keystore.getOpensslRSA("unknown"), nullptr);
    ASSERT_EQ(logs.count("ERROR", "Unable to load RSA object"), 1);
    EXPECT_EQ(logs.messages()[0].params[0], "keyName=unknown");

    ENGINE* engine = keystore.getOpensslEngine();
    EXPECT_NE(engine, nullptr);
    qvr_engine_release(engine);
}

TEST_F(EngineKeystore, FileKeystoreGeneratesThroughTheEngine)
{
    dir().write("device_id", "ABC12\n");
    DeviceUtils::reloadIdentity();
    int keygens = testsupport::rsaKeygenCalls;
    KeystoreFile keystore;
    ASSERT_TRUE(keystore.generateKey("customer.key"));
    EXPECT_EQ(testsupport::rsaKeygenCalls, keygens + 1);
    EVP_PKEY* key = keystore.getOpensslEvpPkey("customer.key");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    EVP_PKEY_free(key);
}

TEST_F(EngineKeystore, KeysComeFromTheEngine)
{
    int keygens = testsupport::rsaKeygenCalls;
    EVP_PKEY* key = qvr_rsa_generate(1024);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(testsupport::rsaKeygenCalls, keygens + 1);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 1024);

    // A signature by a key of the engine's method goes through its private operation.
    int privateCalls = testsupport::rsaPrivateCalls;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[256];
    size_t length = sizeof signature;
    const unsigned char data[] = "data";
    ASSERT_EQ(EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(context, signature, &length, data, sizeof data), 1);
    EVP_MD_CTX_free(context);
    EXPECT_GT(testsupport::rsaPrivateCalls, privateCalls);
    EVP_PKEY_free(key);

    bool defaultSet = false;
    ENGINE* engine = qvr_engine_open(qvr_engine_id(), defaultSet);
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(defaultSet);
    EVP_PKEY* loaded = qvr_engine_private_key(engine, "device");
    EXPECT_NE(loaded, nullptr);
    EXPECT_EQ(qvr_engine_private_key(engine, "other"), nullptr);
    EVP_PKEY_free(loaded);
    qvr_engine_release(engine);
}

using EngineDeviceKeys = devicetest::ManagementServerTest;

TEST_F(EngineDeviceKeys, NewIdentityLeavesTheKeyToTheEngine)
{
    auto server = start(*ca);
    dir().write("nodrik.conf", "rsa_key_len=1024\n");
    int keygens = testsupport::rsaKeygenCalls;
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(DeviceUtils::generateKeysAndCsr("abc12", &key), 0);
    ASSERT_NE(key, nullptr);
    EVP_PKEY_free(key);
    EXPECT_EQ(testsupport::rsaKeygenCalls, keygens + 1);
    EXPECT_FALSE(std::filesystem::exists(dir().file("device.key")));
    EXPECT_TRUE(std::filesystem::exists(dir().file("x509request.pem")));
}

// The device key as the host key store would hand it out for the empty name
// that libcurl asks the engine for.
std::string deviceKeyFile;
EVP_PKEY* deviceKey(const char* keyId)
{
    if (std::string(keyId) != "")
        return nullptr;
    FILE* file = fopen(deviceKeyFile.c_str(), "r");
    EVP_PKEY* key = file ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file)
        fclose(file);
    return key;
}

TEST_F(EngineDeviceKeys, UploadsPresentTheEnginesKey)
{
    dir().write("device.pem", testsupport::readFile(ca->file("device.pem")));
    std::string csr = dir().write("x509request.pem", "request\n");
    deviceKeyFile = ca->file("device.key");
    qvr_load_key_hook = deviceKey;
    auto server = start(*ca);
    std::string url = DeviceUtils::getManagementServerUrl(false) + "/csr";
    EXPECT_TRUE(DeviceUtils::uploadFileToCurrentMapServer(url, server->port(), csr, "csr", "application/x-pem-file"));
    qvr_load_key_hook = nullptr;
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(record(server->requests()[0])->getString("client_cn"), "BHI@32473#ABC12");
}

} // namespace
