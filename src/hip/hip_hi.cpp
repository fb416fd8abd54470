/*
 * Keeps the own and peer host identities in singly linked hi_node lists and turns an identity's
 * public key into its wire form, its HIT and its LSI. key_data_to_hi parses a received DSA or RSA
 * key record, plus an optional domain name, into a node and builds an OpenSSL public key from its
 * numbers. hi_encode writes the key back in the same layout, and hi_to_hit hashes that encoding to
 * get the HIT, which lets validate_hit check a claimed HIT against a key. Nodes come from calloc
 * and own their keys and address list, all released by free_hi_node.
 */
#include "hip/hip_hi.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include "common/Clock.h"
#include "device/nk_bridge.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hip_util.h"

// Own identities; dispatch treats a receiver HIT missing here as someone else's, and wait_for_lsi
// polls until it is non-null.
hi_node* my_hi_head = nullptr;
// Filled by add_peer_hi, which appends without looking for a node that already has the same HIT.
hi_node* peer_hi_head = nullptr;

namespace {

// RFC 4843 context id of HITs.
constexpr uint8_t kHitContext[16] = {0xF0, 0xEF, 0xF0, 0x2F, 0xBF, 0xF4, 0x3D, 0x0F,
                                     0xE7, 0x93, 0x0C, 0x3C, 0x6E, 0x61, 0x74, 0xEA};
// Digest bits placed into a HIT: 28 prefix bits plus these 100 fill the 128-bit address.
constexpr int kHitHashBits = 100;
// Bytes of the DSA Q field, the same for every key size.
constexpr int kDsaQLen = 20;
constexpr int kLsiPollMicros = 250;

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// The pointer holds null when the key lacks the named number, and each caller checks for that.
BnPtr keyNumber(const EVP_PKEY* key, const char* name)
{
    BIGNUM* number = nullptr;
    EVP_PKEY_get_bn_param(key, name, &number);
    return BnPtr(number, BN_free);
}

BnPtr numberOf(const uint8_t* bytes, int length)
{
    return BnPtr(BN_bin2bn(bytes, length, nullptr), BN_free);
}

// Returns a public-only key of the named type, or null when any step fails. The context and
// parameter array are freed either way; the builder stays with the caller.
EVP_PKEY* keyFromParams(const char* type, OSSL_PARAM_BLD* builder)
{
    EVP_PKEY* key = nullptr;
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    if (params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) > 0)
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return key;
}

// The exponent's length header: one byte, or a zero and 16 bits above 255.
int exponentHeaderLen(int e_len)
{
    // An exponent of 3 bytes needs a 1-byte header; one of 300 bytes needs 3.
    return e_len > 255 ? 3 : 1;
}

// Nulling the slots lets a later call or setKey find nothing left to free.
void freeKeys(hi_node* node)
{
    EVP_PKEY_free(node->dsa);
    EVP_PKEY_free(node->rsa);
    node->dsa = nullptr;
    node->rsa = nullptr;
}

} // namespace

hi_node* new_hi_node()
{
    // calloc leaves every field zero: no keys, no name, no next node, and LSI 0, which
    // wait_for_lsi treats as unset.
    auto* node = static_cast<hi_node*>(calloc(1, sizeof(hi_node)));
    if (node == nullptr)
        nk_clog(BasicLog::WARNING, "Malloc error: creating new hi_node\n");
    return node;
}

// Links the node after the last one, so lists keep insertion order; a null head or node is
// ignored.
void append_hi_node(hi_node** head, hi_node* node)
{
    if (head == nullptr || node == nullptr)
        return;
    hi_node** at = head;
    while (*at != nullptr)
        at = &(*at)->next;
    *at = node;
}

// -1 only when allocation fails; the address is copied with the length of its own family.
int add_peer_hi(const hip_hit& hit, const sockaddr* addr)
{
    hi_node* node = new_hi_node();
    if (node == nullptr)
        return -1;
    node->hit = hit;
    if (addr != nullptr)
        memcpy(&node->addrs.addr, addr, sockaddr_len_of(addr));
    append_hi_node(&peer_hi_head, node);
    return 0;
}

// Returns the first node with the HIT.
hi_node* find_hi_node(hi_node* list, const hip_hit& hit)
{
    for (hi_node* node = list; node != nullptr; node = node->next) {
        if (hit_equal(node->hit, hit))
            return node;
    }
    return nullptr;
}

// Unlinks and frees only the first match; 1 when one was removed, 0 when none matched or head is
// null.
int remove_hi_node(hi_node** head, const hip_hit& hit)
{
    for (hi_node** at = head; at != nullptr && *at != nullptr; at = &(*at)->next) {
        if (hit_equal((*at)->hit, hit)) {
            hi_node* found = *at;
            *at = found->next;
            free_hi_node(found);
            return 1;
        }
    }
    return 0;
}

void free_hi_node(hi_node* node)
{
    if (node == nullptr)
        return;
    freeKeys(node);
    addr_list_free_tail(&node->addrs);
    free(node);
}

// The first node counts as preferred, so the order of appends decides which own identity is used.
hi_node* get_preferred_hi(hi_node* list)
{
    return list;
}

// Output is cut to size - 1 by snprintf. A missing node gives "(null hi)" and an unnamed node
// "(null)"; the buffer is returned for use inside a print call.
char* hi_name_to_str(char* buffer, int size, const hi_node* hi)
{
    if (buffer == nullptr || size <= 0)
        return buffer;
    if (hi == nullptr)
        snprintf(buffer, size, "(null hi)");
    else if (hi->name_len <= 0)
        snprintf(buffer, size, "(null)");
    else
        snprintf(buffer, size, "%.*s", hi->name_len, hi->name);
    return buffer;
}

// Appends the part after the first '#' when there is one (e.g. "host#alias" shows "alias"), plus a
// space. Nothing is added when no terminator lies within size bytes.
void append_hi_name(const hi_node* hi, char* buffer, int size)
{
    char name[HI_NAME_MAX + 1];
    hi_name_to_str(name, sizeof name, hi);
    const char* shown = name;
    if (hi != nullptr && hi->name_len > 0) {
        if (const char* hash = strchr(name, '#'))
            shown = hash + 1;
    }
    size_t used = strnlen(buffer, size);
    if (static_cast<int>(used) < size)
        snprintf(buffer + used, size - used, "%.255s ", shown);
}

// DSA takes 1 + 20 + three numbers of size bytes, so size 128 gives 405. RSA takes header +
// exponent + modulus, so a 3-byte exponent with size 256 gives 260. The result is -1 when the
// algorithm's key is missing.
int hi_encoded_len(const hi_node* hi)
{
    if (hi == nullptr)
        return -1;
    if (hi->algorithm == HI_ALG_DSA && hi->dsa != nullptr)
        return 1 + kDsaQLen + 3 * hi->size;
    if (hi->algorithm == HI_ALG_RSA && hi->rsa != nullptr) {
        BnPtr e = keyNumber(hi->rsa, OSSL_PKEY_PARAM_RSA_E);
        if (!e)
            return -1;
        int e_len = BN_num_bytes(e.get());
        return exponentHeaderLen(e_len) + e_len + hi->size;
    }
    return -1;
}

int hi_encode(const hi_node* hi, uint8_t* buffer, int size)
{
    int length = hi_encoded_len(hi);
    if (length < 0 || buffer == nullptr || size < length)
        return -1;
    uint8_t* at = buffer;
    // DSA layout: the T byte, then Q, P, G and Y, each left-padded with zeros to its field width.
    if (hi->algorithm == HI_ALG_DSA) {
        BnPtr p = keyNumber(hi->dsa, OSSL_PKEY_PARAM_FFC_P), q = keyNumber(hi->dsa, OSSL_PKEY_PARAM_FFC_Q),
              g = keyNumber(hi->dsa, OSSL_PKEY_PARAM_FFC_G), y = keyNumber(hi->dsa, OSSL_PKEY_PARAM_PUB_KEY);
        if (!p || !q || !g || !y)
            return -1;
        *at++ = static_cast<uint8_t>((hi->size - 64) / 8);
        if (bn_to_fixed(q.get(), at, kDsaQLen) < 0 || bn_to_fixed(p.get(), at + kDsaQLen, hi->size) < 0 ||
            bn_to_fixed(g.get(), at + kDsaQLen + hi->size, hi->size) < 0 ||
            bn_to_fixed(y.get(), at + kDsaQLen + 2 * hi->size, hi->size) < 0)
            return -1;
        return length;
    }
    // Only RSA gets here, because hi_encoded_len already refused any other algorithm.
    BnPtr n = keyNumber(hi->rsa, OSSL_PKEY_PARAM_RSA_N), e = keyNumber(hi->rsa, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e)
        return -1;
    int e_len = BN_num_bytes(e.get());
    // Above 255 bytes the header is a zero, the high byte, then the low byte, as readRsaKey parses
    // it.
    if (e_len > 255) {
        *at++ = 0;
        *at++ = static_cast<uint8_t>(e_len >> 8);
    }
    *at++ = static_cast<uint8_t>(e_len);
    if (bn_to_fixed(e.get(), at, e_len) < 0 || bn_to_fixed(n.get(), at + e_len, hi->size) < 0)
        return -1;
    return length;
}

// A missing node, a missing key for its algorithm or any other algorithm is rejected with a
// warning. Otherwise the context id followed by the encoded key is hashed with SHA-1.
int hi_to_hit(const hi_node* hi, hip_hit* hit)
{
    if (hi == nullptr) {
        nk_clog(BasicLog::WARNING, "hi_to_hit(): NULL hi\n");
        return -1;
    }
    if (hi->algorithm == HI_ALG_DSA && hi->dsa == nullptr) {
        nk_clog(BasicLog::WARNING, "hi_to_hit(): NULL dsa\n");
        return -1;
    }
    if (hi->algorithm == HI_ALG_RSA && hi->rsa == nullptr) {
        nk_clog(BasicLog::WARNING, "hi_to_hit(): NULL rsa\n");
        return -1;
    }
    if (hi->algorithm != HI_ALG_DSA && hi->algorithm != HI_ALG_RSA) {
        nk_clog(BasicLog::WARNING, "hi_to_hit(): invalid algorithm (%d)\n", hi->algorithm);
        return -1;
    }
    int key_len = hi_encoded_len(hi);
    if (key_len < 0)
        return -1;
    std::vector<uint8_t> input(sizeof kHitContext + key_len);
    memcpy(input.data(), kHitContext, sizeof kHitContext);
    if (hi_encode(hi, input.data() + sizeof kHitContext, key_len) < 0)
        return -1;
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(input.data(), input.size(), digest);

    // The prefix 2001:10::/28, then the digest's middle 100 bits.
    hip_hit out {};
    // The first four bytes hold the prefix; khi_encode then fills bits 28 to 127 of out from the
    // 160-bit digest.
    out[0] = HIT_PREFIX_0;
    out[1] = HIT_PREFIX_1;
    out[2] = HIT_PREFIX_2;
    out[3] = HIT_PREFIX_3;
    khi_encode(digest, SHA_DIGEST_LENGTH * 8, out.data(), 28, kHitHashBits);
    *hit = out;
    return 0;
}

// A node that cannot be hashed gives 0, the same as a mismatch.
int validate_hit(const hip_hit& hit, const hi_node* hi)
{
    hip_hit computed;
    if (hi_to_hit(hi, &computed) < 0)
        return 0;
    return hit_equal(hit, computed) ? 1 : 0;
}

// The new key belongs to the caller; the builder is freed on every path.
EVP_PKEY* hi_rsa_public_key(const BIGNUM* n, const BIGNUM* e)
{
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    EVP_PKEY* key = nullptr;
    if (builder != nullptr && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e))
        key = keyFromParams("RSA", builder);
    OSSL_PARAM_BLD_free(builder);
    return key;
}

EVP_PKEY* hi_dsa_public_key(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* y)
{
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    EVP_PKEY* key = nullptr;
    if (builder != nullptr && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_P, p) &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_Q, q) &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_G, g) &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PUB_KEY, y))
        key = keyFromParams("DSA", builder);
    OSSL_PARAM_BLD_free(builder);
    return key;
}

namespace {

// A record holds one identity: a key read again replaces the one it had (the
// caller checks it against the HIT afterwards).
void setKey(hi_node* hi, EVP_PKEY* key, uint8_t algorithm)
{
    // Both slots are freed first, so reading a DSA key into a node that held RSA drops the RSA key
    // too.
    freeKeys(hi);
    if (algorithm == HI_ALG_DSA)
        hi->dsa = key;
    else
        hi->rsa = key;
}

// The key part of key_data_to_hi; bytes of key consumed, or -1.
int readDsaKey(const uint8_t* data, int key_len, hi_node* hi, int available)
{
    // available bounds the bytes really present, while key_len is the length the record declares;
    // both must cover the key.
    if (available < 1) {
        nk_clog(BasicLog::WARNING, "Length too short for T value %u\n", 0u);
        return -1;
    }
    unsigned t = data[0];
    // With T = 8, size is 64 + 64 = 128 bytes per number, and needed is 1 + 20 + 384 = 405.
    int size = 64 + 8 * static_cast<int>(t);
    if (size > HI_MAX_BITS / 8) {
        nk_clog(BasicLog::WARNING, "Maximum size for HI (%d bits) exceeded.\n", HI_MAX_BITS);
        return -1;
    }
    int needed = 1 + kDsaQLen + 3 * size;
    if (available < needed) {
        nk_clog(BasicLog::WARNING, "Length too short for T value %u\n", t);
        return -1;
    }
    if (key_len < needed) {
        nk_clog(BasicLog::WARNING, "HI length too short for T value %u\n", t);
        return -1;
    }
    // Only a warning: setKey below replaces the old key.
    if (hi->dsa != nullptr)
        nk_clog(BasicLog::WARNING, "Parsing HI and DSA already exists.\n");
    const uint8_t* at = data + 1;
    BnPtr q = numberOf(at, kDsaQLen), p = numberOf(at + kDsaQLen, size), g = numberOf(at + kDsaQLen + size, size),
          y = numberOf(at + kDsaQLen + 2 * size, size);
    EVP_PKEY* key = nullptr;
    // Every failure here is logged as a malloc error, also when OpenSSL refuses the numbers.
    if (!q || !p || !g || !y || (key = hi_dsa_public_key(p.get(), q.get(), g.get(), y.get())) == nullptr) {
        nk_clog(BasicLog::WARNING, "Malloc error for storing HI\n");
        return -1;
    }
    setKey(hi, key, HI_ALG_DSA);
    hi->size = size;
    hi->algorithm = HI_ALG_DSA;
    // The bytes the key used, possibly fewer than key_len; key_data_to_hi reads the domain name
    // right after them.
    return needed;
}

int readRsaKey(const uint8_t* data, int key_len, hi_node* hi, int available)
{
    // The length header is read only within the smaller of both lengths.
    int limit = key_len < available ? key_len : available;
    if (limit < 1) {
        nk_clog(BasicLog::WARNING, "RSA HI length too short: %u %u\n", static_cast<unsigned>(key_len), 0u);
        return -1;
    }
    unsigned e_len = data[0];
    int header = 1;
    // A zero first byte means a 16-bit length follows: 00 01 2C gives 300 with a 3-byte header.
    if (e_len == 0) {
        if (limit < 3) {
            nk_clog(BasicLog::WARNING, "RSA HI length too short: %u %u\n", static_cast<unsigned>(key_len), 0u);
            return -1;
        }
        e_len = (data[1] << 8) | data[2];
        header = 3;
    }
    if (e_len == 0 || e_len > HI_RSA_MAX_EXPONENT) {
        nk_clog(BasicLog::WARNING, "RSA HI has invalid exponent length of %u\n", e_len);
        return -1;
    }
    // The modulus gets whatever key_len leaves: key_len 260, header 1 and e_len 3 give 256 bytes,
    // which becomes hi->size.
    int modulus_len = key_len - header - static_cast<int>(e_len);
    if (modulus_len <= 0) {
        nk_clog(BasicLog::WARNING, "RSA HI length too short: %u %u\n", static_cast<unsigned>(key_len), e_len);
        return -1;
    }
    if (key_len > available) {
        nk_clog(BasicLog::WARNING, "Length too short for E length %u\n", e_len);
        return -1;
    }
    if (hi->rsa != nullptr)
        nk_clog(BasicLog::WARNING, "Parsing HI and RSA already exists.\n");
    BnPtr e = numberOf(data + header, e_len), n = numberOf(data + header + e_len, modulus_len);
    EVP_PKEY* key = nullptr;
    if (!e || !n || (key = hi_rsa_public_key(n.get(), e.get())) == nullptr) {
        nk_clog(BasicLog::WARNING, "Malloc error for storing HI\n");
        return -1;
    }
    setKey(hi, key, HI_ALG_RSA);
    hi->size = modulus_len;
    hi->algorithm = HI_ALG_RSA;
    // All of key_len counts as consumed, unlike the DSA path.
    return key_len;
}

} // namespace

// Fills *slot from a key record, creating the node when *slot is null. The result is the bytes
// consumed (key plus domain identifier), or -1.
int key_data_to_hi(const uint8_t* data, uint8_t algorithm, int key_len, int di_type, int di_len, hi_node** slot,
                   int available)
{
    if (data == nullptr || slot == nullptr || key_len < 0 || available < 0)
        return -1;
    if (algorithm != HI_ALG_DSA && algorithm != HI_ALG_RSA) {
        nk_clog(BasicLog::WARNING, "Invalid HI type in RDATA: %u\n", algorithm);
        return -1;
    }
    bool created = false;
    if (*slot == nullptr) {
        if ((*slot = new_hi_node()) == nullptr) {
            nk_clog(BasicLog::WARNING, "Malloc error for storing HI\n");
            return -1;
        }
        created = true;
    }
    hi_node* hi = *slot;
    // On failure only a node made here is freed and the slot reset; a node passed in stays with
    // the caller.
    auto fail = [&]() {
        if (created) {
            free_hi_node(hi);
            *slot = nullptr;
        }
        return -1;
    };
    int consumed =
        algorithm == HI_ALG_DSA ? readDsaKey(data, key_len, hi, available) : readRsaKey(data, key_len, hi, available);
    if (consumed < 0)
        return fail();

    if (di_type == DI_FQDN || di_type == DI_NAI) {
        // The domain identifier follows the key and must lie inside too.
        if (di_len < 0 || di_len > available - consumed) {
            nk_clog(BasicLog::WARNING, "Length too short for DI length %d\n", di_len);
            return fail();
        }
        // Names longer than HI_NAME_MAX are cut, but consumed still moves past all di_len bytes,
        // keeping the caller's position in step with the record.
        int copied = di_len > HI_NAME_MAX ? HI_NAME_MAX : di_len;
        memcpy(hi->name, data + consumed, copied);
        hi->name[copied] = '\0';
        hi->name_len = copied;
        consumed += di_len;
    } else if (di_type == DI_NONE) {
        // A NONE identifier with a length only warns; those bytes are not counted in the result.
        if (di_len != 0)
            nk_clog(BasicLog::WARNING, "warning: DI type of NONE with a non-zero length (type %d, length %d)\n",
                    di_type, di_len);
    } else {
        nk_clog(BasicLog::WARNING, "Unknown DI type (%d) in HI", di_type);
        return fail();
    }
    hi->keepalive_mode = 'u';
    return consumed;
}

// 0 when the parameter cannot be built. With RSA, size 256 and a 3-byte exponent give 256 + 3 + 13
// = 272; a 10-byte name makes 282, rounded up to 288.
int host_id_tlv_len(const hi_node* hi, int use_name)
{
    if (hi == nullptr)
        return 0;
    int length;
    if (hi->algorithm == HI_ALG_DSA) {
        if (hi->dsa == nullptr) {
            nk_clog(BasicLog::WARNING, "No DSA context when building length!\n");
            return 0;
        }
        // Size 128 gives 3 * 128 + 33 = 417, rounded up to 424.
        length = 3 * hi->size + 33;
    } else if (hi->algorithm == HI_ALG_RSA) {
        if (hi->rsa == nullptr) {
            nk_clog(BasicLog::WARNING, "No RSA context when building length!\n");
            return 0;
        }
        BnPtr e = keyNumber(hi->rsa, OSSL_PKEY_PARAM_RSA_E);
        if (!e)
            return 0;
        int e_len = BN_num_bytes(e.get());
        // Two more bytes for the three-byte exponent header used above 255.
        length = hi->size + e_len + 13 + (e_len > 255 ? 2 : 0);
    } else {
        return 0;
    }
    if (use_name && hi->name_len > 0)
        length += hi->name_len;
    return (length + 7) & ~7;
}

// ---- LSIs

hip_lsi lsi_from_hit(const hip_hit& hit)
{
    // The bytes are written in memory order: the configured prefix byte first, then the HIT's last
    // three bytes, which leaves them in network order.
    hip_lsi lsi;
    auto* bytes = reinterpret_cast<uint8_t*>(&lsi.s_addr);
    bytes[0] = hip_lsi_prefix_byte(&HCNF);
    bytes[1] = hit[13];
    bytes[2] = hit[14];
    bytes[3] = hit[15];
    return lsi;
}

bool lsi_in_prefix(const uint8_t first_byte)
{
    return first_byte == hip_lsi_prefix_value(&HCNF);
}

// An LSI already in the configured prefix is kept; any other value, 0 included, is replaced by one
// derived from the HIT.
hip_lsi peer_lsi(hip_lsi lsi, const hip_hit& hit)
{
    if (lsi_in_prefix(reinterpret_cast<const uint8_t*>(&lsi.s_addr)[0]))
        return lsi;
    return lsi_from_hit(hit);
}

// -1 only for a null or non-IP address. The result is also 0 when the engine stops before an own
// identity appears, and addr is then left unchanged.
int wait_for_lsi(sockaddr* addr)
{
    if (addr == nullptr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6))
        return -1;
    nk_clog(BasicLog::INFO, "Waiting for LSI...\n");
    while (my_hi_head == nullptr) {
        if (!hipd_is_running())
            return 0;
        Clock::sleepMicros(kLsiPollMicros);
    }
    const hi_node* own = get_preferred_hi(my_hi_head);
    if (addr->sa_family == AF_INET)
        lsi_to_sockaddr(addr, own->lsi.s_addr != 0 ? own->lsi : lsi_from_hit(own->hit));
    else
        hit_to_sockaddr(addr, own->hit);
    return 0;
}

bool is_non_locator_address(const sockaddr* addr)
{
    if (addr == nullptr)
        return false;
    if (addr->sa_family == AF_INET) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
        return lsi_in_prefix(bytes[0]) || bytes[0] == 127;
    }
    if (addr->sa_family != AF_INET6)
        return false;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    // The second test matches fe80::/9: first byte 0xFE with the top bit of the second byte set.
    return hit_has_prefix(a.s6_addr) || (a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0x80) != 0) || a.s6_addr[0] == 0xFF ||
           IN6_IS_ADDR_LOOPBACK(&a);
}

int hit_to_str(const hip_hit& hit, char* buffer)
{
    if (buffer == nullptr)
        return -1;
    // buffer must hold INET6_ADDRSTRLEN bytes.
    return inet_ntop(AF_INET6, hit.data(), buffer, INET6_ADDRSTRLEN) == nullptr ? -1 : 0;
}

void hit_to_sockaddr(sockaddr* addr, const hip_hit& hit)
{
    // addr needs room for a sockaddr_in6; zeroing the whole struct leaves the port, flow info and
    // scope at 0.
    auto* v6 = reinterpret_cast<sockaddr_in6*>(addr);
    memset(v6, 0, sizeof *v6);
    v6->sin6_family = AF_INET6;
    memcpy(&v6->sin6_addr, hit.data(), HIT_SIZE);
}

void lsi_to_sockaddr(sockaddr* addr, hip_lsi lsi)
{
    // addr needs room for a sockaddr_in; the port stays 0.
    auto* v4 = reinterpret_cast<sockaddr_in*>(addr);
    memset(v4, 0, sizeof *v4);
    v4->sin_family = AF_INET;
    v4->sin_addr = lsi;
}

int bn_to_fixed(const BIGNUM* number, uint8_t* buffer, int size)
{
    if (number == nullptr || buffer == nullptr || size < 0)
        return -1;
    // Writes the number big-endian, left-padded with zeros to exactly size bytes. BN_bn2binpad
    // returns -1 when the number does not fit, so an oversized number fails rather than being cut.
    return BN_bn2binpad(number, buffer, size) == size ? 0 : -1;
}
