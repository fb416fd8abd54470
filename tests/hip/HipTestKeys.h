/*
 * Gives tests a host identity built from one embedded RSA public key. The PEM text is parsed into
 * an OpenSSL key and placed in a fresh hi_node with its algorithm, size and name, and then its HIT
 * is derived. The node is owned by a unique_ptr that releases it through free_hi_node.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "hip/hip_hi.h"

namespace hiptest {

// A fixed 1024-bit RSA public key (exponent 65537).
inline const char* const kRsaPublicPem = "-----BEGIN PUBLIC KEY-----\n"
                                         "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCg9FA2BKiTQ3G5XCAfZfhAMac8\n"
                                         "98H9zUkmBO3TEFan0XGXb1mXovtGWKjUKCZPLyMLN6smTJIMeXxRKVcavpAg4YyE\n"
                                         "BRWBB/WFIdifz4RSm6Rz3hOa3xzUssAB+NTOyFLMmTQFCe73jrZz+sl2hR/FCT89\n"
                                         "Udyqq6ggglRiDeifHwIDAQAB\n"
                                         "-----END PUBLIC KEY-----\n";

inline EVP_PKEY* loadRsaKey()
{
    // Length -1 makes OpenSSL take the string's length from its terminating NUL.
    BIO* bio = BIO_new_mem_buf(kRsaPublicPem, -1);
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

struct HiDeleter {
    void operator()(hi_node* node) const { free_hi_node(node); }
};
using HiPtr = std::unique_ptr<hi_node, HiDeleter>;

// An identity holding the fixture key, its HIT computed, with that name.
inline HiPtr rsaIdentity(const char* name = "")
{
    HiPtr hi(new_hi_node());
    hi->rsa = loadRsaKey();
    hi->algorithm = HI_ALG_RSA;
    // For this 1024-bit key the size is 128 bytes.
    hi->size = EVP_PKEY_get_size(hi->rsa);
    hi->name_len = static_cast<int>(strlen(name));
    memcpy(hi->name, name, hi->name_len);
    hi_to_hit(hi.get(), &hi->hit);
    return hi;
}

} // namespace hiptest
