// Parameter builders: each writes one parameter at a position of a packet the
// caller composes and returns the bytes added, padding included.

#include <arpa/inet.h>
#include <endian.h>

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include "device/nk_bridge.h"
#include "hip/dh_cache.h"
#include "hip/hip_assoc.h"
#include "hip/hip_build.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hip_hi.h"
#include "hip/hip_util.h"
#include "hip/hip_validate.h"
#include "hip/keymat.h"

namespace {

constexpr int AES_BLOCK = 16;
constexpr int DSA_PART_LEN = 20; // R and S
constexpr uint8_t DSA_T = 8;

// Type and length, and the padding zeroed; the padded size.
int tlvHead(uint8_t* at, uint16_t type, int value_len)
{
    // tlv_padded_len includes the 4-byte head, so the zeroed gap is padded minus head minus value.
    // Only the head and padding are written, which lets callers fill the value before or after
    // this call.
    int padded = tlv_padded_len(value_len);
    memset(at + TLV_HEAD_LEN + value_len, 0, padded - TLV_HEAD_LEN - value_len);
    write_be16(at, type);
    write_be16(at + 2, static_cast<uint16_t>(value_len));
    return padded;
}

bool sha256Suite(int suite)
{
    return suite == SUITE_AES256_CBC_SHA256 || suite == SUITE_AES256_CBC_SHA256_COMP;
}

// RSA: PKCS #1 v1.5 over the digest, as long as the key.
bool signRsa(EVP_PKEY* key, const EVP_MD* md, const uint8_t* digest, int digest_len, uint8_t* out, size_t out_len)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = out_len;
    // The signature must fill exactly out_len bytes, the key size; a shorter result counts as
    // failure. Only the first queued OpenSSL error is logged.
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
              EVP_PKEY_sign(ctx, out, &len, digest, static_cast<size_t>(digest_len)) == 1 && len == out_len;
    if (!ok) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        nk_clog(BasicLog::WARNING, "RSA_sign() error: %s", text);
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// DSA over the first 20 digest bytes; the wire form is T, R and S.
bool signDsa(EVP_PKEY* key, const uint8_t* digest, uint8_t* out)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    uint8_t der[128];
    size_t der_len = sizeof der;
    // Signs only the first 20 digest bytes, whatever the digest's length.
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der, &der_len, digest, DSA_PART_LEN) == 1;
    EVP_PKEY_CTX_free(ctx);
    DSA_SIG* sig = nullptr;
    if (ok) {
        const uint8_t* p = der;
        // OpenSSL returns DER; it is parsed back into R and S, each left-padded to 20 bytes after
        // the T byte, giving 1 + 20 + 20 bytes.
        sig = d2i_DSA_SIG(nullptr, &p, static_cast<long>(der_len));
        const BIGNUM *r = nullptr, *s = nullptr;
        if (sig)
            DSA_SIG_get0(sig, &r, &s);
        out[0] = DSA_T;
        ok = sig && BN_bn2binpad(r, out + 1, DSA_PART_LEN) == DSA_PART_LEN &&
             BN_bn2binpad(s, out + 1 + DSA_PART_LEN, DSA_PART_LEN) == DSA_PART_LEN;
    }
    DSA_SIG_free(sig);
    if (!ok)
        nk_clog(BasicLog::WARNING, "DSA_do_sign() error\n");
    return ok;
}

} // namespace

void build_hip_header(uint8_t* packet, uint8_t type, const hip_hit& sender, const hip_hit& receiver)
{
    auto* hdr = reinterpret_cast<hiphdr*>(packet);
    // The header is zeroed first, so the checksum starts at 0, and hdr_len covers only the header
    // until set_hip_length runs.
    memset(hdr, 0, sizeof *hdr);
    hdr->nxt_hdr = HIP_NXT_HDR_NONE;
    hdr->hdr_len = hip_hdr_len_for(HIP_HDR_LEN);
    hdr->packet_type = type;
    hdr->version_res = HIP_VERSION_RES;
    hdr->hit_sndr = sender;
    hdr->hit_rcvr = receiver;
}

void set_hip_length(uint8_t* packet, int len)
{
    auto* hdr = reinterpret_cast<hiphdr*>(packet);
    // Each length update zeroes the checksum, so hip_finish_packet must compute it after the last
    // update.
    hdr->hdr_len = hip_hdr_len_for(len);
    hdr->checksum = 0;
}

// ESP_INFO: reserved, KEYMAT index, old SPI, new SPI.
int build_tlv_esp_info(uint8_t* at, uint16_t keymat_index, uint32_t old_spi, uint32_t new_spi)
{
    auto* tlv = reinterpret_cast<tlv_esp_info*>(at);
    // The value is 12 bytes: 2 reserved, 2 for the KEYMAT index, then 4 each for the old and new
    // SPI.
    int added = tlvHead(at, PARAM_ESP_INFO, 12);
    tlv->reserved = 0;
    tlv->keymat_index = htons(keymat_index);
    tlv->old_spi = htonl(old_spi);
    tlv->new_spi = htonl(new_spi);
    return added;
}

int build_tlv_r1_counter(uint8_t* at, uint64_t counter)
{
    auto* tlv = reinterpret_cast<tlv_r1_counter*>(at);
    int added = tlvHead(at, PARAM_R1_COUNTER, 12);
    tlv->reserved = 0;
    // htobe64 writes the 64-bit counter in network order.
    tlv->r1_gen_counter = htobe64(counter);
    return added;
}

int build_tlv_puzzle(uint8_t* at, const hip_puzzle& puzzle)
{
    int added = tlvHead(at, PARAM_PUZZLE, sizeof(hip_puzzle));
    memcpy(at + TLV_HEAD_LEN, &puzzle, sizeof puzzle);
    return added;
}

int build_tlv_solution(uint8_t* at, const hip_puzzle& puzzle, uint64_t j)
{
    int added = tlvHead(at, PARAM_SOLUTION, sizeof(hip_puzzle) + 8);
    memcpy(at + TLV_HEAD_LEN, &puzzle, sizeof puzzle);
    // J as carried: the solver keeps its bytes in wire order.
    memcpy(at + TLV_HEAD_LEN + sizeof puzzle, &j, 8);
    return added;
}

int build_tlv_transform(uint8_t* at, bool esp, const uint16_t* ids, int count)
{
    int n = 0;
    // Stops at count, at SUITE_ID_MAX or at the first zero id; for example ids {3,1,0,5} with
    // count 4 write only 3 and 1.
    while (n < count && n < SUITE_ID_MAX && ids[n] != 0)
        ++n;
    int head = esp ? 2 : 0; // ESP_TRANSFORM starts with 16 reserved bits
    // An ESP_TRANSFORM with two ids has value length 2 + 4 = 6, followed by the padding tlvHead
    // zeroes.
    int added = tlvHead(at, esp ? PARAM_ESP_TRANSFORM : PARAM_HIP_TRANSFORM, head + 2 * n);
    uint8_t* value = at + TLV_HEAD_LEN;
    if (esp)
        write_be16(value, 0);
    for (int i = 0; i < n; ++i)
        write_be16(value + head + 2 * i, ids[i]);
    return added;
}

int build_tlv_echo(uint8_t* at, uint16_t type, const uint8_t* data, int len)
{
    int added = tlvHead(at, type, len);
    memcpy(at + TLV_HEAD_LEN, data, len);
    return added;
}

// DIFFIE_HELLMAN: group id, 16-bit length, the public value at the group's
// full size (leading zero bytes kept).
int build_tlv_dh(uint8_t* at, uint8_t group_id, const EVP_PKEY* dh)
{
    int size = dh_group_size(group_id);
    if (dh == nullptr || size == 0) {
        nk_clog(BasicLog::WARNING, "No Diffie Hellman context for DH tlv.\n");
        return 0;
    }
    auto* tlv = reinterpret_cast<tlv_diffie_hellman*>(at);
    // The public value is written into the value area before tlvHead runs; its zeroing starts
    // after 3 + size bytes, so the value stays intact.
    if (dh_public_value(dh, tlv->pub, size) != size) {
        nk_clog(BasicLog::WARNING, "No Diffie Hellman context for DH tlv.\n");
        return 0;
    }
    // The 3 covers the one-byte group id and the two-byte length ahead of the public value.
    int added = tlvHead(at, PARAM_DIFFIE_HELLMAN, 3 + size);
    tlv->group_id = group_id;
    tlv->pub_len = htons(static_cast<uint16_t>(size));
    return added;
}

int build_tlv_hostid_len(const hi_node* hi, int use_name)
{
    return host_id_tlv_len(hi, use_name);
}

// HOST_ID: HI length, DI-type and length, the DNS KEY RDATA (flags,
// protocol, algorithm, key), then the name when it is sent.
int build_tlv_hostid(uint8_t* at, const hi_node* hi, int use_name, int* param_len)
{
    int padded = build_tlv_hostid_len(hi, use_name);
    // A non-positive padded length from host_id_tlv_len skips encoding and returns 0.
    int key_len = padded > 0 ? hi_encoded_len(hi) : -1;
    if (key_len < 0)
        return 0;
    auto* tlv = reinterpret_cast<tlv_host_id*>(at);
    if (hi_encode(hi, tlv->key, key_len) != key_len)
        return 0;
    // The name goes out only when asked for and present. Its length sits in the low bits of
    // di_type_length, with DI_FQDN shifted into the top four bits.
    int di_len = use_name && hi->name_len > 0 ? hi->name_len : 0;
    memcpy(tlv->key + key_len, hi->name, di_len);
    // The value length counts the fixed fields after the 4-byte head, then the key and the name.
    int value_len = static_cast<int>(sizeof(tlv_host_id)) - TLV_HEAD_LEN + key_len + di_len;
    tlvHead(at, PARAM_HOST_ID, value_len);
    tlv->hi_length = htons(static_cast<uint16_t>(HOST_ID_RDATA_HEAD + key_len));
    tlv->di_type_length = htons(static_cast<uint16_t>((di_len > 0 ? DI_FQDN << 12 : 0) | di_len));
    tlv->flags = htons(HOST_ID_FLAGS);
    tlv->protocol = HOST_ID_PROTOCOL;
    tlv->algorithm = hi->algorithm;
    if (param_len)
        *param_len = value_len;
    // Returns the padded size from host_id_tlv_len, not tlvHead's result; param_len gets the
    // unpadded value length.
    return padded;
}

int compute_signature_digest(int hip_transform, const uint8_t* data, int len, uint8_t* out, int out_size,
                             const EVP_MD** kind)
{
    const EVP_MD* md = signature_digest(hip_transform);
    int size = EVP_MD_get_size(md);
    if (out_size < size || len < 0)
        return 0;
    unsigned digest_len = 0;
    if (EVP_Digest(data, static_cast<size_t>(len), out, &digest_len, md, nullptr) != 1)
        return 0;
    if (kind)
        *kind = md;
    return static_cast<int>(digest_len);
}

int build_tlv_signature(const hi_node* hi, int hip_transform, uint8_t* packet, int len, uint16_t type)
{
    // Only DSA and RSA identities can sign: a missing key returns 0, while a digest or signing
    // failure returns -1.
    EVP_PKEY* key = hi->algorithm == HI_ALG_DSA ? hi->dsa : hi->algorithm == HI_ALG_RSA ? hi->rsa : nullptr;
    if (key == nullptr) {
        nk_clog(BasicLog::WARNING, hi->algorithm == HI_ALG_DSA ? "No DSA context for building signature TLV.\n"
                                                               : "No RSA context for building signature TLV.\n");
        return 0;
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    const EVP_MD* md = nullptr;
    // The digest covers the len bytes before the signature, header included, as set_hip_length
    // left it.
    int digest_len = compute_signature_digest(hip_transform, packet, len, digest, sizeof digest, &md);
    if (digest_len == 0)
        return -1;
    uint8_t* at = packet + len;
    auto* tlv = reinterpret_cast<tlv_hip_sig*>(at);
    int sig_len = hi->algorithm == HI_ALG_DSA ? HIP_DSA_SIG_LEN : EVP_PKEY_get_size(key);
    // The hash and the signature are dumped only for HIP_SIGNATURE_2, and only when debug_R1 is at
    // DEBUG or more verbose.
    bool r1_detail = type == PARAM_HIP_SIGNATURE_2 && hip_options.debug_R1 <= BasicLog::DEBUG;
    if (r1_detail) {
        nk_clog(BasicLog::DEBUG, "%s: hash (%d bytes):", "build_tlv_signature", digest_len);
        log_hex_dump(digest, digest_len);
    }
    bool ok = hi->algorithm == HI_ALG_DSA ? signDsa(key, digest, tlv->signature)
                                          : signRsa(key, md, digest, digest_len, tlv->signature, sig_len);
    // The digest is wiped from the stack whether or not signing succeeded.
    OPENSSL_cleanse(digest, sizeof digest);
    if (!ok)
        return -1;
    if (r1_detail) {
        nk_clog(BasicLog::DEBUG, "\nSignature text (len=%d):\n", sig_len);
        log_hex_dump(tlv->signature, sig_len);
    }
    // The value length is the algorithm byte plus the signature. The head is written only after
    // signing succeeds, so a failure leaves no TLV head.
    int added = tlvHead(at, type, 1 + sig_len);
    tlv->algorithm = hi->algorithm;
    return added;
}

int build_tlv_hmac(hip_assoc* assoc, uint8_t* packet, int len, uint16_t type)
{
    int suite = assoc->hip_transform;
    const EVP_MD* md = nullptr;
    // The SHA-1 suites use HMAC-SHA1 and the two SHA-256 suites use HMAC-SHA256; any other
    // transform returns 0 and adds nothing. The key length equals the digest size, 20 or 32 bytes.
    if (suite == SUITE_AES128_CBC_SHA1 || suite == SUITE_NULL_SHA1 || suite == SUITE_AES256_CBC_SHA1 ||
        suite == SUITE_AES256_CBC_SHA1_COMP)
        md = EVP_sha1();
    else if (sha256Suite(suite))
        md = EVP_sha256();
    else
        return 0;
    const uint8_t* key = assoc_key(assoc, KEY_HIP_INT, false);
    int key_len = EVP_MD_get_size(md);
    auto* tlv = reinterpret_cast<tlv_hmac*>(packet + len);
    unsigned mac_len = 0;
    // The HMAC covers the len bytes before it, and its output goes straight into the value area.
    if (key == nullptr || !HMAC(md, key, key_len, packet, static_cast<size_t>(len), tlv->hmac, &mac_len))
        return 0;
    return tlvHead(packet + len, type, static_cast<int>(mac_len));
}

int write_encrypted_tlv(hip_assoc* assoc, uint8_t* at, const uint8_t* data, int data_len)
{
    int suite = assoc->hip_transform;
    const EVP_CIPHER* cipher = nullptr;
    if (suite == SUITE_AES128_CBC_SHA1)
        cipher = EVP_aes_128_cbc();
    else if (suite == SUITE_AES256_CBC_SHA1 || suite == SUITE_AES256_CBC_SHA1_COMP || sha256Suite(suite))
        cipher = EVP_aes_256_cbc();
    else {
        // The NULL transform (5) would send the identity in the clear, and no
        // receiver of this system decrypts it: refused like any other.
        nk_clog(BasicLog::WARNING, "invalid HIP transform building encrypted TLV\n");
        return -1;
    }
    // Rounds up to whole AES blocks, with the zero fill coming from calloc: 37 bytes become 48, 32
    // stay 32, and 0 gives 0 with a one-byte buffer so calloc is never asked for zero bytes.
    int padded_len = (data_len + AES_BLOCK - 1) / AES_BLOCK * AES_BLOCK;
    auto* plain = static_cast<uint8_t*>(calloc(1, padded_len > 0 ? padded_len : 1));
    if (plain == nullptr) {
        nk_clog(BasicLog::ERROR, "write_encrypted_tlv: malloc error building encrypted TLV\n");
        return -1;
    }
    memcpy(plain, data, data_len);
    auto* tlv = reinterpret_cast<tlv_encrypted*>(at);
    // A fresh random IV is written into the parameter itself, where the receiver reads it.
    random_bytes(tlv->iv, HIP_ENCRYPTED_IV_LEN);
    const uint8_t* key = assoc_key(assoc, KEY_HIP_ENC, false);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    bool ok = key != nullptr && ctx != nullptr && EVP_EncryptInit_ex(ctx, cipher, nullptr, key, tlv->iv) == 1;
    if (!ok) {
        nk_clog(BasicLog::WARNING, "Unable to use calculated DH secret for AES key (%d)\n",
                static_cast<int>(ERR_get_error()));
    } else {
        nk_clog(BasicLog::DEBUG, "Encrypting %d bytes using AES.\n", padded_len);
        // Cipher padding is off because the input is already block-aligned, so the final call adds
        // nothing.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ok = EVP_EncryptUpdate(ctx, tlv->data, &n, plain, padded_len) == 1 &&
             EVP_EncryptFinal_ex(ctx, tlv->data + n, &tail) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    // The plaintext copy is wiped before being freed on every path after the allocation.
    OPENSSL_cleanse(plain, padded_len);
    free(plain);
    if (!ok)
        return -1;
    // The value is 4 bytes ahead of the IV, then the IV, then padded_len bytes of ciphertext.
    int added = tlvHead(at, PARAM_ENCRYPTED, 4 + HIP_ENCRYPTED_IV_LEN + padded_len);
    tlv->reserved = 0;
    return added;
}
