// The transforms' shapes and the cipher and MAC contexts an entry keeps
// between packets.

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "datapath/esp.h"
#include "datapath/esp_internal.h"
#include "datapath/pktbuf.h"
#include "datapath/sadb.h"
#include "device/nk_bridge.h"
#include "hip/keymat.h"

namespace {

// A GCM entry carries a 32-byte AES-256 key followed by the 4-byte salt that begins the nonce, so
// a usable GCM key has at least 36 bytes.
constexpr uint32_t GCM_KEY_LEN = 32;
constexpr uint32_t GCM_SALT_LEN = 4;

// Fetched once: an implicit fetch per packet takes the provider store's lock.
const EVP_CIPHER* fetched_cipher(int which)
{
    // Index 0 is AES-128-CBC, 1 is AES-256-CBC and 2 is AES-256-GCM, matching esp_cipher_begin's
    // choice. A static local is initialised once even with several threads, and a failed fetch
    // stays null for the life of the process.
    static EVP_CIPHER* ciphers[3] = {EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr),
                                     EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr),
                                     EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)};
    return ciphers[which];
}

EVP_MAC* fetched_hmac()
{
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

bool uses_hmac(uint32_t a_type)
{
    return a_type == ESP_A_HMAC_SHA1 || a_type == ESP_A_HMAC_SHA256;
}

} // namespace

esp_shape esp_shape_of(const hip_sadb_entry* e)
{
    esp_shape s {};
    // Only the HMAC transforms append an ICV; GCM authenticates with its tag instead.
    s.icv_len = uses_hmac(e->a_type) ? ESP_ICV_LEN : 0;
    switch (e->e_type) {
    case ESP_E_NULL:
        s.block = 4;
        break;
    case ESP_E_AES_CBC:
    case ESP_E_AES_CBC_COMP:
        s.block = 16;
        s.iv_len = ESP_CBC_IV_LEN;
        s.compress = e->e_type == ESP_E_AES_CBC_COMP;
        break;
    case ESP_E_AES_GCM:
    case ESP_E_AES_GCM_COMP:
        s.block = 12;
        s.iv_len = ESP_GCM_IV_LEN;
        s.tag_len = ESP_GCM_TAG_LEN;
        s.gcm = true;
        s.compress = e->e_type == ESP_E_AES_GCM_COMP;
        break;
    default:
        // An unknown encryption type leaves block at 0, with no IV, tag or compression.
        s.block = 0;
    }
    return s;
}

bool esp_aes_key_usable(const hip_sadb_entry* e)
{
    if (!e->e_key)
        return false;
    if (e->e_type == ESP_E_AES_GCM || e->e_type == ESP_E_AES_GCM_COMP)
        return e->e_keylen >= GCM_KEY_LEN + GCM_SALT_LEN;
    // Every non-GCM type needs 16 bytes, the AES-128 key length.
    return e->e_keylen >= 16;
}

int esp_compute_icv(hip_sadb_entry* e, const uint8_t* data, size_t len, uint8_t* icv)
{
    if (!e->a_key || e->a_keylen == 0) {
        nk_clog_warning("auth err: missing keys\n");
        return -1;
    }
    // The first call creates and keys a context and keeps it in the entry. Later calls reuse it,
    // so the key is set up once per entry.
    if (!e->mac_ctx) {
        EVP_MAC* mac = fetched_hmac();
        EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
        // Eight bytes hold "SHA256" with its terminator. Every type other than HMAC-SHA256 is
        // keyed as SHA1.
        char digest[8];
        std::strcpy(digest, e->a_type == ESP_A_HMAC_SHA256 ? "SHA256" : "SHA1");
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        if (!ctx || !EVP_MAC_init(ctx, e->a_key, e->a_keylen, params)) {
            EVP_MAC_CTX_free(ctx);
            nk_clog_warning("auth err: cannot key the HMAC\n");
            return -1;
        }
        e->mac_ctx = ctx;
    } else if (!EVP_MAC_init(e->mac_ctx, nullptr, 0, nullptr)) {
        // Without a key the context starts again from the key it has.
        nk_clog_warning("auth err: cannot restart the HMAC\n");
        return -1;
    }
    uint8_t full[EVP_MAX_MD_SIZE];
    size_t full_len = 0;
    // The full digest, 20 bytes for SHA-1 and 32 for SHA-256, is cut to its first 12 bytes, and
    // the stack copy is wiped afterwards.
    if (!EVP_MAC_update(e->mac_ctx, data, len) || !EVP_MAC_final(e->mac_ctx, full, &full_len, sizeof full) ||
        full_len < ESP_ICV_LEN) {
        nk_clog_warning("auth err: HMAC failed\n");
        return -1;
    }
    std::memcpy(icv, full, ESP_ICV_LEN);
    OPENSSL_cleanse(full, sizeof full);
    return 0;
}

int esp_cipher_begin(hip_sadb_entry* e, bool encrypt, const uint8_t* iv)
{
    const char* init_error = encrypt ? "EVP_EncryptInit_ex() error\n" : "EVP_DecryptInit_ex() error\n";
    EVP_CIPHER_CTX* ctx = e->cipher_ctx;
    if (!ctx) {
        nk_clog_warning("%s", init_error);
        return -1;
    }
    bool gcm = e->e_type == ESP_E_AES_GCM || e->e_type == ESP_E_AES_GCM_COMP;
    int enc = encrypt ? 1 : 0;
    // The kept context is reused only when it already has a cipher for the same direction.
    // Switching between encrypting and decrypting rebuilds it.
    bool ready = EVP_CIPHER_CTX_get0_cipher(ctx) != nullptr && EVP_CIPHER_CTX_is_encrypting(ctx) == enc;
    if (!ready) {
        // GCM always takes AES-256-GCM. CBC takes AES-256 only for a 32-byte key, so a 16- or
        // 24-byte key selects AES-128-CBC and only its first 16 bytes are used.
        const EVP_CIPHER* cipher = fetched_cipher(gcm ? 2 : (e->e_keylen == 32 ? 1 : 0));
        EVP_CIPHER_CTX_reset(ctx);
        if (!cipher || !EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, enc)) {
            nk_clog_warning("%s", init_error);
            return -1;
        }
        // The IV length is set before the key and IV are given: 16 bytes, the 4-byte salt plus the
        // packet's 12-byte IV.
        if (gcm && !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr)) {
            nk_clog_warning("EVP_CIPHER_CTX_ctrl() error\n");
            EVP_CIPHER_CTX_reset(ctx);
            return -1;
        }
        if (!EVP_CipherInit_ex(ctx, nullptr, nullptr, e->e_key, nullptr, enc)) {
            nk_clog_warning("%s", init_error);
            EVP_CIPHER_CTX_reset(ctx);
            return -1;
        }
        // ESP pads the payload itself, so the cipher's own padding stays off.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
    }
    // A new IV restarts the mode's state and keeps the key schedule.
    if (!EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, enc)) {
        nk_clog_warning("%s", init_error);
        return -1;
    }
    return 0;
}

void esp_copy_meta(const pkt_buf* in, pkt_buf* out)
{
    // Only type, input interface and port groups are copied; payload, offsets and addresses are
    // not touched.
    out->type = in->type;
    out->in_ifindex = in->in_ifindex;
    out->in_port_group_id = in->in_port_group_id;
    out->out_port_group_id = in->out_port_group_id;
}

void esp_address_from_entry(pkt_buf* out, const hip_sadb_entry* e)
{
    // Uses the head of each address list. An entry without a list leaves that address as it was.
    if (e->src_addrs)
        out->src_addr = e->src_addrs->addr;
    if (e->dst_addrs)
        out->dst_addr = e->dst_addrs->addr;
    out->out_ifindex = e->ul_if_index;
}
