// The keystore hands out legacy RSA objects, checked here through their interface.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "device/Keystore.h"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/opensslv.h>
#include <openssl/rsa.h>

#include "DeviceDirectory.h"
#include "device/DeviceUtils.h"
#include "device/KeystoreFile.h"
#include "device/qvr_engine.h"
#include "support/FileEvents.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
    ~ScopedUmask() { umask(previous_); }

private:
    mode_t previous_;
};

mode_t keystoreFileMode(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

class KeystoreTest : public devicetest::DeviceDirectoryTest {
protected:
    void SetUp() override
    {
        DeviceDirectoryTest::SetUp();
        setDeviceId("ABC12");
    }

    void setDeviceId(const std::string& id)
    {
        dir().write("device_id", id + "\n");
        DeviceUtils::reloadIdentity();
    }
};

TEST_F(KeystoreTest, FirstUseChoosesAndSavesTheFileKeystore)
{
    ASSERT_FALSE(qvr_engine_enabled());
    std::unique_ptr<Keystore> keystore = Keystore::create();
    ASSERT_NE(dynamic_cast<KeystoreFile*>(keystore.get()), nullptr);
    EXPECT_EQ(testsupport::readFile(dir().file("keystore")), "keystore=file\n");
    EXPECT_EQ(keystore->getVersion(), OPENSSL_VERSION_TEXT);
    EXPECT_EQ(keystore->getDisplayName(), "built-in");
    EXPECT_EQ(keystore->getProvider(), "built-in");
    EXPECT_EQ(keystore->getEngineId(), "");
    EXPECT_TRUE(keystore->isAvailable());
    EXPECT_EQ(keystore->getOpensslEngine(), nullptr);
    EXPECT_EQ(keystore->spareQueryA(), 0);
    EXPECT_EQ(keystore->spareQueryB(), 0);
}

TEST_F(KeystoreTest, OnlyTheExactSettingFileGivesAKeystore)
{
    struct Case {
        const char* setting;
        bool keystore;
    };
    const Case cases[] = {{"file", true}, {"File", false}, {"os", false}, {"'os '", false}, {"pkcs11", false}};
    for (const Case& c : cases) {
        std::string content = std::string("keystore=") + c.setting + "\n";
        dir().write("keystore", content);
        EXPECT_EQ(Keystore::create() != nullptr, c.keystore) << c.setting;
        EXPECT_EQ(testsupport::readFile(dir().file("keystore")), content) << "the setting is never chosen again";
    }
}

TEST_F(KeystoreTest, GeneratedKeyIsAnEncryptedFileOnlyTheOwnerCanRead)
{
    ScopedUmask noMask(0);
    KeystoreFile keystore;
    testsupport::FileEvents events(dir().path(), "customer.key");
    ASSERT_TRUE(keystore.generateKey("customer.key"));
    EXPECT_EQ(keystoreFileMode(dir().file("customer.key")), 0600);
    EXPECT_TRUE(events.modeSetBeforeContent()) << events.read();

    std::string pem = testsupport::readFile(dir().file("customer.key"));
    EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,", 0), 0u)
        << pem.substr(0, 100);
    EXPECT_TRUE(keystore.keyExists("customer.key"));
    EXPECT_EQ(keystore.getKeyPath("customer.key"), dir().file("customer.key"));

    RSA* rsa = keystore.getOpensslRSA("customer.key");
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(RSA_bits(rsa), 2048);
    EXPECT_EQ(BN_get_word(RSA_get0_e(rsa)), 65537u);
    RSA_free(rsa);
}

TEST_F(KeystoreTest, AnExistingKeyFileIsReplacedAndLosesItsWiderMode)
{
    std::string path = dir().write("customer.key", "old key\n");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    KeystoreFile keystore;
    testsupport::FileEvents events(dir().path(), "customer.key");
    ASSERT_TRUE(keystore.generateKey("customer.key"));
    EXPECT_EQ(keystoreFileMode(path), 0600);
    EXPECT_TRUE(events.modeSetBeforeContent()) << events.read();
    EVP_PKEY* key = keystore.getOpensslEvpPkey("customer.key");
    EXPECT_NE(key, nullptr);
    EVP_PKEY_free(key);
}

TEST_F(KeystoreTest, KeyUnderAnotherPassphraseOrMissingLoadsAsNone)
{
    KeystoreFile keystore;
    ASSERT_TRUE(keystore.generateKey("customer.key"));
    setDeviceId("OTHER");
    testsupport::LogCapture logs;
    EXPECT_EQ(keystore.getOpensslEvpPkey("customer.key"), nullptr);
    EXPECT_TRUE(logs.lines().empty()) << "a wrong pass phrase is silent";
    EXPECT_EQ(keystore.getOpensslRSA("customer.key"), nullptr);
    EXPECT_EQ(logs.count("ERROR", "Unable to load RSA object"), 1);

    logs.clear();
    EXPECT_EQ(keystore.getOpensslEvpPkey("missing.key"), nullptr);
    ASSERT_EQ(logs.count("ERROR", "Unable to open private key file"), 1);
    EXPECT_EQ(logs.messages()[0].params[0], "file=" + dir().file("missing.key"));
}

TEST_F(KeystoreTest, KeyFileThatCannotBeOpenedFailsTheGeneration)
{
    KeystoreFile keystore;
    std::filesystem::create_directory(dir().file("customer.key"));
    testsupport::LogCapture logs;
    EXPECT_FALSE(keystore.keyExists("customer.key")) << "a directory is no key";
    EXPECT_FALSE(keystore.generateKey("customer.key"));
    EXPECT_EQ(logs.count("ERROR", "Unable to open private key file"), 1);

    // A link planted at the key's path is not followed.
    std::string target = dir().file("elsewhere");
    std::filesystem::create_symlink(target, dir().file("linked.key"));
    EXPECT_FALSE(keystore.generateKey("linked.key"));
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(KeystoreTest, DeleteKeyRemovesTheFile)
{
    KeystoreFile keystore;
    dir().write("customer.key", "key\n");
    EXPECT_TRUE(keystore.deleteKey("customer.key"));
    EXPECT_FALSE(keystore.keyExists("customer.key"));
    EXPECT_TRUE(keystore.deleteKey("customer.key")) << "nothing left to remove";
}

} // namespace
