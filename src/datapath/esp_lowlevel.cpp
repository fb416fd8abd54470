// The low-level AES variants of ESP (use-EVP off): the AES block-chaining and
// 128-bit GCM primitives, which OpenSSL 3 still ships (deprecated) and which
// give the same packets as the EVP path.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <cstring>

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/modes.h>

#include "datapath/esp.h"
#include "datapath/esp_internal.h"
#include "datapath/sadb.h"
#include "device/nk_bridge.h"
#include "hip/keymat.h"

namespace {

// The entry's AES schedule, made on its first packet. Encryption and
// decryption schedules differ, so it is set for the direction of each packet.
AES_KEY* schedule(hip_sadb_entry* e, int bits, bool encrypt, const char* caller)
{
    if (!e->aes_key) {
        e->aes_key = static_cast<AES_KEY*>(OPENSSL_zalloc(sizeof(AES_KEY)));
        if (!e->aes_key) {
            nk_clog_warning("%s: AES key missing.\n", caller);
            return nullptr;
        }
    }
    int r = encrypt ? AES_set_encrypt_key(e->e_key, bits, e->aes_key) : AES_set_decrypt_key(e->e_key, bits, e->aes_key);
    if (r != 0)
        nk_clog_warning("%s: AES key problem!\n", caller);
    return e->aes_key;
}

} // namespace

int esp_lowlevel_cbc(hip_sadb_entry* e, const uint8_t* in, int len, uint8_t* out, const uint8_t* iv, bool encrypt,
                     const char* caller)
{
    AES_KEY* key = schedule(e, e->e_keylen == 32 ? 256 : 128, encrypt, caller);
    if (!key)
        return -1;
    uint8_t chain[ESP_CBC_IV_LEN];
    std::memcpy(chain, iv, sizeof chain);
    AES_cbc_encrypt(in, out, static_cast<size_t>(len), key, chain, encrypt ? AES_ENCRYPT : AES_DECRYPT);
    return 0;
}

int esp_lowlevel_gcm(hip_sadb_entry* e, const uint8_t* aad, const uint8_t* in, int len, uint8_t* out,
                     const uint8_t* nonce, uint8_t* tag, bool encrypt, const char* caller)
{
    // GCM runs the block cipher forwards in both directions.
    AES_KEY* key = schedule(e, 256, true, caller);
    if (!key)
        return -1;
    GCM128_CONTEXT* gcm = CRYPTO_gcm128_new(key, reinterpret_cast<block128_f>(AES_encrypt));
    if (!gcm) {
        nk_clog_warning("CRYPTO_gcm128_new() error\n");
        return -1;
    }
    int r = 0;
    CRYPTO_gcm128_setiv(gcm, nonce, 16);
    if (CRYPTO_gcm128_aad(gcm, aad, ESP_HEADER_LEN + ESP_GCM_IV_LEN) != 0) {
        nk_clog_warning("CRYPTO_gcm128_aad() error\n");
        r = -1;
    } else if (encrypt) {
        if (CRYPTO_gcm128_encrypt(gcm, in, out, static_cast<size_t>(len)) != 0) {
            nk_clog_warning("CRYPTO_gcm128_encrypt() error\n");
            r = -1;
        } else {
            CRYPTO_gcm128_tag(gcm, tag, ESP_GCM_TAG_LEN);
        }
    } else if (CRYPTO_gcm128_decrypt(gcm, in, out, static_cast<size_t>(len)) != 0 ||
               CRYPTO_gcm128_finish(gcm, tag, ESP_GCM_TAG_LEN) != 0) {
        static const char kTagFailed[] = "%s: AES-GCM tag check failed%s\n";
        if (LogRateLimiter::Line line = esp_in_log_line(kTagFailed, e))
            nk_clog_warning(kTagFailed, caller, line.suffix());
        r = -1;
    }
    CRYPTO_gcm128_release(gcm);
    return r;
}
