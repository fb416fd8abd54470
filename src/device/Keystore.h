#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

// Private RSA keys by name (a file name such as "customer.key"), handed to
// OpenSSL. Two kinds: KeystoreFile keeps each key as an encrypted PEM file in
// the configuration directory; KeystoreOS leaves them to the "qvr_engine"
// OpenSSL engine. Which kind a device uses is chosen once and kept in the
// configuration file "keystore" (key "keystore", value "file" or "os").
//
// Objects handed out belong to the caller: release an engine with
// qvr_engine_release, a key with EVP_PKEY_free, an RSA object with RSA_free.
class Keystore {
public:
    virtual ~Keystore() = default;

    // The keystore of the device's setting: a KeystoreFile for "file", none
    // for anything else. Without a setting the choice is made and saved: "os"
    // when the engine is enabled and the device has a certificate but no key
    // file, else "file".
    static std::unique_ptr<Keystore> create();

    std::string getVersion() const { return version; }
    std::string getDisplayName() const { return displayName; }
    std::string getProvider() const { return provider; }
    // Empty when keys are files.
    std::string getEngineId() const { return engineId; }

    // The configuration directory's path of the name.
    virtual std::string getKeyPath(const std::string& name);
    // The key's path is a regular file.
    virtual bool keyExists(const std::string& name);
    virtual bool generateKey(const std::string& name) = 0;
    virtual bool deleteKey(const std::string& name);
    virtual ENGINE* getOpensslEngine() = 0;
    virtual EVP_PKEY* getOpensslEvpPkey(const std::string& name) = 0;
    virtual RSA* getOpensslRSA(const std::string& name) = 0;
    // Reserved; always 0.
    virtual int spareQueryA() { return 0; }
    virtual bool isAvailable() = 0;
    // Reserved; always 0.
    virtual int spareQueryB() { return 0; }

protected:
    Keystore() = default;

    // getOpensslRSA of both kinds: the RSA object of getOpensslEvpPkey's key;
    // a failure is logged with the name under `nameParameter`.
    RSA* rsaOfKey(const std::string& name, const char* nameParameter);

    std::string version;
    std::string displayName;
    std::string provider;
    std::string engineId;
};

// The "keystore" setting, chosen and saved on first use.
std::string readKeystoreSetting();
