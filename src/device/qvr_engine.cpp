// Registration of the "qvr_engine" OpenSSL engine, and the legacy RSA calls
// whose behaviour depends on it.
// The ENGINE and RSA_meth interfaces are deprecated in OpenSSL 3; this file is
// the one place that uses them (see qvr_engine.h).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "device/qvr_engine.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "device/nk_bridge.h"

// Read by qvr_engine_load_key on each call, so the hook can be replaced at any time.
std::atomic<QvrLoadKeyHook> qvr_load_key_hook {nullptr};
std::atomic<QvrLoadKeyHook> qvr_load_private_key_hook {nullptr};

namespace {

// The same text serves as engine id, engine name and RSA method name.
const char kEngineId[] = "qvr_engine";

// Made on first use and kept for the process: OpenSSL's engine holds it.
RSA_METHOD* engineMethod = nullptr;
// Set to true only by qvr_engine_enable once the engine became the RSA default; nothing here
// resets it.
std::atomic<bool> enabled {false};

} // namespace

// Copies the default RSA method once, then overrides private encrypt, private decrypt and keygen.
// Later calls change that same copy, so calling again replaces all three. The result reports only
// whether the keygen setter succeeded.
bool qvr_engine_set_rsa_methods(QvrRsaPrivateFn privateEncrypt, QvrRsaPrivateFn privateDecrypt, QvrRsaKeygenFn keygen)
{
    if (engineMethod == nullptr)
        engineMethod = RSA_meth_dup(RSA_get_default_method());
    if (engineMethod == nullptr)
        return false;
    RSA_meth_set_priv_enc(engineMethod, privateEncrypt);
    RSA_meth_set_priv_dec(engineMethod, privateDecrypt);
    return RSA_meth_set_keygen(engineMethod, keygen) == 1;
}

bool qvr_engine_methods_complete()
{
    // All three overrides must be set; qvr_engine_register refuses otherwise.
    return engineMethod != nullptr && RSA_meth_get_priv_enc(engineMethod) != nullptr &&
           RSA_meth_get_priv_dec(engineMethod) != nullptr && RSA_meth_get_keygen(engineMethod) != nullptr;
}

bool qvr_engine_register()
{
    // The methods must be set before this call. An engine already known under the id is reused;
    // otherwise a new one is created, named, given engineMethod and added. In both cases the key
    // loaders are installed, the local reference dropped and the engine enabled.
    if (!qvr_engine_methods_complete()) {
        nk_clog_error("ENGINE: dynamic engine methods not implemented\n");
        return false;
    }
    RSA_meth_set1_name(engineMethod, kEngineId);
    ENGINE_load_dynamic();
    ENGINE* engine = ENGINE_by_id(kEngineId);
    nk_clog_info("ENGINE: initialize dynamic engine\n");
    // ENGINE_by_id leaves an error on the queue when the id is unknown.
    ERR_clear_error();

    bool failed = false;
    // An engine found under the id keeps whatever RSA method it already has; only a newly created
    // one gets engineMethod.
    if (engine == nullptr) {
        engine = ENGINE_new();
        if (engine == nullptr) {
            nk_clog_error("ENGINE: failed to create new dynamic engine\n");
            return false;
        }
        if (!ENGINE_set_id(engine, kEngineId) || !ENGINE_set_name(engine, kEngineId) ||
            !ENGINE_set_RSA(engine, engineMethod)) {
            nk_clog_error("ENGINE: failed to set engine components\n");
            failed = true;
        } else if (!ENGINE_add(engine)) {
            nk_clog_error("ENGINE: failed to add new dynamic engine\n");
            failed = true;
        }
    }
    ENGINE_set_load_pubkey_function(engine, qvr_engine_load_key);
    ENGINE_set_load_privkey_function(engine, qvr_engine_load_key);
    // ENGINE_add keeps OpenSSL's own reference in its engine list, so the engine stays findable by
    // id after this one is freed.
    ENGINE_free(engine);
    return !failed && qvr_engine_enable();
}

bool qvr_engine_enable()
{
    // Ciphers, digests, error strings and dynamic engine support are loaded before the engine is
    // looked up.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
    nk_clog_info("ENGINE: enable Corvane Networks dynamic engine\n");
    ENGINE* engine = ENGINE_by_id(kEngineId);
    if (engine == nullptr) {
        ERR_clear_error();
        nk_clog_error("ENGINE: Corvane Networks engine not found\n");
        return false;
    }
    // ENGINE_init takes a functional reference, which ENGINE_finish below gives back once the
    // default has been set.
    if (!ENGINE_init(engine)) {
        ENGINE_free(engine);
        return false;
    }
    // Makes the engine the default for RSA only.
    bool set = ENGINE_set_default(engine, ENGINE_METHOD_RSA) == 1;
    if (set) {
        enabled = true;
        nk_clog_trace("ENGINE: [%s] is set as a default engine! \n", kEngineId);
    } else {
        nk_clog_error("ENGINE: failed to set Corvane Networks engine as defualt RSA engine\n");
    }
    ENGINE_finish(engine);
    ENGINE_free(engine);
    return set;
}

bool qvr_engine_enabled()
{
    return enabled;
}

const char* qvr_engine_id()
{
    return kEngineId;
}

EVP_PKEY* qvr_engine_load_key(ENGINE*, const char* keyId, UI_METHOD*, void*)
{
    // The hook is loaded once, so a concurrent change cannot fall between the null test and the
    // call.
    QvrLoadKeyHook hook = qvr_load_key_hook;
    return hook != nullptr ? hook(keyId) : nullptr;
}

EVP_PKEY* qvr_rsa_generate(int bits, int* result)
{
    // Uses the public exponent RSA_F4. On success the key takes ownership of rsa through the
    // assign; on any failure both are freed. result receives RSA_generate_key_ex's value, or 0
    // when setup failed.
    EVP_PKEY* key = EVP_PKEY_new();
    RSA* rsa = RSA_new();
    BIGNUM* exponent = BN_new();
    int generated = 0;
    if (key != nullptr && rsa != nullptr && exponent != nullptr && BN_set_word(exponent, RSA_F4))
        generated = RSA_generate_key_ex(rsa, bits, exponent, nullptr);
    BN_free(exponent);
    if (result != nullptr)
        *result = generated;
    if (generated == 1 && EVP_PKEY_assign_RSA(key, rsa) == 1)
        return key;
    RSA_free(rsa);
    EVP_PKEY_free(key);
    return nullptr;
}

RSA* qvr_rsa_of_key(EVP_PKEY* key)
{
    // get1 adds a reference, so the caller must RSA_free the result.
    return key != nullptr ? EVP_PKEY_get1_RSA(key) : nullptr;
}

ENGINE* qvr_engine_open(const std::string& id, bool& defaultSet)
{
    // Finds an engine by any id after loading the dynamic and built-in engines. The caller must
    // pass the returned, initialised engine to qvr_engine_release; defaultSet only reports whether
    // it became the RSA default, and the engine is returned either way.
    defaultSet = false;
    ENGINE_load_dynamic();
    ENGINE_load_builtin_engines();
    ENGINE* engine = ENGINE_by_id(id.c_str());
    if (engine == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    if (!ENGINE_init(engine)) {
        ENGINE_free(engine);
        return nullptr;
    }
    defaultSet = ENGINE_set_default_RSA(engine) == 1;
    return engine;
}

void qvr_engine_release(ENGINE* engine)
{
    // Finish and free match the init and the lookup reference taken in qvr_engine_open.
    if (engine != nullptr) {
        ENGINE_finish(engine);
        ENGINE_free(engine);
    }
}

EVP_PKEY* qvr_engine_private_key(ENGINE* engine, const std::string& name)
{
    // Passes no UI method and no callback data; a null engine gives null.
    return engine != nullptr ? ENGINE_load_private_key(engine, name.c_str(), nullptr, nullptr) : nullptr;
}
