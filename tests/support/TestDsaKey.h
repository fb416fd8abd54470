#pragma once

#include <openssl/dsa.h>
#include <openssl/evp.h>

namespace testsupport {

// A fresh 1024-bit DSA key with a 160-bit q, the size HIP's DSA host
// identities use; null when OpenSSL cannot make one. The caller frees it.
inline EVP_PKEY* makeDsa1024Key()
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY* params = nullptr;
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    if (pctx != nullptr && EVP_PKEY_paramgen_init(pctx) > 0 && EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024) > 0 &&
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 160) > 0 && EVP_PKEY_paramgen(pctx, &params) > 0) {
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(params, nullptr);
        if (kctx != nullptr && EVP_PKEY_keygen_init(kctx) > 0)
            EVP_PKEY_keygen(kctx, &key);
        EVP_PKEY_CTX_free(kctx);
    }
    EVP_PKEY_free(params);
    EVP_PKEY_CTX_free(pctx);
    return key;
}

} // namespace testsupport
