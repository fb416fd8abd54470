/*
 * Checks host identities: deriving a HIT from a key as an ORCHID, the RSA and DSA key encodings
 * and parsing them back with an optional domain identifier, refusing malformed key data, building
 * the own LSI, classifying non-locator addresses, and the peer identity list. The local helpers
 * build OpenSSL BIGNUMs and compute the expected ORCHID independently of the engine, so hi_to_hit
 * is compared against a second derivation rather than against itself. Parsed nodes returned by
 * key_data_to_hi are released with free_hi_node; fixture setup resets HCNF so that the LSI prefix
 * and similar settings start at their defaults.
 */
#include "hip/hip_hi.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "HipTestKeys.h"
#include "hip/hip_conf.h"
#include "hip/hip_packet.h"
#include "support/NkLogRecorder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hiptest::HiPtr;

// Lets unique_ptr release BIGNUMs through BN_free.
struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads a named key parameter; if the key lacks it, n stays null and an empty Bn is returned.
Bn keyNumber(EVP_PKEY* key, const char* name)
{
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key, name, &n);
    return Bn(n);
}

// Writes n big-endian, left-padded with zeros to size bytes; for example the exponent 65537 with
// size 3 gives 01 00 01.
Bytes bytesOf(const BIGNUM* n, int size)
{
    Bytes out(size);
    BN_bn2binpad(n, out.data(), size);
    return out;
}

// BN_hex2bn allocates the number because n starts null; Bn takes ownership of it.
Bn number(const char* hex)
{
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, hex);
    return Bn(n);
}

// An ORCHID by the book: context id and RFC 3110 key encoding, SHA-1 (through
// EVP), the digest as a number shifted right by 30 and cut to 100 bits, under
// the prefix 2001:10::/28.
hip_hit orchidOf(EVP_PKEY* rsa)
{
    // The 16-byte context id that goes in front of the encoded key before hashing.
    static const uint8_t context[16] = {0xF0, 0xEF, 0xF0, 0x2F, 0xBF, 0xF4, 0x3D, 0x0F,
                                        0xE7, 0x93, 0x0C, 0x3C, 0x6E, 0x61, 0x74, 0xEA};
    // The input follows RFC 3110: one exponent-length byte, the exponent, then the modulus padded
    // to the key size. Only the short length form is built, so this helper fits exponents under
    // 256 bytes.
    Bn n = keyNumber(rsa, OSSL_PKEY_PARAM_RSA_N), e = keyNumber(rsa, OSSL_PKEY_PARAM_RSA_E);
    Bytes input(context, context + 16);
    Bytes exponent = bytesOf(e.get(), BN_num_bytes(e.get()));
    input.push_back(static_cast<uint8_t>(exponent.size()));
    input.insert(input.end(), exponent.begin(), exponent.end());
    Bytes modulus = bytesOf(n.get(), EVP_PKEY_get_size(rsa));
    input.insert(input.end(), modulus.begin(), modulus.end());

    uint8_t digest[20];
    unsigned digest_len = 0;
    EVP_Digest(input.data(), input.size(), digest, &digest_len, EVP_sha1(), nullptr);
    Bn value(BN_bin2bn(digest, 20, nullptr));
    // Shifting right by 30 and masking to 100 bits keeps bits 30 to 129 of the 160-bit digest.
    BN_rshift(value.get(), value.get(), 30);
    BN_mask_bits(value.get(), 100);
    // The seven hex digits of 2001001 are 28 bits; shifted left by 100 they fill the top of a
    // 128-bit value above the 100 hash bits.
    Bn prefix = number("2001001");
    BN_lshift(prefix.get(), prefix.get(), 100);
    BN_add(value.get(), value.get(), prefix.get());
    hip_hit hit;
    // The sum is written big-endian into exactly 16 bytes.
    BN_bn2binpad(value.get(), hit.data(), 16);
    return hit;
}

// A DSA public key of arbitrary numbers with a prime of size bytes: the
// encodings need only the numbers.
HiPtr dsaIdentity(int size)
{
    HiPtr hi(new_hi_node());
    // One leading C, size*2-2 ones and a final 7 give exactly size bytes with the top bit set; for
    // size 128 the prime starts with 0xC1 and ends with 0x17.
    std::string p_hex = "C" + std::string(size * 2 - 2, '1') + "7";
    // Q is 40 hex digits, 20 bytes, the Q width in the encoding; G and Y are short, so the encoder
    // must left-pad them.
    Bn p = number(p_hex.c_str()), q = number("E3F1C5A4B2D0978645312E0F1D2C3B4A59687F01"), g = number("1234567"),
       y = number("89ABCDEF");
    hi->dsa = hi_dsa_public_key(p.get(), q.get(), g.get(), y.get());
    hi->algorithm = HI_ALG_DSA;
    // The size in bytes, from which the encoder derives T and the width of P, G and Y.
    hi->size = size;
    return hi;
}

class HipHi : public ::testing::Test {
protected:
    void SetUp() override { hip_conf_defaults(&HCNF); }
    testsupport::NkLogRecorder log;
};

TEST_F(HipHi, HitIsTheOrchidOfTheKey)
{
    HiPtr hi = hiptest::rsaIdentity();
    EVP_PKEY* key = hi->rsa;
    hip_hit hit {};
    ASSERT_EQ(hi_to_hit(hi.get(), &hit), 0);
    EXPECT_EQ(hit, orchidOf(key));
    EXPECT_EQ(hit[0], 0x20);
    EXPECT_EQ(hit[1], 0x01);
    EXPECT_EQ(hit[2], 0x00);
    EXPECT_EQ(hit[3] & 0xF0, 0x10);
    EXPECT_EQ(validate_hit(hit, hi.get()), 1);
    // Flipping one bit of the HIT is enough to make validation fail.
    hit[15] ^= 1;
    EXPECT_EQ(validate_hit(hit, hi.get()), 0);
}

TEST_F(HipHi, RsaEncodingFollowsRfc3110)
{
    HiPtr hi = hiptest::rsaIdentity();
    Bytes encoded(hi_encoded_len(hi.get()));
    // One length byte, the three bytes of exponent 65537, and the 128-byte modulus.
    ASSERT_EQ(encoded.size(), 1u + 3 + 128);
    ASSERT_EQ(hi_encode(hi.get(), encoded.data(), encoded.size()), static_cast<int>(encoded.size()));
    EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 4), (Bytes {0x03, 0x01, 0x00, 0x01}));
    Bn n = keyNumber(hi->rsa, OSSL_PKEY_PARAM_RSA_N);
    EXPECT_EQ(Bytes(encoded.begin() + 4, encoded.end()), bytesOf(n.get(), 128));
    // A buffer one byte short is refused with -1.
    EXPECT_EQ(hi_encode(hi.get(), encoded.data(), encoded.size() - 1), -1) << "no room";
}

TEST_F(HipHi, LongExponentGetsTheThreeByteLength)
{
    // A one, 598 zeros and a one make 600 hex digits, 300 bytes, which is too long for the
    // one-byte length form.
    std::string e_hex = "1" + std::string(598, '0') + "1"; // 300 bytes, odd
    std::string n_hex = "D" + std::string(1022, 'A') + "B"; // 512 bytes
    Bn n = number(n_hex.c_str()), e = number(e_hex.c_str());
    HiPtr hi(new_hi_node());
    hi->rsa = hi_rsa_public_key(n.get(), e.get());
    ASSERT_NE(hi->rsa, nullptr);
    hi->algorithm = HI_ALG_RSA;
    hi->size = 512;
    Bytes encoded(hi_encoded_len(hi.get()));
    ASSERT_EQ(encoded.size(), 3u + 300 + 512);
    ASSERT_GT(hi_encode(hi.get(), encoded.data(), encoded.size()), 0);
    // The long form: a zero byte, then 0x012C = 300 as a two-byte length, then the exponent, whose
    // first byte is 0x10.
    EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 4), (Bytes {0x00, 0x01, 0x2C, 0x10}));
    // key 512 + exponent 300 + 13, plus 2 for the long form, padded.
    EXPECT_EQ(host_id_tlv_len(hi.get(), 0), 832);

    // And it reads back.
    hi_node* parsed = nullptr;
    // key_data_to_hi returns the number of bytes it consumed, here the whole encoding.
    EXPECT_EQ(key_data_to_hi(encoded.data(), HI_ALG_RSA, encoded.size(), DI_NONE, 0, &parsed, encoded.size()),
              static_cast<int>(encoded.size()));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->size, 512);
    EXPECT_EQ(EVP_PKEY_eq(parsed->rsa, hi->rsa), 1);
    free_hi_node(parsed);
}

TEST_F(HipHi, DsaEncodingAndHashInput)
{
    HiPtr hi = dsaIdentity(128); // T = 8
    Bytes encoded(hi_encoded_len(hi.get()));
    // T byte, 20-byte Q, then P, G and Y at 128 bytes each: 1 + 20 + 384 = 405.
    ASSERT_EQ(encoded.size(), 1u + 20 + 3 * 128);
    ASSERT_EQ(hi_encode(hi.get(), encoded.data(), encoded.size()), 405);
    EXPECT_EQ(encoded[0], 8);
    EXPECT_EQ(Bytes(encoded.begin() + 1, encoded.begin() + 3), (Bytes {0xE3, 0xF1}));
    // P starts at offset 21, after T and Q; its first byte is 0xC1 from the hex built above.
    EXPECT_EQ(encoded[21], 0xC1) << "P follows Q";
    // G occupies bytes 149 to 276, and its last byte 0x67 comes from the short G number 0x1234567.
    EXPECT_EQ(encoded[21 + 128 + 127], 0x67) << "G left-padded to the prime size";
    // The 16-byte context id plus the 405-byte key gives the 421-byte hash input.
    EXPECT_EQ(16 + encoded.size(), 421u) << "hash input with the context id";
    EXPECT_EQ(host_id_tlv_len(hi.get(), 0), 424); // 3 * 128 + 33, padded

    hip_hit hit;
    ASSERT_EQ(hi_to_hit(hi.get(), &hit), 0);
    hi_node* parsed = nullptr;
    ASSERT_EQ(key_data_to_hi(encoded.data(), HI_ALG_DSA, encoded.size(), DI_NONE, 0, &parsed, encoded.size()), 405);
    // A key parsed back from the encoding validates against the HIT of the original.
    EXPECT_EQ(validate_hit(hit, parsed), 1);
    free_hi_node(parsed);
}

TEST_F(HipHi, ReadsTheNameAfterTheKey)
{
    HiPtr hi = hiptest::rsaIdentity();
    Bytes data(hi_encoded_len(hi.get()));
    hi_encode(hi.get(), data.data(), data.size());
    // key_len covers only the key; the name is appended after it.
    int key_len = data.size();
    const std::string name = "BHI@32473#device-7";
    data.insert(data.end(), name.begin(), name.end());

    hi_node* parsed = nullptr;
    // The DI length and the available length both reach past the key to include the name, so the
    // whole buffer is consumed.
    ASSERT_EQ(key_data_to_hi(data.data(), HI_ALG_RSA, key_len, DI_FQDN, name.size(), &parsed, data.size()),
              static_cast<int>(data.size()));
    EXPECT_EQ(std::string(parsed->name, parsed->name_len), name);
    EXPECT_EQ(parsed->keepalive_mode, 'u');
    EXPECT_EQ(validate_hit(hi->hit, parsed), 1);

    // append_hi_name adds the part of the name after '#', followed by a space, to the text already
    // in the buffer.
    char text[64] = "x ";
    append_hi_name(parsed, text, sizeof text);
    EXPECT_STREQ(text, "x device-7 ");
    free_hi_node(parsed);
}

TEST_F(HipHi, RefusesBadKeyData)
{
    HiPtr hi = hiptest::rsaIdentity();
    Bytes rsa(hi_encoded_len(hi.get()));
    hi_encode(hi.get(), rsa.data(), rsa.size());
    int n = rsa.size();
    // The filler DSA key has T = 8; the copy with T = 25 exceeds the size limit. big_e uses the
    // long form with length 0x0201 = 513.
    Bytes dsa(1 + 20 + 3 * 128, 0x11);
    dsa[0] = 8;
    Bytes dsa_t25 = dsa;
    dsa_t25[0] = 25;
    Bytes big_e = {0x00, 0x02, 0x01, 0x55};
    big_e.resize(600, 0x33);

    struct Case {
        const char* name;
        const Bytes* data;
        uint8_t algorithm;
        int key_len;
        int di_type;
        int di_len;
        int available;
        const char* logged;
    };
    // Each case shortens key_len or the available bytes by one against what its data needs, or
    // gives a bad algorithm, DI type or DI length, and names the warning expected.
    const Case cases[] = {
        {"dsa t25", &dsa_t25, HI_ALG_DSA, 421, 0, 0, 421, "WARNING Maximum size for HI (2048 bits) exceeded."},
        {"dsa short", &dsa, HI_ALG_DSA, 405, 0, 0, 404, "WARNING Length too short for T value 8"},
        {"dsa hi short", &dsa, HI_ALG_DSA, 404, 0, 0, 405, "WARNING HI length too short for T value 8"},
        {"rsa past end", &rsa, HI_ALG_RSA, n, 0, 0, n - 1, "WARNING Length too short for E length 3"},
        {"rsa no modulus", &rsa, HI_ALG_RSA, 4, 0, 0, n, "WARNING RSA HI length too short: 4 3"},
        {"rsa exponent", &big_e, HI_ALG_RSA, 600, 0, 0, 600, "WARNING RSA HI has invalid exponent length of 513"},
        {"algorithm", &rsa, 8, n, 0, 0, n, "WARNING Invalid HI type in RDATA: 8"},
        {"di type", &rsa, HI_ALG_RSA, n, 3, 0, n, "WARNING Unknown DI type (3) in HI"},
        {"di past end", &rsa, HI_ALG_RSA, n, DI_FQDN, 1, n, "WARNING Length too short for DI length 1"},
    };
    for (const Case& c : cases) {
        log.clear();
        hi_node* parsed = nullptr;
        // Every refusal returns -1 and leaves the output pointer null.
        EXPECT_EQ(key_data_to_hi(c.data->data(), c.algorithm, c.key_len, c.di_type, c.di_len, &parsed, c.available), -1)
            << c.name;
        EXPECT_EQ(parsed, nullptr) << c.name;
        EXPECT_TRUE(log.has(c.logged)) << c.name;
    }

    // A record that already holds a key gets the one read, with a warning.
    HiPtr holder_owner = dsaIdentity(128);
    hi_node* holder = holder_owner.get();
    EXPECT_EQ(key_data_to_hi(rsa.data(), HI_ALG_RSA, n, DI_NONE, 0, &holder, n), n);
    EXPECT_EQ(holder->dsa, nullptr);
    EXPECT_EQ(validate_hit(hi->hit, holder), 1);
    // A node that already holds an RSA key is overwritten too, with a warning.
    holder = hi.get();
    EXPECT_EQ(key_data_to_hi(rsa.data(), HI_ALG_RSA, n, DI_NONE, 0, &holder, n), n);
    EXPECT_TRUE(log.has("WARNING Parsing HI and RSA already exists."));
    EXPECT_EQ(validate_hit(hi->hit, holder), 1);
    // DI type 0 with a length only warns.
    hi_node* parsed = nullptr;
    // A DI of type NONE with a non-zero length is accepted after a warning, and the whole key is
    // still consumed.
    EXPECT_EQ(key_data_to_hi(rsa.data(), HI_ALG_RSA, n, DI_NONE, 4, &parsed, n), n);
    EXPECT_TRUE(log.has("WARNING warning: DI type of NONE with a non-zero length (type 0, length 4)"));
    free_hi_node(parsed);
}

TEST_F(HipHi, OwnLsiFromPrefixAndHit)
{
    HiPtr own(new_hi_node());
    // With no LSI set, the own LSI is the default prefix byte 1 followed by the last three HIT
    // bytes: 1.171.205.239.
    own->hit = {0x20, 0x01, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xab, 0xcd, 0xef};
    my_hi_head = own.get();
    sockaddr_storage addr {};
    addr.ss_family = AF_INET;
    ASSERT_EQ(wait_for_lsi(reinterpret_cast<sockaddr*>(&addr)), 0);
    char text[INET6_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text),
                 "1.171.205.239");

    // Once the node holds an LSI, that LSI is returned unchanged.
    inet_pton(AF_INET, "1.2.3.4", &own->lsi);
    ASSERT_EQ(wait_for_lsi(reinterpret_cast<sockaddr*>(&addr)), 0);
    EXPECT_STREQ(inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text), "1.2.3.4");

    // For IPv6 the answer is the HIT itself.
    addr.ss_family = AF_INET6;
    ASSERT_EQ(wait_for_lsi(reinterpret_cast<sockaddr*>(&addr)), 0);
    EXPECT_STREQ(inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text),
                 "2001:10:102:304:506:708:9ab:cdef");
    addr.ss_family = AF_UNIX;
    // Families other than INET and INET6 are refused with -1.
    EXPECT_EQ(wait_for_lsi(reinterpret_cast<sockaddr*>(&addr)), -1);
    // my_hi_head is global, so it is cleared before own, which owns the node, goes out of scope.
    my_hi_head = nullptr;
}

TEST_F(HipHi, WaitForLsiEndsWhenTheDaemonStops)
{
    ASSERT_EQ(my_hi_head, nullptr);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    // With no own identity set, the call returns 0 at once and leaves the address zero.
    EXPECT_EQ(wait_for_lsi(reinterpret_cast<sockaddr*>(&addr)), 0) << "not running: no wait";
    EXPECT_EQ(addr.sin_addr.s_addr, 0u);
}

TEST_F(HipHi, NonLocatorAddresses)
{
    struct Case {
        const char* text;
        bool non_locator;
    };
    const Case cases[] = {
        {"1.2.3.4", true},    {"127.0.0.1", true},   {"10.0.0.1", false}, {"2001:10::1", true},
        {"2001:1f::1", true}, {"2001:20::1", false}, {"fe80::1", true},   {"fec0::1", true},
        {"fe00::1", false},   {"ff02::1", true},     {"::1", true},       {"2001:db8::1", false},
    };
    for (const Case& c : cases) {
        sockaddr_storage addr {};
        // The family is chosen by whether the text holds a colon, and the bytes are parsed into
        // the matching address field.
        bool v6 = strchr(c.text, ':') != nullptr;
        addr.ss_family = v6 ? AF_INET6 : AF_INET;
        void* bytes = v6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr)
                         : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&addr)->sin_addr);
        ASSERT_EQ(inet_pton(addr.ss_family, c.text, bytes), 1) << c.text;
        EXPECT_EQ(is_non_locator_address(reinterpret_cast<sockaddr*>(&addr)), c.non_locator) << c.text;
    }
}

TEST_F(HipHi, IdentityLists)
{
    hip_hit a {0x20, 0x01, 0x00, 0x10, 0xa};
    hip_hit b {0x20, 0x01, 0x00, 0x10, 0xb};
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(10500);
    inet_pton(AF_INET, "192.0.2.1", &addr.sin_addr);
    // A peer can be added with an address, which is stored, or with none.
    ASSERT_EQ(add_peer_hi(a, reinterpret_cast<sockaddr*>(&addr)), 0);
    ASSERT_EQ(add_peer_hi(b, nullptr), 0);
    ASSERT_NE(find_hi_node(peer_hi_head, a), nullptr);
    EXPECT_EQ(memcmp(&find_hi_node(peer_hi_head, a)->addrs.addr, &addr, sizeof addr), 0);
    // Removing returns 1 when a node was found and 0 when it was not, so a second removal of a
    // gives 0.
    EXPECT_EQ(remove_hi_node(&peer_hi_head, a), 1);
    EXPECT_EQ(remove_hi_node(&peer_hi_head, a), 0);
    EXPECT_EQ(find_hi_node(peer_hi_head, a), nullptr);
    // After a is removed, b is the head of the list.
    EXPECT_EQ(peer_hi_head->hit, b);
    EXPECT_EQ(remove_hi_node(&peer_hi_head, b), 1);
    EXPECT_EQ(peer_hi_head, nullptr);

    char name[32];
    // A null node and a node with no name give different placeholder strings.
    EXPECT_STREQ(hi_name_to_str(name, sizeof name, nullptr), "(null hi)");
    HiPtr unnamed(new_hi_node());
    EXPECT_STREQ(hi_name_to_str(name, sizeof name, unnamed.get()), "(null)");
}

} // namespace
