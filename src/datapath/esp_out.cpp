// Outgoing ESP: a frame into one ESP packet of an outgoing security
// association (layout in esp.h).

#include <cstring>

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include "datapath/esp.h"
#include "datapath/esp_internal.h"
#include "datapath/pktbuf.h"
#include "datapath/sadb.h"
#include "device/nk_bridge.h"
#include "hip/espsp.h"
#include "hip/hip_util.h"

namespace {

// 96 bits fill the 12-byte GCM IV.
constexpr int GCM_IV_COUNTER_BITS = 96;

// CBC IVs from a per-thread buffer of the random generator's output: a call
// of RAND_bytes costs a system call (its fork check) and parameter look-ups,
// more than the encryption of a small frame.
int random_iv(uint8_t* iv, int len)
{
    // The pool is refilled whole once fewer than len bytes remain; those leftover bytes are never
    // used.
    thread_local uint8_t pool[4096];
    thread_local int left = 0;
    if (left < len) {
        if (RAND_bytes(pool, sizeof pool) != 1)
            return -1;
        left = sizeof pool;
    }
    // Bytes are taken from the front: left counts what remains at the pool's end.
    std::memcpy(iv, pool + sizeof pool - left, static_cast<size_t>(len));
    left -= len;
    return 0;
}

// The 64-bit sequence number skips 0 in its low word when it wraps.
uint32_t next_sequence(hip_sadb_entry* e)
{
    // Across a wrap the low word goes from 0xffffffff to 1 and the high word grows by one.
    if (e->sequence == 0xffffffff) {
        e->sequence = 1;
        e->sequence_hi++;
    } else {
        e->sequence++;
    }
    return e->sequence;
}

// The packet's 12-byte GCM IV: the counter's big-endian bytes without leading
// zeros, then zeros. The first packet takes 96 random bits, each later one the
// counter plus one, modulo 2^96.
int next_gcm_iv(hip_sadb_entry* e, uint8_t* iv)
{
    // The counter is created on the SA's first GCM packet and kept in the entry for later ones.
    if (!e->gcm_iv_counter) {
        BIGNUM* counter = BN_new();
        if (!counter) {
            nk_clog_warning("hip_esp_encrypt: error creating AES_GCM IV counter.\n");
            return -1;
        }
        if (!BN_rand(counter, GCM_IV_COUNTER_BITS, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY)) {
            BN_free(counter);
            nk_clog_warning("hip_esp_encrypt: error randomizing AES_GCM IV counter.\n");
            return -1;
        }
        e->gcm_iv_counter = counter;
    } else {
        if (!BN_add_word(e->gcm_iv_counter, 1))
            return -1;
        // Bit 96 is set only when the counter was 2^96 - 1; clearing it wraps to 0.
        if (BN_is_bit_set(e->gcm_iv_counter, GCM_IV_COUNTER_BITS))
            BN_clear_bit(e->gcm_iv_counter, GCM_IV_COUNTER_BITS);
    }
    // Zeroing first supplies the trailing zeros after BN_bn2bin's shorter output.
    std::memset(iv, 0, ESP_GCM_IV_LEN);
    BN_bn2bin(e->gcm_iv_counter, iv);
    return 0;
}

// CBC or GCM over the padded plaintext into out; the GCM tag behind it.
int encrypt_aes(hip_sadb_entry* e, const esp_shape& shape, const uint8_t* plain, int padded, uint8_t* packet,
                int use_evp)
{
    // The output layout is the ESP header, the IV, the ciphertext and then the GCM tag.
    uint8_t* iv = packet + ESP_HEADER_LEN;
    uint8_t* cipher_out = iv + shape.iv_len;
    uint8_t nonce[16];
    if (shape.gcm) {
        std::memcpy(nonce, e->e_key + 32, 4);
        std::memcpy(nonce + 4, iv, ESP_GCM_IV_LEN);
    }
    if (!use_evp) {
        if (shape.gcm)
            return esp_lowlevel_gcm(e, packet, plain, padded, cipher_out, nonce, cipher_out + padded, true,
                                    "hip_esp_encrypt");
        return esp_lowlevel_cbc(e, plain, padded, cipher_out, iv, true, "hip_esp_encrypt");
    }
    if (esp_cipher_begin(e, true, shape.gcm ? nonce : iv) != 0)
        return -1;
    int n = 0;
    int tail = 0;
    // The ESP header and the IV are authenticated as additional data, with no output.
    if (shape.gcm && !EVP_EncryptUpdate(e->cipher_ctx, nullptr, &n, packet, ESP_HEADER_LEN + ESP_GCM_IV_LEN)) {
        nk_clog_warning("EVP_EncryptUpdate() error\n");
        return -1;
    }
    if (!EVP_EncryptUpdate(e->cipher_ctx, cipher_out, &n, plain, padded)) {
        nk_clog_warning("EVP_EncryptUpdate() error\n");
        return -1;
    }
    if (!EVP_EncryptFinal_ex(e->cipher_ctx, cipher_out + n, &tail) || n + tail != padded) {
        nk_clog_warning(shape.gcm ? "EVP_EncryptFinal_ex() error\n" : "EVP_EncryptFinal() error\n");
        return -1;
    }
    // The tag is only available after EVP_EncryptFinal_ex.
    if (shape.gcm && !EVP_CIPHER_CTX_ctrl(e->cipher_ctx, EVP_CTRL_GCM_GET_TAG, ESP_GCM_TAG_LEN, cipher_out + padded)) {
        nk_clog_warning("EVP_CIPHER_CTX_ctrl() error\n");
        return -1;
    }
    return 0;
}

} // namespace

// The padding is written into in, or into scratch when compressing, so in_room must cover len plus
// the padding and trailer.
int hip_esp_encrypt(uint8_t* in, int len, uint8_t* out, int* outlen, hip_sadb_entry* e, int use_evp, int in_room,
                    int out_room)
{
    if (!e || !in || !out || !outlen || len < 0 || in_room < len)
        return -1;
    const esp_shape shape = esp_shape_of(e);
    if (shape.block == 0) {
        nk_clog_warning("Unsupported encryption transform (%d).\n", static_cast<int>(e->e_type));
        return -1;
    }
    // CBC and NULL have no integrity of their own: never send them without the ICV.
    if (!shape.gcm && shape.icv_len == 0) {
        nk_clog_warning("%s: No HMAC specified\n", "hip_esp_encrypt");
        return -1;
    }
    if (shape.icv_len && (!e->a_key || e->a_keylen == 0)) {
        nk_clog_warning("auth err: missing keys\n");
        return -1;
    }
    if (shape.iv_len && !esp_aes_key_usable(e)) {
        nk_clog_warning(use_evp ? "hip_esp_encrypt: AES e_key missing.\n" : "hip_esp_encrypt: AES key missing.\n");
        return -1;
    }

    uint8_t scratch[BUFF_LEN];
    uint8_t* plain = in;
    int plain_len = len;
    int plain_room = in_room;
    if (shape.compress) {
        // Output is capped at the scratch size; compress2 then fails if the data does not fit.
        uLongf zlen = compressBound(static_cast<uLong>(len));
        if (zlen > sizeof scratch)
            zlen = sizeof scratch;
        if (compress2(scratch, &zlen, in, static_cast<uLong>(len), 9) != Z_OK) {
            nk_clog_warning("hip_esp_encrypt: compression error.\n");
            return -1;
        }
        plain = scratch;
        plain_len = static_cast<int>(zlen);
        plain_room = sizeof scratch;
    }

    // pad always lies between 1 and block. For example, with a 16-byte block, plain_len 29 gives
    // pad 1 and padded 32, while plain_len 30 gives pad 16 and padded 48.
    int pad = shape.block - (plain_len + 2) % shape.block;
    int padded = plain_len + pad + 2;
    int total = ESP_HEADER_LEN + shape.iv_len + padded + shape.tag_len + shape.icv_len;
    // padded is checked against the buffer that receives the padding; total is checked against
    // out.
    if (padded > plain_room || total > out_room) {
        nk_clog_warning("hip_esp_encrypt: frame of %d bytes does not fit the buffer.\n", len);
        return -1;
    }

    write_be32(out, e->spi);
    // The sequence number is used up even if a later step fails.
    write_be32(out + 4, next_sequence(e));
    *outlen = ESP_HEADER_LEN;

    if (shape.gcm) {
        if (next_gcm_iv(e, out + ESP_HEADER_LEN) != 0)
            return -1;
    } else if (shape.iv_len && random_iv(out + ESP_HEADER_LEN, shape.iv_len) != 0) {
        nk_clog_warning("hip_esp_encrypt: no random bytes for the IV.\n");
        return -1;
    }

    // Padding bytes run 1, 2, 3 and so on. They are followed by the pad length and a next header
    // byte of 0.
    for (int i = 0; i < pad; i++)
        plain[plain_len + i] = static_cast<uint8_t>(i + 1);
    plain[plain_len + pad] = static_cast<uint8_t>(pad);
    plain[plain_len + pad + 1] = 0;

    // The NULL transform sends the padded plaintext as it is.
    if (shape.iv_len == 0)
        std::memmove(out + ESP_HEADER_LEN, plain, static_cast<size_t>(padded));
    else if (encrypt_aes(e, shape, plain, padded, out, use_evp) != 0)
        return -1;
    *outlen += shape.iv_len + padded + shape.tag_len;

    // The ICV covers the header through the ciphertext or tag and is appended after them.
    if (shape.icv_len) {
        if (esp_compute_icv(e, out, static_cast<size_t>(*outlen), out + *outlen) != 0)
            return -1;
        *outlen += ESP_ICV_LEN;
    }
    return 0;
}

int esp_encrypt_pkt(pkt_buf* in, pkt_buf* out, hip_sadb_entry* e, int64_t now, int use_evp)
{
    // With no entry, nothing is copied and -4 is returned.
    if (!e)
        return -4;
    esp_copy_meta(in, out);
    // The 64-bit sequence space nears its end: ask hipd for new keys in time.
    if (e->sequence_hi == 0xffffffff && e->sequence >= 0xffffffdf)
        esp_start_expire(htonl(e->spi));

    int esp_len = 0;
    int r = hip_esp_encrypt(in->data + in->offset, in->len, out->data + out->offset, &esp_len, e, use_evp,
                            BUFF_LEN - in->offset, BUFF_LEN - out->offset);
    if (r != 0) {
        e->packets_dropped++;
        return r;
    }
    out->len = esp_len;
    esp_address_from_entry(out, e);
    // Bytes are counted only for packets that were actually encrypted.
    hip_sadb_inc_bytes(e, 1, static_cast<uint64_t>(in->len) + 20, now);
    return 0;
}
