// Incoming ESP: one ESP packet of an incoming security association back into
// its frame, behind the anti-replay window (layout in esp.h).

#include <cstring>

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "datapath/esp.h"
#include "datapath/esp_internal.h"
#include "datapath/pktbuf.h"
#include "datapath/sadb.h"
#include "device/nk_bridge.h"
#include "hip/espsp.h"
#include "hip/hip_util.h"

namespace {

// One limiter for every incoming SA; esp_in_log_line keys each admission by the message pointer
// and the SPI, so a flood on one SA does not silence warnings about another.
constinit LogRateLimiter g_esp_in_log;

// Each format string is also the rate-limit key, so the same array must go to both esp_in_log_line
// and nk_clog_warning. The trailing %s takes the limiter's suffix.
const char kShortPacket[] = "hip_esp_decrypt: packet of %d bytes too short.%s\n";
const char kBehindWindow[] = "sequence number %x is behind the anti-replay window%s\n";
const char kDuplicate[] = "duplicate sequence number detected: %x%s\n";
const char kBadLength[] = "hip_esp_decrypt: ciphertext length %d is not a positive multiple of %d.%s\n";
const char kAuthSha256[] = "auth err: SHA256 auth failure SPI=0x%08x%s\n";
const char kAuthSha1[] = "auth err: SHA1 auth failure SPI=0x%08x%s\n";
const char kGcmFinal[] = "EVP_DecryptFinal_ex() error%s\n";

// The 64-bit sequence number a received low word stands for: the one nearest
// to the highest accepted. Only the low word travels and the ICV does not
// cover the high one, so a packet is placed in the next 2^32 block only when
// that is nearer than reading it as an old one; reading every low word below
// the window as "next block" would let any capture older than the window
// pass again. -1 (logged) for a duplicate or a packet behind the window.
int replay_check(const hip_sadb_entry* e, uint32_t s, uint64_t* number)
{
    const uint64_t top = e->replay_highest;
    // The difference is taken modulo 2^32. With top 0x1_00000005, a low word of 7 gives ahead 2
    // and number 0x1_00000007, while a low word of 3 gives ahead 0xfffffffe and falls to the else
    // branch.
    const uint32_t ahead = s - static_cast<uint32_t>(top);
    if (ahead < 0x80000000u) {
        *number = top + ahead;
        // A number above the highest accepted cannot have a bit set yet. With ahead 0 the number
        // equals the highest, so the bitmap decides.
        if (ahead != 0)
            return 0;
    } else {
        // Continuing the example, behind is 2 and the number is top - 2, provided ESP_REPLAY_BACK
        // allows it.
        uint64_t behind = 0x100000000ull - ahead;
        // behind > top would take the number below 0.
        if (behind > ESP_REPLAY_BACK || behind > top) {
            if (LogRateLimiter::Line line = esp_in_log_line(kBehindWindow, e))
                nk_clog_warning(kBehindWindow, s, line.suffix());
            return -1;
        }
        *number = top - behind;
    }
    // The bitmap is a ring of ESP_REPLAY_WORDS 64-bit words, one bit per number: number / 64 picks
    // the word and number % 64 picks the bit.
    if (e->replay_map[(*number / 64) % ESP_REPLAY_WORDS] & (1ull << (*number % 64))) {
        if (LogRateLimiter::Line line = esp_in_log_line(kDuplicate, e))
            nk_clog_warning(kDuplicate, s, line.suffix());
        return -1;
    }
    return 0;
}

// A packet of the SA failed authentication. On an SA that has not yet
// passed one the two ends hold different keys: the tunnel stays dead until
// new ones are drawn, so hipd is asked once to rekey. Counted, logged once.
void auth_failed(hip_sadb_entry* e)
{
    // replay_highest stays 0 until replay_accept takes a number above 0. That is the test for "has
    // not yet passed one".
    if (e->replay_highest != 0)
        return;
    // fetch_add returns the count before this failure, so the rekey fires on exactly the
    // ESP_FRESH_AUTH_FAILURES-th failure. Later failures pass the value and stay quiet.
    if (e->fresh_auth_failures.fetch_add(1, std::memory_order_relaxed) + 1 != ESP_FRESH_AUTH_FAILURES)
        return;
    nk_clog_warning("ESP of new SA 0x%08x fails authentication (%u packets), asking for a rekey.\n", e->spi,
                    ESP_FRESH_AUTH_FAILURES);
    // The SPI goes to esp_start_expire in network byte order.
    esp_start_expire(htonl(e->spi));
}

// Moves the window after a fully valid packet.
void replay_accept(hip_sadb_entry* e, uint64_t n)
{
    const uint64_t top = e->replay_highest;
    if (n > top) {
        // This counts the bitmap words that enter the window. For example, top 130 and n 300 give
        // 4 - 2 = 2 words, so words 3 and 4 are cleared and 169 numbers are counted as lost.
        uint64_t words = n / 64 - top / 64;
        // Clearing more than the ring's size would only revisit the same slots, so
        // ESP_REPLAY_WORDS already empties the whole window.
        if (words > ESP_REPLAY_WORDS) {
            nk_clog_warning("Gap in sequence numbers %llu is larger than anti-replay window %d\n",
                            static_cast<unsigned long long>(words), ESP_REPLAY_WORDS);
            words = ESP_REPLAY_WORDS;
        }
        for (uint64_t i = 1; i <= words; i++)
            e->replay_map[(top / 64 + i) % ESP_REPLAY_WORDS] = 0;
        e->replay_highest = n;
        if (n - top > 1)
            e->packets_lost += static_cast<uint32_t>(n - top - 1);
    } else if (e->packets_lost > 0) {
        e->packets_lost--;
    }
    e->replay_map[(n / 64) % ESP_REPLAY_WORDS] |= 1ull << (n % 64);
    // This records the high word of the number just accepted.
    e->sequence_hi = static_cast<uint32_t>(n >> 32);
}

int decrypt_aes(hip_sadb_entry* e, const esp_shape& shape, const uint8_t* packet, int lc, uint8_t* dst, int use_evp)
{
    // The packet is laid out as the ESP header, the IV, the ciphertext of lc bytes and then, for
    // GCM, the tag.
    const uint8_t* iv = packet + ESP_HEADER_LEN;
    const uint8_t* cipher_in = iv + shape.iv_len;
    uint8_t nonce[16];
    uint8_t tag[ESP_GCM_TAG_LEN];
    if (shape.gcm) {
        // The nonce is the 4 salt bytes stored after the 32-byte key, followed by the packet's IV,
        // for 16 bytes in all.
        std::memcpy(nonce, e->e_key + 32, 4);
        std::memcpy(nonce + 4, iv, ESP_GCM_IV_LEN);
        // The tag is copied into a local buffer because both decryption paths take a writable tag
        // pointer.
        std::memcpy(tag, cipher_in + lc, ESP_GCM_TAG_LEN);
    }
    if (!use_evp) {
        if (shape.gcm)
            return esp_lowlevel_gcm(e, packet, cipher_in, lc, dst, nonce, tag, false, "hip_esp_decrypt");
        return esp_lowlevel_cbc(e, cipher_in, lc, dst, iv, false, "hip_esp_decrypt");
    }
    // CBC starts from the packet's IV; GCM starts from the salted nonce.
    if (esp_cipher_begin(e, false, shape.gcm ? nonce : iv) != 0)
        return -1;
    // The expected tag must be set before EVP_DecryptFinal_ex, which is where EVP checks it.
    if (shape.gcm && !EVP_CIPHER_CTX_ctrl(e->cipher_ctx, EVP_CTRL_GCM_SET_TAG, ESP_GCM_TAG_LEN, tag)) {
        nk_clog_warning("EVP_CIPHER_CTX_ctrl() error\n");
        return -1;
    }
    int n = 0;
    int tail = 0;
    // Additional data is passed with a null output: the ESP header and the IV are authenticated
    // but not decrypted.
    if (shape.gcm && !EVP_DecryptUpdate(e->cipher_ctx, nullptr, &n, packet, ESP_HEADER_LEN + ESP_GCM_IV_LEN)) {
        nk_clog_warning("EVP_DecryptUpdate() error\n");
        return -1;
    }
    if (!EVP_DecryptUpdate(e->cipher_ctx, dst, &n, cipher_in, lc)) {
        nk_clog_warning("EVP_DecryptUpdate() error\n");
        return -1;
    }
    // For GCM a failure here means the tag did not match. Output shorter than the ciphertext is
    // also rejected.
    if (!EVP_DecryptFinal_ex(e->cipher_ctx, dst + n, &tail) || n + tail != lc) {
        if (!shape.gcm)
            nk_clog_warning("EVP_DecryptFinal() error: elen=%d aes_len=%d, aes_len2=%d\n", lc, n, tail);
        else if (LogRateLimiter::Line line = esp_in_log_line(kGcmFinal, e)) // the tag did not match
            nk_clog_warning(kGcmFinal, line.suffix());
        return -1;
    }
    return 0;
}

} // namespace

LogRateLimiter::Line esp_in_log_line(const char* kind, const hip_sadb_entry* entry)
{
    // The SPI's bytes, together with the kind pointer, identify the counter.
    return g_esp_in_log.admit(kind, &entry->spi, sizeof entry->spi);
}

// The steps run in a fixed order: cheap checks, then the replay check, the transform and length
// checks, the ICV, decryption, the trailer and decompression. Only then does the window move. On
// 0, the plaintext is at out + *offset with *outlen bytes.
int hip_esp_decrypt(const uint8_t* in, int len, uint8_t* out, int* offset, int* outlen, hip_sadb_entry* e, int use_evp,
                    int out_room)
{
    if (!e || !in || !out || !offset || !outlen)
        return -1;
    *offset = ESP_PLAINTEXT_OFFSET;
    if (len < ESP_HEADER_LEN) {
        if (LogRateLimiter::Line line = esp_in_log_line(kShortPacket, e))
            nk_clog_warning(kShortPacket, len, line.suffix());
        return -1;
    }
    // The window is consulted before any cryptography, and moved only after it.
    const uint32_t s = read_be32(in + 4);
    uint64_t number = 0;
    if (replay_check(e, s, &number) != 0)
        return -1;

    const esp_shape shape = esp_shape_of(e);
    if (shape.block == 0) {
        nk_clog_warning("Unsupported decryption algorithm (%d)\n", static_cast<int>(e->e_type));
        return -1;
    }
    if (!shape.gcm && shape.icv_len == 0) {
        nk_clog_warning("%s: No HMAC specified\n", "hip_esp_decrypt");
        return -1;
    }
    // A nonzero IV length means an AES transform.
    if (shape.iv_len && !esp_aes_key_usable(e)) {
        nk_clog_warning(use_evp ? "hip_esp_decrypt: AES e_key missing.\n" : "hip_esp_decrypt: AES key missing.\n");
        return -1;
    }
    // The ciphertext length must fill whole cipher blocks. With a 16-byte block, lc 48 passes and
    // 50 fails.
    const int lc = len - ESP_HEADER_LEN - shape.iv_len - shape.tag_len - shape.icv_len;
    if (lc <= 0 || lc % shape.block != 0) {
        if (LogRateLimiter::Line line = esp_in_log_line(kBadLength, e))
            nk_clog_warning(kBadLength, lc, shape.block, line.suffix());
        return -1;
    }
    uint8_t scratch[BUFF_LEN];
    // Compressed payloads are decrypted into the local scratch buffer; all others go straight
    // behind ESP_PLAINTEXT_OFFSET in out.
    if (lc > (shape.compress ? static_cast<int>(sizeof scratch) : out_room - ESP_PLAINTEXT_OFFSET)) {
        nk_clog_warning("hip_esp_decrypt: ciphertext of %d bytes does not fit the buffer.\n", lc);
        return -1;
    }

    // The ICV covers everything before it and is checked before any decryption.
    if (shape.icv_len) {
        uint8_t icv[ESP_ICV_LEN];
        if (esp_compute_icv(e, in, static_cast<size_t>(len - ESP_ICV_LEN), icv) != 0)
            return -1;
        // CRYPTO_memcmp takes the same time wherever the bytes differ.
        if (CRYPTO_memcmp(icv, in + len - ESP_ICV_LEN, ESP_ICV_LEN) != 0) {
            // An a_type of 5 selects the SHA256 message.
            const char* kind = e->a_type == 5 ? kAuthSha256 : kAuthSha1;
            if (LogRateLimiter::Line line = esp_in_log_line(kind, e))
                nk_clog_warning(kind, e->spi, line.suffix());
            auth_failed(e);
            return -1;
        }
    }

    uint8_t* dst = shape.compress ? scratch : out + ESP_PLAINTEXT_OFFSET;
    // The NULL transform copies the payload; memmove also handles overlapping input and output.
    if (shape.iv_len == 0)
        std::memmove(dst, in + ESP_HEADER_LEN, static_cast<size_t>(lc));
    else if (decrypt_aes(e, shape, in, lc, dst, use_evp) != 0) {
        if (shape.gcm)
            auth_failed(e); // the tag did not match
        return -1;
    }

    // The trailer is the pad length at lc - 2 and the next header byte at lc - 1. With lc 16, a
    // pad of 15 is rejected because 15 > 14.
    const int pad = dst[lc - 2];
    if (pad > lc - 2) {
        nk_clog_warning("hip_esp_decrypt: pad length %d larger than the payload.\n", pad);
        return -1;
    }
    int plain_len = lc - pad - 2;
    if (shape.compress) {
        // The inflated output is capped by the caller's room and by BUFF_LEN, less the plaintext
        // offset.
        uLongf unzipped = static_cast<uLongf>(out_room - ESP_PLAINTEXT_OFFSET);
        if (unzipped > BUFF_LEN - ESP_PLAINTEXT_OFFSET)
            unzipped = BUFF_LEN - ESP_PLAINTEXT_OFFSET;
        int z = uncompress(out + ESP_PLAINTEXT_OFFSET, &unzipped, scratch, static_cast<uLong>(plain_len));
        if (z != Z_OK) {
            nk_clog_warning("hip_esp_decrypt: decompression error (%d).\n", z);
            return -1;
        }
        plain_len = static_cast<int>(unzipped);
    }

    // The window moves only now, so a packet that failed any step above can still be accepted
    // later.
    replay_accept(e, number);
    *outlen = plain_len;
    return 0;
}

int esp_decrypt_pkt(pkt_buf* in, pkt_buf* out, hip_sadb_entry* e, int64_t now, int use_evp)
{
    // Metadata is copied before any check, so it is carried on every path.
    esp_copy_meta(in, out);
    if (!e)
        return -1;
    // Bytes are counted on arrival, 20 more than the ESP length, whether or not the packet later
    // decrypts or is relayed.
    hip_sadb_inc_bytes(e, 1, static_cast<uint64_t>(in->len) + 20, now);
    // A relay SA forwards the ESP packet unchanged, re-addressed from the entry, and returns 2.
    if (e->mode == SADB_MODE_RELAY) {
        pktbuf_copy(in, out);
        esp_address_from_entry(out, e);
        return 2;
    }
    int offset = 0;
    int plain_len = 0;
    // The input must lie within the BUFF_LEN buffer; out-of-range metadata counts as a drop just
    // like a failed decryption.
    if (in->len < 0 || in->offset < 0 || in->offset + in->len > BUFF_LEN ||
        hip_esp_decrypt(in->data + in->offset, in->len, out->data + out->offset, &offset, &plain_len, e, use_evp,
                        BUFF_LEN - out->offset) != 0) {
        e->packets_dropped++;
        return -1;
    }
    // The plaintext begins offset bytes into out.
    out->offset += offset;
    out->len = plain_len;
    return 0;
}
