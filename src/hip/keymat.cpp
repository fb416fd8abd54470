/*
 * Derives an association's key material from its Diffie-Hellman secret and hands out keys by
 * cipher suite. set_secret_key stores the secret, and compute_keymat expands it into KEYMAT_FILLED
 * bytes of chained SHA-1 blocks. draw_keys copies keys from that material into eight key slots,
 * HIP keys in 0 to 3 and ESP keys in 4 to 7, and advances keymat_index. compute_keys runs the
 * keymat step and draws the HIP keys from index 0; assoc_key picks a slot by direction and kind.
 */
#include "hip/keymat.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "device/nk_bridge.h"
#include "hip/hip_assoc.h"

namespace {

// Byte lengths and transform types of one suite; a zero length means the suite draws no such key.
struct SuiteRow {
    uint8_t enc_key;
    uint8_t iv;
    uint8_t e_type;
    uint8_t auth_key;
    uint8_t a_type;
};

// Index = suite id; rows 2, 3, 4 and 6 are suites this system does not offer.
constexpr SuiteRow kSuites[13] = {
    {0, 0, 0, 0, 0},
    {16, 16, ESP_E_AES_CBC, 20, ESP_A_HMAC_SHA1},
    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},
    {0, 0, ESP_E_NULL, 20, ESP_A_HMAC_SHA1},
    {0, 0, 0, 0, 0},
    {32, 16, ESP_E_AES_CBC, 20, ESP_A_HMAC_SHA1},
    {32, 16, ESP_E_AES_CBC_COMP, 20, ESP_A_HMAC_SHA1},
    {32, 16, ESP_E_AES_CBC, 32, ESP_A_HMAC_SHA256},
    {32, 16, ESP_E_AES_CBC_COMP, 32, ESP_A_HMAC_SHA256},
    // AES-256-GCM: the 32-byte key and the 4-byte salt are drawn as one key.
    {36, 0, ESP_E_AES_GCM, 0, ESP_A_NONE},
    {36, 0, ESP_E_AES_GCM_COMP, 0, ESP_A_NONE},
};

const SuiteRow& row(int suite)
{
    // Ids outside 1 to 12 get the empty first row, so every length and type query returns 0.
    return suite >= 1 && suite <= 12 ? kSuites[suite] : kSuites[0];
}

constexpr int kBlocks = KEYMAT_FILLED / 20;
static_assert(KEYMAT_FILLED % 20 == 0 && KEYMAT_FILLED <= KEYMAT_SIZE);

bool sha1(EVP_MD_CTX* ctx, const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len, uint8_t* out)
{
    return EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 && EVP_DigestUpdate(ctx, a, a_len) == 1 &&
           EVP_DigestUpdate(ctx, b, b_len) == 1 && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
}

} // namespace

int enc_key_length(int suite)
{
    return row(suite).enc_key;
}

int enc_iv_length(int suite)
{
    return row(suite).iv;
}

int auth_key_length(int suite)
{
    return row(suite).auth_key;
}

int key_set_length(int suite)
{
    return 2 * (enc_key_length(suite) + auth_key_length(suite));
}

int transform_e_type(int suite)
{
    return row(suite).e_type;
}

int transform_a_type(int suite)
{
    return row(suite).a_type;
}

int set_secret_key(uint8_t* secret, int len, hip_assoc* assoc)
{
    if (secret == nullptr) {
        nk_clog(BasicLog::WARNING, "set_secret_key() passed in null key\n");
        return -1;
    }
    // Takes ownership of secret: any previous one is wiped and freed first.
    if (assoc->dh_secret != nullptr)
        OPENSSL_clear_free(assoc->dh_secret, assoc->dh_secret_len);
    assoc->dh_secret = secret;
    assoc->dh_secret_len = len;
    return 0;
}

int compute_keymat(hip_assoc* assoc)
{
    if (assoc == nullptr) {
        nk_clog(BasicLog::WARNING, "no hip_a in compute_keymat()\n");
        return -1;
    }
    if (assoc->peer_hi == nullptr || assoc->hi == nullptr) {
        nk_clog(BasicLog::WARNING, "no peer HIT in compute_keymat()\n");
        return -1;
    }
    // Without a secret the KEYMAT would be computable by anyone who saw the
    // exchange.
    if (assoc->dh_secret == nullptr || assoc->dh_secret_len <= 0) {
        nk_clog(BasicLog::WARNING, "no Diffie-Hellman secret in compute_keymat()\n");
        return -1;
    }
    const hip_hit& own = assoc->hi->hit;
    const hip_hit& peer = assoc->peer_hi->hit;
    // The numerically smaller HIT goes first, so both peers build the same seed whichever side
    // they are on.
    bool own_first = hit_cmp(own, peer) < 0;
    // H1 | H2 | I | J | 0x01
    uint8_t seed[2 * HIT_SIZE + 8 + 8 + 1];
    memcpy(seed, own_first ? own.data() : peer.data(), HIT_SIZE);
    memcpy(seed + HIT_SIZE, own_first ? peer.data() : own.data(), HIT_SIZE);
    memcpy(seed + 2 * HIT_SIZE, &assoc->cookie.i, 8);
    memcpy(seed + 2 * HIT_SIZE + 8, &assoc->cookie_solution, 8);
    seed[sizeof seed - 1] = 1;

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8_t* keymat = assoc->keymat.data();
    // K1 = SHA-1(S | seed); the loop then fills blocks 2 to kBlocks, each written straight into
    // the keymat.
    bool ok = ctx != nullptr && sha1(ctx, assoc->dh_secret, assoc->dh_secret_len, seed, sizeof seed, keymat);
    // Kn = SHA-1(S | K(n-1) | n): the previous block and n lie side by side.
    uint8_t chain[21];
    for (int n = 2; ok && n <= kBlocks; ++n) {
        memcpy(chain, keymat + 20 * (n - 2), 20);
        chain[20] = static_cast<uint8_t>(n);
        ok = sha1(ctx, assoc->dh_secret, assoc->dh_secret_len, chain, sizeof chain, keymat + 20 * (n - 1));
    }
    EVP_MD_CTX_free(ctx);
    OPENSSL_cleanse(seed, sizeof seed);
    OPENSSL_cleanse(chain, sizeof chain);
    // On any failure the whole keymat is wiped, so no partial material is left to draw from.
    if (!ok) {
        OPENSSL_cleanse(keymat, KEYMAT_SIZE);
        nk_clog(BasicLog::ERROR, "compute_keymat(): SHA-1 failed\n");
        return -1;
    }
    return 0;
}

int compute_keys(hip_assoc* assoc)
{
    if (assoc == nullptr) {
        nk_clog(BasicLog::WARNING, "no hip_a in draw_keys()\n");
        return -1;
    }
    if (compute_keymat(assoc) < 0)
        return -1;
    // All eight slots are wiped, ESP ones included, before the HIP keys are drawn from index 0.
    OPENSSL_cleanse(assoc->keys.data(), sizeof assoc->keys);
    return draw_keys(assoc, HIP_KEYS, 0) < 0 ? -1 : 0;
}

int draw_keys(hip_assoc* assoc, hip_key_set which, int start)
{
    if (assoc == nullptr) {
        nk_clog(BasicLog::WARNING, "no hip_a in draw_keys()\n");
        return -1;
    }
    // start may equal KEYMAT_FILLED; then any key of nonzero length fails below.
    if (start < 0 || start > KEYMAT_FILLED) {
        nk_clog(BasicLog::WARNING, "draw_keys(): keymat index %d outside the keymat\n", start);
        return -1;
    }
    bool esp = which == ESP_KEYS;
    int suite = esp ? assoc->esp_transform : assoc->hip_transform;
    int first = esp ? 4 : 0;
    OPENSSL_cleanse(&assoc->keys[first], 4 * sizeof(hip_key));
    if (esp)
        nk_clog(BasicLog::INFO,
                "Using HIP transform of %d ESP transform of %d.\nDrawing new ESP keys from keymat index %d:\n",
                assoc->hip_transform, suite, start);
    else
        nk_clog(BasicLog::INFO, "Using HIP transform of %d.\nDrawing new HIP encryption/integrity keys:\n", suite);

    int index = start;
    // Suite 9 (32-byte encryption and integrity keys) drawn from index 0 fills 0-31, 32-63, 64-95
    // and 96-127 and returns 128, matching key_set_length. A GCM suite skips the odd slots: 36 +
    // 36 gives 72.
    for (int slot = first; slot < first + 4; ++slot) {
        // Slots alternate encryption and integrity/authentication.
        int length = slot % 2 == 0 ? enc_key_length(suite) : auth_key_length(suite);
        hip_key& key = assoc->keys[slot];
        key.type = suite;
        if (length == 0)
            continue;
        // On running out, this slot's type is cleared and keymat_index is left unchanged; slots
        // filled earlier in this call keep their keys.
        if (index + length > KEYMAT_FILLED) {
            nk_clog(BasicLog::WARNING, "No more keymat material for key %d!\n", slot);
            key.type = 0;
            return -1;
        }
        key.length = length;
        memcpy(key.key, assoc->keymat.data() + index, length);
        index += length;
    }
    // The end index is stored so the next draw can start where this one stopped.
    assoc->keymat_index = static_cast<uint16_t>(index);
    return index;
}

uint8_t* assoc_key(hip_assoc* assoc, hip_key_kind kind, bool incoming)
{
    if (assoc == nullptr || assoc->hi == nullptr || assoc->peer_hi == nullptr || kind < KEY_HIP_ENC ||
        kind > KEY_ESP_AUTH)
        return nullptr;
    // Greater-to-lesser slots come first in each half: they protect what the
    // greater HIT sends.
    bool peer_greater = hit_cmp(assoc->peer_hi->hit, assoc->hi->hit) > 0;
    // Incoming keys protect what the peer sends, which is greater-to-lesser when the peer's HIT is
    // greater; outgoing keys are greater-to-lesser when ours is. E.g. with our HIT smaller, an
    // incoming ESP key gives slot 4 plus kind % 2.
    bool greater_to_lesser = incoming == peer_greater;
    int half = kind >= KEY_ESP_ENC ? 4 : 0;
    int slot = half + (greater_to_lesser ? 0 : 2) + (kind % 2);
    return assoc->keys[slot].key;
}
