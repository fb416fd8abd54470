#pragma once

#include "device/Keystore.h"

// Keys as PEM files in the configuration directory, encrypted with Triple-DES
// under the device's key pass phrase.
class KeystoreFile : public Keystore {
public:
    KeystoreFile();

    // A new 2048-bit RSA key with exponent 65537, replacing any old file.
    bool generateKey(const std::string& name) override;
    // None: file keys need no engine.
    ENGINE* getOpensslEngine() override { return nullptr; }
    // None, silently, for a file that cannot be read or decrypted.
    EVP_PKEY* getOpensslEvpPkey(const std::string& name) override;
    RSA* getOpensslRSA(const std::string& name) override;
    bool isAvailable() override { return true; }
};
