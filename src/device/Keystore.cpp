// The keystore setting and what both kinds of keystore share.
#include "device/Keystore.h"

#include <openssl/evp.h>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/KeyValueFile.h"
#include "device/DeviceUtils.h"
#include "device/KeystoreFile.h"
#include "device/qvr_engine.h"

QVR_FILE_LOGGER("nkcommon")

std::string readKeystoreSetting()
{
    // An empty value, whether the file or the key is missing, triggers the choice below; saving it
    // makes the same choice stick on later calls.
    std::string path = DeviceUtils::getConfigPath("keystore");
    std::string setting = getKeyValue(path, "keystore");
    if (setting.empty()) {
        // Example: engine enabled, certificate file present and no private key file gives "os"; if
        // any of the three conditions fails the result is "file".
        bool useEngine = qvr_engine_enabled() && FileUtils::isRegularFile(DeviceUtils::getCertificatePath()) &&
                         !FileUtils::isRegularFile(DeviceUtils::getPrivateKeyPath());
        setting = useEngine ? "os" : "file";
        setKeyValue(path, "keystore", setting);
    }
    return setting;
}

std::unique_ptr<Keystore> Keystore::create()
{
    // Only the exact text "file" yields a keystore, so "os" or any hand-edited value gives the
    // caller null.
    if (readKeystoreSetting() == "file")
        return std::make_unique<KeystoreFile>();
    return nullptr;
}

namespace {

std::string configFile(const std::string& name)
{
    return FileUtils::joinPath(DeviceUtils::getConfigPath(""), name);
}

} // namespace

std::string Keystore::getKeyPath(const std::string& name)
{
    return configFile(name);
}

bool Keystore::keyExists(const std::string& name)
{
    return FileUtils::isRegularFile(getKeyPath(name));
}

bool Keystore::deleteKey(const std::string& name)
{
    // Removes the configuration directory's path directly rather than going through the virtual
    // getKeyPath.
    return FileUtils::removePath(configFile(name)).isOk();
}

RSA* Keystore::rsaOfKey(const std::string& name, const char* nameParameter)
{
    EVP_PKEY* key = getOpensslEvpPkey(name);
    RSA* rsa = qvr_rsa_of_key(key);
    if (rsa == nullptr) {
        QVR_LOG_ERROR(logger(), "Unable to load RSA object").addParam(nameParameter, name).addErrno();
    }
    // The key is freed on every path; EVP_PKEY_free accepts null, so a key that failed to load
    // needs no check here.
    EVP_PKEY_free(key);
    return rsa;
}
