#pragma once

// Stand-in RSA operations for the "qvr_engine" engine: what a host key store
// would supply. They do OpenSSL's own work and count the calls, so a test sees
// that the engine was used. Legacy RSA interface, hence the suppression.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <atomic>

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include "device/qvr_engine.h"

namespace testsupport {

inline std::atomic<int> rsaPrivateCalls {0};
inline std::atomic<int> rsaKeygenCalls {0};

inline int rsaPrivateEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding)
{
    ++rsaPrivateCalls;
    return RSA_meth_get_priv_enc(RSA_PKCS1_OpenSSL())(length, from, to, rsa, padding);
}

inline int rsaPrivateDecrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding)
{
    ++rsaPrivateCalls;
    return RSA_meth_get_priv_dec(RSA_PKCS1_OpenSSL())(length, from, to, rsa, padding);
}

// Generates with OpenSSL's own method on a separate object and moves the parts over.
inline int rsaKeygen(RSA* rsa, int bits, BIGNUM* exponent, BN_GENCB* callback)
{
    ++rsaKeygenCalls;
    RSA* own = RSA_new();
    if (own == nullptr || RSA_set_method(own, RSA_PKCS1_OpenSSL()) != 1 ||
        RSA_generate_key_ex(own, bits, exponent, callback) != 1) {
        RSA_free(own);
        return 0;
    }
    const BIGNUM *n, *e, *d, *p, *q, *dmp1, *dmq1, *iqmp;
    RSA_get0_key(own, &n, &e, &d);
    RSA_get0_factors(own, &p, &q);
    RSA_get0_crt_params(own, &dmp1, &dmq1, &iqmp);
    int ok = RSA_set0_key(rsa, BN_dup(n), BN_dup(e), BN_dup(d)) && RSA_set0_factors(rsa, BN_dup(p), BN_dup(q)) &&
             RSA_set0_crt_params(rsa, BN_dup(dmp1), BN_dup(dmq1), BN_dup(iqmp));
    RSA_free(own);
    return ok ? 1 : 0;
}

inline bool registerTestEngine()
{
    return qvr_engine_set_rsa_methods(rsaPrivateEncrypt, rsaPrivateDecrypt, rsaKeygen) && qvr_engine_register();
}

} // namespace testsupport
