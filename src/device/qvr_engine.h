#pragma once

#include <atomic>
#include <string>

#include <openssl/types.h>

// The OpenSSL engine "qvr_engine", through which a key store of the host (a
// hardware module, an OS key store) performs the daemon's private-key RSA
// operations. A platform layer supplies the three RSA operations and the key
// hooks, then registers the engine once during start-up; from then on it is
// OpenSSL's default RSA engine for the life of the process and the key users
// (keystore, HTTPS requests, key generation) stop using key files.
//
// The ENGINE interface is deprecated in OpenSSL 3 but is the only way to
// replace the RSA operations of keys made through RSA_new, so every call of
// it, and of the other legacy RSA functions the key users need, is in
// qvr_engine.cpp.

using QvrRsaPrivateFn = int (*)(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);
using QvrRsaKeygenFn = int (*)(RSA* rsa, int bits, BIGNUM* exponent, BN_GENCB* callback);
// A private key by its name (a key id or path), or null; the caller frees it.
using QvrLoadKeyHook = EVP_PKEY* (*)(const char* keyId);

// Used by the engine's key loading and the management connection's TLS set-up.
extern std::atomic<QvrLoadKeyHook> qvr_load_key_hook;
// Used by the configuration plug-in to open the device key while the engine is enabled.
extern std::atomic<QvrLoadKeyHook> qvr_load_private_key_hook;

// Makes the engine's RSA method (a copy of OpenSSL's default) on first use and
// sets its private-key encryption, decryption and key generation; the result
// of the last setter.
bool qvr_engine_set_rsa_methods(QvrRsaPrivateFn privateEncrypt, QvrRsaPrivateFn privateDecrypt, QvrRsaKeygenFn keygen);
bool qvr_engine_methods_complete();
// Adds the engine to OpenSSL's list (once) and enables it; true when it ends
// up as the default RSA engine. Needs qvr_engine_set_rsa_methods first.
bool qvr_engine_register();
// Makes the registered engine the default RSA engine and sets the enabled flag.
bool qvr_engine_enable();
// Never cleared once set.
bool qvr_engine_enabled();
const char* qvr_engine_id();
// The engine's key loader: qvr_load_key_hook of the key id.
EVP_PKEY* qvr_engine_load_key(ENGINE* engine, const char* keyId, UI_METHOD* ui, void* callbackData);

// ---- Legacy RSA and engine calls for the key users ----

// An RSA key with exponent 65537 from the default RSA method (the engine's
// key generation once it is enabled). Null on failure, with the generator's
// result in `result` when given.
EVP_PKEY* qvr_rsa_generate(int bits, int* result = nullptr);
// The key's RSA object with its own reference, or null.
RSA* qvr_rsa_of_key(EVP_PKEY* key);
// The engine of that id, found after loading the dynamic and built-in engines,
// initialised and made the default RSA engine (`defaultSet` tells whether that
// worked). Null when not found or not initialised. Release with qvr_engine_release.
ENGINE* qvr_engine_open(const std::string& id, bool& defaultSet);
void qvr_engine_release(ENGINE* engine);
// The engine's private key of that name, or null (also for a null engine).
EVP_PKEY* qvr_engine_private_key(ENGINE* engine, const std::string& name);
