// The keystore of encrypted PEM key files.
#include "device/KeystoreFile.h"

#include <cerrno>
#include <cstdio>

#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "common/BasicLog.h"
#include "device/DeviceUtils.h"
#include "device/PrivateKeyFile.h"
#include "device/qvr_engine.h"

QVR_FILE_LOGGER("nkcommon")

KeystoreFile::KeystoreFile()
{
    // The version text of the OpenSSL headers built against, not of the library loaded at run
    // time.
    version = OPENSSL_VERSION_TEXT;
    displayName = "built-in";
    provider = "built-in";
}

bool KeystoreFile::generateKey(const std::string& name)
{
    // Generated in memory first, so a failure here leaves any existing key file untouched.
    EVP_PKEY* key = qvr_rsa_generate(2048);
    if (key == nullptr) {
        QVR_LOG_ERROR(logger(), "Generating key failed.");
        return false;
    }
    std::string path = getKeyPath(name);
    PrivateKeyFileResult result =
        writePrivateKeyFile(path, key, PrivateKeyFormat::TraditionalRsa, DeviceUtils::getKeyPassphrase());
    // Freed before the result is checked, so every return path releases it; any result other than
    // the two failures below counts as success.
    EVP_PKEY_free(key);
    if (result == PrivateKeyFileResult::OpenFailed) {
        QVR_LOG_ERROR(logger(), "Unable to open private key file").addParam("file", path).addErrno();
        return false;
    }
    if (result == PrivateKeyFileResult::WriteFailed) {
        QVR_LOG_ERROR(logger(), "Failed to write private key file.");
        return false;
    }
    return true;
}

EVP_PKEY* KeystoreFile::getOpensslEvpPkey(const std::string& name)
{
    std::string path = getKeyPath(name);
    // Mode "re" adds close-on-exec (a glibc extension), so programs started later do not inherit
    // the descriptor.
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) {
        QVR_LOG_ERROR(logger(), "Unable to open private key file").addParam("file", path).addErrno();
        return nullptr;
    }
    const char* passphrase = DeviceUtils::getKeyPassphrase();
    // Clears stale OpenSSL errors so that, after a failed read, the error queue holds only this
    // read's causes.
    ERR_clear_error();
    // With no callback, OpenSSL takes the last argument as the pass phrase string; the cast only
    // fits its void* parameter.
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, const_cast<char*>(passphrase));
    fclose(file);
    return key;
}

RSA* KeystoreFile::getOpensslRSA(const std::string& name)
{
    return rsaOfKey(name, "name");
}
