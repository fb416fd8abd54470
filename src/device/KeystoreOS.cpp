// The keystore of keys held by the OpenSSL engine.
#include "device/KeystoreOS.h"

#include <openssl/evp.h>

#include "common/BasicLog.h"
#include "device/DeviceUtils.h"
#include "device/qvr_engine.h"

QVR_FILE_LOGGER("nkcommon")

KeystoreOS::KeystoreOS()
{
    version = DeviceUtils::getFirmwareRev();
    displayName = "OS Keystore";
    provider = "built-in";
    // Fixed at construction; getOpensslEngine opens this id anew on every call.
    engineId = qvr_engine_id();
}

ENGINE* KeystoreOS::getOpensslEngine()
{
    bool defaultSet = false;
    ENGINE* engine = qvr_engine_open(engineId, defaultSet);
    // An engine that opened but did not become the default RSA engine is logged and still
    // returned.
    if (engine != nullptr && !defaultSet) {
        QVR_LOG_ERROR(logger(), "Could not set default rsa engine.").addParam("engine", engineId);
    }
    return engine;
}

EVP_PKEY* KeystoreOS::getOpensslEvpPkey(const std::string& name)
{
    ENGINE* engine = getOpensslEngine();
    EVP_PKEY* key = qvr_engine_private_key(engine, getKeyPath(name));
    // The engine is released right after the load, once per call, and the key's configuration path
    // serves as the engine's key id.
    qvr_engine_release(engine);
    return key;
}

RSA* KeystoreOS::getOpensslRSA(const std::string& name)
{
    return rsaOfKey(name, "keyName");
}

bool KeystoreOS::isAvailable()
{
    return qvr_engine_enabled();
}
