#pragma once

#include "device/Keystore.h"

// Keys held by the "qvr_engine" OpenSSL engine (a key store of the host),
// loaded through it by their path names. Key generation is the host's.
class KeystoreOS : public Keystore {
public:
    KeystoreOS();

    // False: not supported.
    bool generateKey(const std::string&) override { return false; }
    // The engine, initialised and made the default RSA engine.
    ENGINE* getOpensslEngine() override;
    EVP_PKEY* getOpensslEvpPkey(const std::string& name) override;
    RSA* getOpensslRSA(const std::string& name) override;
    bool isAvailable() override;
};
