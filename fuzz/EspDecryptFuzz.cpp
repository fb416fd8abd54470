// libFuzzer target for ESP decryption of hostile datagrams. The first byte
// chooses the suite, the crypto variant and the mode:
// - raw: the rest is the datagram, as it would arrive from the network (it
//   rarely passes the ICV or the tag, so it exercises the checks in front);
// - sealed: the rest is a window position and the decrypted body with any
//   pad length and compressed data; the harness encrypts and signs it with the
//   entry's keys, so the code behind the ICV (padding, decompression, window)
//   sees hostile contents.
// Beyond "no crash, no leak, no read or write outside the buffers" it checks
// that an accepted packet's frame lies inside the output buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "datapath/esp.h"
#include "datapath/pktbuf.h"
#include "datapath/sadb.h"
#include "device/nk_bridge.h"
#include "../tests/support/EspTestEntry.h"

namespace {

constexpr int kSuites[] = {1, 5, 7, 8, 9, 10, 11, 12};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void quiet(const BasicLog::LogLevel*, const char*, const char*) {}

// The datagram for a decrypted body: header, IV, ciphertext, tag or ICV.
std::vector<uint8_t> seal(const hip_sadb_entry* e, uint32_t seq, const uint8_t* body, size_t len)
{
    bool gcm = e->e_type == 20 || e->e_type == 21;
    bool cbc = e->e_type == 12 || e->e_type == 13;
    size_t iv_len = gcm ? 12 : cbc ? 16 : 0;
    if (cbc)
        len -= len % 16;
    std::vector<uint8_t> p(8 + iv_len + len + 16 + 12);
    uint32_t spi = htonl(e->spi), s = htonl(seq);
    std::memcpy(p.data(), &spi, 4);
    std::memcpy(p.data() + 4, &s, 4);
    for (size_t i = 0; i < iv_len; i++)
        p[8 + i] = static_cast<uint8_t>(i * 13);
    uint8_t* c = p.data() + 8 + iv_len;
    size_t n = 8 + iv_len + len;
    if (iv_len == 0) {
        std::memcpy(c, body, len);
    } else {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int out = 0;
        if (gcm) {
            uint8_t nonce[16];
            std::memcpy(nonce, e->e_key + 32, 4);
            std::memcpy(nonce + 4, p.data() + 8, 12);
            EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, e->e_key, nonce);
            EVP_EncryptUpdate(ctx, nullptr, &out, p.data(), 20);
        } else {
            EVP_EncryptInit_ex(ctx, e->e_keylen == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr, e->e_key,
                               p.data() + 8);
            EVP_CIPHER_CTX_set_padding(ctx, 0);
        }
        EVP_EncryptUpdate(ctx, c, &out, body, static_cast<int>(len));
        EVP_EncryptFinal_ex(ctx, c + out, &out);
        if (gcm) {
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, c + len);
            n += 16;
        }
        EVP_CIPHER_CTX_free(ctx);
    }
    if (e->a_type == 3 || e->a_type == 5) {
        uint8_t mac[32];
        unsigned mac_len = 0;
        HMAC(e->a_type == 5 ? EVP_sha256() : EVP_sha1(), e->a_key, static_cast<int>(e->a_keylen), p.data(), n, mac,
             &mac_len);
        std::memcpy(p.data() + n, mac, 12);
        n += 12;
    }
    p.resize(n);
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    nk_set_log_sink(quiet);
    if (size < 1 || size > BUFF_LEN)
        return 0;
    const int suite = kSuites[data[0] & 7];
    const int use_evp = (data[0] >> 3) & 1;
    const bool sealed = (data[0] >> 4) & 1;
    testsupport::EspTestEntry in(suite, 0x1234, SADB_ENTRY_DIR_IN);
    data++;
    size--;

    std::vector<uint8_t> packet;
    if (sealed) {
        if (size < 8)
            return 0;
        uint32_t highest, seq;
        std::memcpy(&highest, data, 4);
        std::memcpy(&seq, data + 4, 4);
        in->replay_highest = highest;
        packet = seal(in.get(), seq, data + 8, size - 8);
    } else {
        packet.assign(data, data + size);
    }

    static pkt_buf src, dst;
    src = {};
    dst = {};
    src.offset = PKTBUF_HEADROOM;
    if (packet.size() > BUFF_LEN - PKTBUF_HEADROOM)
        return 0;
    if (!packet.empty()) // an empty vector's data() may be null
        std::memcpy(src.data + src.offset, packet.data(), packet.size());
    src.len = static_cast<int>(packet.size());
    dst.offset = PKTBUF_HEADROOM;
    uint64_t before = in->replay_highest;
    int r = esp_decrypt_pkt(&src, &dst, in.get(), 1, use_evp);
    if (r == 0) {
        check(dst.offset == PKTBUF_HEADROOM + ESP_PLAINTEXT_OFFSET);
        check(dst.len >= 0 && dst.offset + dst.len <= BUFF_LEN);
    } else {
        check(in->replay_highest == before);
    }
    return 0;
}
