// Signature, HMAC and ENCRYPTED checks of incoming HIP packets.

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include "common/LogRateLimiter.h"
#include "device/nk_bridge.h"
#include "hip/hip_conf.h"
#include "hip/hip_util.h"
#include "hip/hip_validate.h"

namespace {

constexpr int DSA_SIG_VALUE_LEN = 1 + HIP_DSA_SIG_LEN; // algorithm byte, T, R, S
// The length of a SHA-1 digest. DSA verification always uses this many digest bytes, even when the
// suite's digest is SHA-256.
constexpr int SHA1_LEN = 20;
constexpr int AES_BLOCK = 16;

// Failed checks of packets from a known sender, by kind and sender.
constinit LogRateLimiter g_auth_log;

// Suites 9 and 10 select SHA-256 for both signatures and HMACs.
bool sha256_suite(int suite)
{
    return suite == 9 || suite == 10;
}

// 1 valid, 0 wrong, -1 error, as EVP_PKEY_verify.
int verify_digest(EVP_PKEY* key, const EVP_MD* md, const uint8_t* digest, size_t digest_len, const uint8_t* sig,
                  size_t sig_len, bool rsa)
{
    // If allocation fails, the null context still reaches EVP_PKEY_CTX_free, which OpenSSL
    // accepts.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    int result = -1;
    // For RSA, PKCS#1 v1.5 padding and the digest type are set, so the signature is checked
    // against the digest's DigestInfo. DSA checks the digest bytes directly, with no digest type
    // set.
    if (ctx && EVP_PKEY_verify_init(ctx) == 1 &&
        (!rsa ||
         (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, md) == 1)))
        result = EVP_PKEY_verify(ctx, sig, sig_len, digest, digest_len);
    EVP_PKEY_CTX_free(ctx);
    return result < 0 ? -1 : result;
}

// The DER form of the DSA signature (R, S) of the wire value.
int dsa_der(const uint8_t* rs, uint8_t** der)
{
    DSA_SIG* sig = DSA_SIG_new();
    BIGNUM* r = BN_bin2bn(rs, 20, nullptr);
    BIGNUM* s = BN_bin2bn(rs + 20, 20, nullptr);
    int len = -1;
    if (sig && r && s && DSA_SIG_set0(sig, r, s) == 1) {
        // DSA_SIG_set0 now owns r and s, so they are cleared to keep the BN_free calls below from
        // freeing them twice. On failure they are still owned here and are freed.
        r = s = nullptr;
        // With *der null, i2d_DSA_SIG allocates the buffer, which the caller frees with
        // OPENSSL_free. A negative length means the encoding failed.
        len = i2d_DSA_SIG(sig, der);
    }
    BN_free(r);
    BN_free(s);
    DSA_SIG_free(sig);
    return len;
}

} // namespace

const EVP_MD* signature_digest(int hip_suite)
{
    if (hip_suite == 0)
        hip_suite = hip_conf_transforms(&HCNF).hip[0];
    return sha256_suite(hip_suite) ? EVP_sha256() : EVP_sha1();
}

int validate_signature(int hip_suite, const uint8_t* data, int data_len, const hip_param& signature, EVP_PKEY* dsa,
                       EVP_PKEY* rsa, const sockaddr* src)
{
    static constexpr const char* kDsaSize = "Invalid DSA signature size of %d (should be %d).\n";
    static constexpr const char* kRsaSize = "Invalid RSA signature size of %d (should be %d).\n";
    static constexpr const char* kVerifyError = "Error with verifying %s signature.\n";
    static constexpr const char* kIncorrect = "Incorrect %s signature found.\n";
    // A zero-length value reads as algorithm 0 and is rejected as an invalid algorithm.
    int algorithm = signature.length > 0 ? signature.value[0] : 0;
    if (algorithm != HI_ALG_DSA && algorithm != HI_ALG_RSA) {
        // Each format string doubles as the rate-limit kind, so each message is limited separately
        // per sender.
        sender_warning("Invalid signature algorithm.\n", src, "Invalid signature algorithm.\n");
        return -1;
    }
    const EVP_MD* md = signature_digest(hip_suite);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned digest_len = 0;
    // The data is hashed once. DSA uses the first 20 bytes of the digest and RSA the whole digest.
    if (data_len < 0 || EVP_Digest(data, static_cast<size_t>(data_len), digest, &digest_len, md, nullptr) != 1)
        return -1;
    const char* name = algorithm == HI_ALG_DSA ? "DSA" : "RSA";
    const uint8_t* sig = signature.value + 1;
    int sig_len = signature.length - 1;
    int verdict;
    if (algorithm == HI_ALG_DSA) {
        if (!dsa) {
            nk_clog_warning("validate_signature(): no DSA context!\n");
            return -1;
        }
        if (signature.length != DSA_SIG_VALUE_LEN) {
            sender_warning(kDsaSize, src, kDsaSize, signature.length, DSA_SIG_VALUE_LEN);
            return -1;
        }
        // T (one byte) precedes R and S; DSA signs the first 20 digest bytes.
        uint8_t* der = nullptr;
        // sig already skips the algorithm byte, and sig + 1 skips T, leaving the 40 bytes of R and
        // S for the DER encoding.
        int der_len = dsa_der(sig + 1, &der);
        verdict = der_len < 0 ? -1 : verify_digest(dsa, md, digest, SHA1_LEN, der, der_len, false);
        OPENSSL_free(der);
    } else {
        if (!rsa) {
            nk_clog_warning("validate_signature(): no RSA context!\n");
            return -1;
        }
        int modulus = EVP_PKEY_get_size(rsa);
        // The value is the algorithm byte plus a signature no longer than the modulus, so a
        // 2048-bit key (256 bytes) allows up to 257.
        if (signature.length > modulus + 1) {
            sender_warning(kRsaSize, src, kRsaSize, signature.length, modulus + 1);
            return -1;
        }
        verdict = verify_digest(rsa, md, digest, digest_len, sig, sig_len, true);
    }
    // A verify error (-1) and a wrong signature (0) both return -1 but log different messages.
    if (verdict < 0) {
        sender_warning(kVerifyError, src, kVerifyError, name);
        return -1;
    }
    if (verdict == 0) {
        // The hex dump follows only when the warning line itself was admitted, so suppressed
        // repeats add no detail lines.
        if (sender_warning(kIncorrect, src, kIncorrect, name)) {
            nk_clog_warning("Signature text (len=%d):\n", sig_len);
            log_hex_dump(sig, sig_len);
            nk_clog_warning("\n");
        }
        return -1;
    }
    return 0;
}

int validate_hmac(const uint8_t* data, int data_len, const uint8_t* hmac, int hmac_len, const uint8_t* key,
                  int hip_suite, const sockaddr* src)
{
    static constexpr const char* kShort = "%s: hmac_len - hmac_md_len < 0: (%d - %d) ";
    static constexpr const char* kLong = "%s: hmac_len - hmac_md_len > 0: (%d - %d) ";
    static constexpr const char* kComputed = "computed hmac: (%d) ";
    const EVP_MD* md = nullptr;
    int key_len = 0;
    // Suites 1, 5, 7 and 8 use HMAC-SHA1 with a 20-byte key, and 9 and 10 use HMAC-SHA256 with a
    // 32-byte key. key must point to at least that many bytes.
    if (hip_suite == 1 || hip_suite == 5 || hip_suite == 7 || hip_suite == 8) {
        md = EVP_sha1();
        key_len = 20;
    } else if (sha256_suite(hip_suite)) {
        md = EVP_sha256();
        key_len = 32;
    } else {
        nk_clog_warning("%s: invalid auth type (%d)\n", "validate_hmac", hip_suite);
        return -1;
    }
    uint8_t computed[EVP_MAX_MD_SIZE];
    unsigned computed_len = 0;
    if (data_len < 0 || !HMAC(md, key, key_len, data, static_cast<size_t>(data_len), computed, &computed_len))
        return -1;
    // Exactly the digest's length: a longer value would let bytes go unchecked.
    if (hmac_len != static_cast<int>(computed_len)) {
        const char* format = hmac_len < static_cast<int>(computed_len) ? kShort : kLong;
        sender_warning(format, src, format, "validate_hmac", hmac_len, static_cast<int>(computed_len));
        return -1;
    }
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so the comparison does not
    // reveal how much of a received value matched.
    if (CRYPTO_memcmp(hmac, computed, computed_len) == 0)
        return 0;
    // The computed and received values are dumped only under an admitted warning line.
    if (!sender_warning(kComputed, src, kComputed, computed_len))
        return -1;
    log_hex_dump(computed, computed_len);
    nk_clog_warning("\n    received hmac: (%d) ", hmac_len);
    log_hex_dump(hmac, hmac_len);
    nk_clog_warning("\n");
    return -1;
}

uint8_t* decrypt_encrypted_tlv(int hip_suite, const uint8_t* key, const hip_param& encrypted, int* out_len)
{
    *out_len = 0;
    int key_len;
    // Suite 1 decrypts with AES-128-CBC and a 16-byte key. Suites 7, 8, 9 and 10 use AES-256-CBC
    // and a 32-byte key.
    if (hip_suite == 1)
        key_len = 16;
    else if (hip_suite == 7 || hip_suite == 8 || sha256_suite(hip_suite))
        key_len = 32;
    else {
        nk_clog_warning("Unsupported transform for decryption\n");
        return nullptr;
    }
    // Reserved (4), IV, then at least one whole AES block of ciphertext.
    int data_len = encrypted.length - 4 - HIP_ENCRYPTED_IV_LEN;
    // For example, 48 bytes after the reserved field and IV decrypt as three blocks, while 40
    // bytes are rejected.
    if (data_len < AES_BLOCK || data_len % AES_BLOCK != 0) {
        nk_clog_warning("%s: ENCRYPTED length %d holds no IV and whole cipher blocks\n", "decrypt_encrypted_tlv",
                        encrypted.length);
        return nullptr;
    }
    // The plaintext buffer has the ciphertext's length, which is exact because padding is turned
    // off below.
    auto* plain = static_cast<uint8_t*>(std::calloc(1, data_len));
    if (!plain) {
        nk_clog_error("%s: calloc() error: %s\n", "decrypt_encrypted_tlv", std::strerror(errno));
        return nullptr;
    }
    const uint8_t* iv = encrypted.value + 4;
    const uint8_t* data = iv + HIP_ENCRYPTED_IV_LEN;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = key_len == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    if (!ctx || EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv) != 1) {
        nk_clog_warning("Unable to use calulated DH secret for AES key.\n");
        EVP_CIPHER_CTX_free(ctx);
        std::free(plain);
        return nullptr;
    }
    nk_clog_trace("Decrypting %d bytes using AES.\n", data_len);
    // With padding off, no padding is checked or removed. All data_len bytes, including any
    // padding the sender added, go back to the caller.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0, tail = 0;
    bool ok = EVP_DecryptUpdate(ctx, plain, &n, data, data_len) == 1 && EVP_DecryptFinal_ex(ctx, plain + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        // A failed decryption wipes whatever was already written before the buffer is freed.
        OPENSSL_cleanse(plain, data_len);
        std::free(plain);
        return nullptr;
    }
    *out_len = data_len;
    return plain;
}

bool sender_warning(const void* kind, const sockaddr* src, const char* format, ...)
{
    LogRateLimiter::Line line;
    // Without src nothing is limited: line stays empty and the message is logged every time with
    // an empty suffix.
    if (src != nullptr && !(line = g_auth_log.admit(kind, src)))
        return false;
    va_list args;
    va_start(args, format);
    hip_vwarning(src != nullptr ? line.suffix() : "", format, args);
    va_end(args);
    return true;
}
