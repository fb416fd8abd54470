#pragma once

#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "hip/hip_hi.h"
#include "support/TestDsaKey.h"

namespace testsupport {

struct HiNodeDeleter {
    void operator()(hi_node* node) const { free_hi_node(node); }
};
using HiNodePtr = std::unique_ptr<hi_node, HiNodeDeleter>;

// An own host identity that can sign: a fresh RSA key of that many bits (or,
// with dsa set, a 1024-bit DSA key), its HIT computed, with that name. Null
// when OpenSSL cannot make the key.
inline HiNodePtr signingIdentity(const char* name, bool dsa = false, int rsa_bits = 1024)
{
    EVP_PKEY* key = dsa ? makeDsa1024Key() : EVP_RSA_gen(rsa_bits);
    if (key == nullptr)
        return nullptr;
    HiNodePtr hi(new_hi_node());
    hi->algorithm = dsa ? HI_ALG_DSA : HI_ALG_RSA;
    (dsa ? hi->dsa : hi->rsa) = key;
    // A DSA identity's size is its prime's length; an RSA one's the modulus.
    hi->size = dsa ? (EVP_PKEY_get_bits(key) + 7) / 8 : EVP_PKEY_get_size(key);
    hi->name_len = static_cast<int>(std::strlen(name));
    std::memcpy(hi->name, name, hi->name_len);
    if (hi_to_hit(hi.get(), &hi->hit) != 0)
        return nullptr;
    return hi;
}

} // namespace testsupport
