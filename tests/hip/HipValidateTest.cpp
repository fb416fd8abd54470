// Checks of incoming HIP packets: outer and HIP headers, RSA and DSA
// signatures, HMACs, ENCRYPTED parameters and the DIFFIE_HELLMAN reader, each
// with the warnings an operator sees.

#include "hip/hip_validate.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/LogRateLimiter.h"
#include "support/FakeClock.h"
#include "support/NkLogRecorder.h"
#include "support/TestDsaKey.h"

namespace {

using Bytes = std::vector<uint8_t>;

// IPv4 + UDP + marker + a HIP header of hip_len bytes (a multiple of 8).
Bytes datagram(uint8_t type, int hip_len = 40)
{
    // The 4-byte marker between the UDP header and the HIP header is left zero, so the HIP header
    // starts at offset 32.
    Bytes d(20 + 8 + 4 + hip_len, 0);
    // Version 4 with IHL 5, a 20-byte IPv4 header with no options.
    d[0] = 0x45;
    d[9] = IPPROTO_UDP;
    const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::memcpy(&d[12], src, 4);
    std::memcpy(&d[16], dst, 4);
    d[20] = 0x29, d[21] = 0x04; // source port 10500
    // Destination port 10501.
    d[22] = 0x29, d[23] = 0x05;
    uint8_t* hip = &d[32];
    hip[0] = HIP_NXT_HDR_NONE;
    // The header's length field is derived from the byte length, so 40 bytes describe just the
    // fixed header.
    hip[1] = hip_hdr_len_for(hip_len);
    hip[2] = type;
    // Together with the fixed fields above, this leaves the checksum and controls zero, so an
    // unmodified datagram passes check_hip_header.
    hip[3] = HIP_VERSION_RES;
    return d;
}

// One mutation of an otherwise valid I1: the byte at offset in the HIP header is set to value, and
// the case expects that return code and at most one warning line.
struct HeaderCase {
    const char* name;
    int offset; // into the HIP header
    uint8_t value;
    // 0 when the packet is accepted, otherwise the HIP_CHECK code returned.
    int result;
    const char* warning; // none when empty
};

TEST(HipValidate, HeaderChecksRefuseOrWarnAsTheOperatorExpects)
{
    // Offsets follow the header layout: 0 next header, 1 length field, 2 type, 3 version and
    // reserved nibbles, 5 the low checksum byte, 7 the low control byte. A length of 5 describes
    // 48 bytes where only 40 follow; a length of 3 describes 32, less than the fixed header. Under
    // UDP the checksum must be zero. Reserved bits and unknown control bits only warn, while bad
    // types and versions refuse.
    const HeaderCase cases[] = {
        {"valid", 2, HIP_I1, 0, ""},
        {"type 20", 2, 20, HIP_CHECK_SYNTAX, "WARNING Packet error: type 20"},
        {"type 0", 2, 0, HIP_CHECK_SYNTAX, "WARNING Packet error: type 0"},
        {"version 2", 3, 0x21, HIP_CHECK_SYNTAX, "WARNING Packet error: version 2 res 1"},
        {"reserved 0", 3, 0x10, 0, "WARNING Packet warning: version 1 res 0, unknown reserved bits set in HIP header!"},
        {"probe", 7, 0x02, 0, ""},
        {"control 4", 7, 0x04, 0, "WARNING Ignoring control bits 0x4 in the HIP header."},
        {"checksum", 5, 0x01, HIP_CHECK_CHECKSUM,
         "WARNING HIP header encapsulated in UDP contains a non-zero checksum 0x1"},
        {"hdr_len past datagram", 1, 5, HIP_CHECK_SYNTAX, "WARNING Packet error: hdr_len 5"},
        {"hdr_len too small", 1, 3, HIP_CHECK_SYNTAX, "WARNING Packet error: hdr_len 3"},
        {"next header", 0, 6, 0, "WARNING Packet warning: nxt_hdr 6, trailing data will be ignored!"},
    };
    uint8_t sender = 0;
    for (const HeaderCase& c : cases) {
        Bytes d = datagram(HIP_I1);
        d[32 + c.offset] = c.value;
        d[15] = ++sender; // its own source: no case counts as another's repeat
        // A fresh recorder per case keeps each case's log lines apart.
        testsupport::NkLogRecorder log;
        int offset = -1;
        EXPECT_EQ(c.result, check_hip_header(d.data(), static_cast<int>(d.size()), nullptr, AF_INET, &offset))
            << c.name;
        std::vector<std::string> expected;
        if (*c.warning)
            expected.push_back(c.warning);
        EXPECT_EQ(expected, log.lines()) << c.name;
        if (c.result == 0) {
            // The HIP header offset is only checked on success, where it must be 20 + 8 + 4.
            EXPECT_EQ(32, offset);
        }
    }
}

// Anyone can send a bad header: a flood gives one line per fault and source,
// and the next line, once the interval is over, tells how many there were.
TEST(HipValidate, FloodOfBadHeadersIsCountedPerFaultAndSource)
{
    testsupport::FakeClock clock;
    testsupport::NkLogRecorder log;
    Bytes badType = datagram(HIP_I1);
    badType[32 + 2] = 0;
    // Byte 15 is the last byte of the IPv4 source address, which sets the sender.
    badType[15] = 0x71;
    // badVersion shares badType's source but has another fault; otherSender shares badType's fault
    // but has another source.
    Bytes badVersion = badType;
    badVersion[32 + 2] = HIP_I1;
    badVersion[32 + 3] = 0x21;
    Bytes otherSender = badType;
    otherSender[15] = 0x72;
    int offset = -1;
    for (int i = 0; i < 100; i++) {
        for (const Bytes* d : {&badType, &badVersion, &otherSender})
            EXPECT_EQ(HIP_CHECK_SYNTAX, check_hip_header(d->data(), int(d->size()), nullptr, AF_INET, &offset));
    }
    // Of the 300 bad packets only the first of each fault and source pair is logged, giving three
    // lines.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string> {"WARNING Packet error: type 0", "WARNING Packet error: version 2 res 1",
                                         "WARNING Packet error: type 0"}));
    log.clear();
    // Once the fake clock passes the limiter's interval, the next line for that pair carries the
    // count of the suppressed repeats.
    clock.advance(LogRateLimiter::kIntervalMicros);
    check_hip_header(badType.data(), int(badType.size()), nullptr, AF_INET, &offset);
    EXPECT_EQ(log.lines(), (std::vector<std::string> {"WARNING Packet error: type 0 (100 times in the last 5 s)"}));
}

TEST(HipValidate, HeaderLengthCountsOnlyTheBytesAfterTheIpAndUdpHeaders)
{
    // 48 bytes described, 40 present: the whole datagram would be long enough.
    Bytes d = datagram(HIP_I1, 40);
    // The header now describes 48 bytes after offset 32.
    d[33] = hip_hdr_len_for(48);
    // The datagram grows to 76 bytes, enough for 48 in total, but only 44 bytes follow the HIP
    // offset, so the check must measure from there.
    d.resize(d.size() + 4); // trailing bytes short of the described packet
    int offset;
    EXPECT_EQ(HIP_CHECK_SYNTAX, check_hip_header(d.data(), static_cast<int>(d.size()), nullptr, AF_INET, &offset));
    // The same bytes under a family the check does not handle give a different code.
    EXPECT_EQ(HIP_CHECK_BAD_FAMILY, check_hip_header(d.data(), static_cast<int>(d.size()), nullptr, AF_UNIX, &offset));
}

TEST(HipValidate, OuterHeadersGiveAddressesAndPortsOrRefuse)
{
    Bytes d = datagram(HIP_I1, 40);
    sockaddr_storage src, dst;
    // Addresses and ports are taken from the IPv4 and UDP headers; the address stays in network
    // order.
    ASSERT_EQ(0, parse_outer_headers(d.data(), static_cast<int>(d.size()), AF_INET, true, &src, &dst));
    auto* s4 = reinterpret_cast<sockaddr_in*>(&src);
    EXPECT_EQ(htonl(0x0a000001), s4->sin_addr.s_addr);
    EXPECT_EQ(10500, ntohs(s4->sin_port));
    EXPECT_EQ(10501, ntohs(reinterpret_cast<sockaddr_in*>(&dst)->sin_port));

    testsupport::NkLogRecorder log;
    // 59 bytes are under 20 + 40, and 67 under 20 + 8 + 40, and each length gets its own message.
    EXPECT_EQ(HIP_CHECK_SYNTAX, parse_outer_headers(d.data(), 59, AF_INET, true, &src, &dst));
    EXPECT_EQ(HIP_CHECK_SYNTAX, parse_outer_headers(d.data(), 67, AF_INET, true, &src, &dst));
    d[9] = IPPROTO_TCP;
    EXPECT_EQ(HIP_CHECK_NOT_UDP, parse_outer_headers(d.data(), static_cast<int>(d.size()), AF_INET, true, &src, &dst));
    Bytes big(100, 0);
    // AF_UNIX is refused before the buffer's contents matter.
    EXPECT_EQ(HIP_CHECK_UNSUPPORTED_FAMILY, parse_outer_headers(big.data(), 100, AF_UNIX, true, &src, &dst));
    EXPECT_EQ((std::vector<std::string> {
                  "WARNING Packet error: len of packet (59) can't hold IP + HIPheader",
                  "WARNING Packet error: len of packet (67) can't hold IP + UDP + HIP headers",
                  "WARNING Packet error: IP protocol not UDP",
                  "WARNING Unsupported address family",
              }),
              log.lines());
}

// The parameters as laid out in a packet after a 40-byte header.
Bytes packetWith(const std::vector<std::pair<uint16_t, Bytes>>& params)
{
    // The HIP header bytes are zero; only the parameters after them are laid out.
    Bytes p(HIP_HDR_LEN, 0);
    for (const auto& [type, value] : params) {
        // Type and length are big-endian 16-bit fields, and the length counts only the value.
        p.push_back(static_cast<uint8_t>(type >> 8));
        p.push_back(static_cast<uint8_t>(type));
        p.push_back(static_cast<uint8_t>(value.size() >> 8));
        p.push_back(static_cast<uint8_t>(value.size()));
        p.insert(p.end(), value.begin(), value.end());
        // Each parameter is padded to an 8-byte boundary: a 21-byte HMAC takes 4 + 21 = 25 bytes,
        // padded to 32.
        p.resize((p.size() + 7) & ~size_t {7}, 0);
    }
    return p;
}

// Walks the packet; the number of parameters returned and the last result.
std::pair<int, int> walk(const Bytes& p, int total = -1)
{
    // previous carries the last type seen so the walk can check ordering; result is 1 for each
    // parameter returned, 0 at the end and -1 on a malformed one.
    int offset = HIP_HDR_LEN, previous = 0, count = 0, result;
    hip_param param;
    // A non-negative total makes the walk treat the packet as shorter than the buffer.
    while ((result = hip_param_next_checked(p.data(), total < 0 ? static_cast<int>(p.size()) : total, &offset, &param,
                                            &previous, "I2")) == 1)
        count++;
    return {count, result};
}

TEST(HipValidate, ParameterWalkRefusesMalformedParameters)
{
    const Bytes four(4, 1), twelve(12, 1), twenty(20, 1);
    struct Case {
        const char* name;
        Bytes packet;
        std::pair<int, int> expected;
        const char* warning;
    } cases[] = {
        {"well formed", packetWith({{PARAM_SOLUTION, twenty}, {PARAM_SEQ, four}, {PARAM_HMAC, twenty}}), {3, 0}, ""},
        {"out of order",
         packetWith({{PARAM_ESP_TRANSFORM, four}, {PARAM_HIP_TRANSFORM + 2000, four}}),
         {1, -1},
         "WARNING Out of order TLV parameter, (4095 > 2577) malformed I2 packet."},
        {"order outside 2048..4095 is free", packetWith({{PARAM_HOST_ID, four}, {PARAM_SEQ, four}}), {2, 0}, ""},
        {"empty",
         packetWith({{PARAM_HOST_ID, {}}}),
         {0, -1},
         "WARNING TLV parameter 705 has invalid length 0 malformed I2 packet."},
        {"short SOLUTION",
         packetWith({{PARAM_SOLUTION, twelve}}),
         {0, -1},
         "WARNING TLV parameter 321 has invalid length 12 malformed I2 packet."},
        {"HMAC of 21",
         packetWith({{PARAM_HMAC, Bytes(21, 1)}}),
         {0, -1},
         "WARNING TLV parameter 61505 has invalid length 21 malformed I2 packet."},
        {"PUZZLE of 12", packetWith({{PARAM_PUZZLE, twelve}, {PARAM_R1_COUNTER, twelve}}), {2, 0}, ""},
    };
    for (const Case& c : cases) {
        testsupport::NkLogRecorder log;
        EXPECT_EQ(c.expected, walk(c.packet)) << c.name;
        std::vector<std::string> expected;
        if (*c.warning)
            expected.push_back(c.warning);
        EXPECT_EQ(expected, log.lines()) << c.name;
    }
    // A value that ends 2 bytes past the packet: the head counts too.
    Bytes p = packetWith({{PARAM_HOST_ID, Bytes(10, 1)}});
    testsupport::NkLogRecorder log;
    EXPECT_EQ((std::pair {0, -1}), walk(p, HIP_HDR_LEN + 12));
    EXPECT_EQ(std::vector<std::string> {"WARNING TLV tells us to read past the end of the data, (54 > 52) malformed "
                                        "packet."},
              log.lines());
}

// ---- Signatures

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

Bytes digestOf(const Bytes& data)
{
    Bytes d(20);
    // A SHA-1 digest is always 20 bytes.
    EVP_Digest(data.data(), data.size(), d.data(), nullptr, EVP_sha1(), nullptr);
    return d;
}

Bytes signDigest(EVP_PKEY* key, const Bytes& digest, bool rsa)
{
    // Signs an already computed digest, so for RSA the digest type must be set to get the PKCS#1
    // v1.5 DigestInfo wrapping.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    if (rsa) {
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
    }
    size_t len = 0;
    // The first call only reports the maximum size; the second signs, and the resize trims to the
    // actual size, which varies for DER-encoded DSA.
    EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size());
    Bytes sig(len);
    EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size());
    sig.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return sig;
}

hip_param param(uint16_t type, const Bytes& value)
{
    // The parameter points into value's buffer, so value must outlive every use of the returned
    // parameter.
    return hip_param {type, static_cast<uint16_t>(value.size()), value.data(), 0};
}

class Signatures : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Keys are made once for the whole suite; a 1024-bit RSA key gives 128-byte signatures,
        // 129 bytes with the algorithm byte.
        rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
        dsa = testsupport::makeDsa1024Key();
    }
    static void TearDownTestSuite()
    {
        EVP_PKEY_free(rsa);
        EVP_PKEY_free(dsa);
    }
    // The HIP_SIGNATURE value of data: algorithm byte, then the signature
    // (DSA: T, R and S of 20 bytes each).
    static Bytes signatureValue(const Bytes& data, bool useRsa)
    {
        Bytes sig = signDigest(useRsa ? rsa : dsa, digestOf(data), useRsa);
        if (useRsa) {
            sig.insert(sig.begin(), HI_ALG_RSA);
            return sig;
        }
        const uint8_t* p = sig.data();
        // The DER signature is split into R and S and each is left-padded to 20 bytes, giving 1 +
        // 1 + 20 + 20 = 42 bytes.
        DSA_SIG* ds = d2i_DSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
        const BIGNUM *r, *s;
        DSA_SIG_get0(ds, &r, &s);
        Bytes value(42, 0);
        value[0] = HI_ALG_DSA;
        value[1] = 8; // T
        BN_bn2binpad(r, &value[2], 20);
        BN_bn2binpad(s, &value[22], 20);
        DSA_SIG_free(ds);
        return value;
    }

    static EVP_PKEY* rsa;
    static EVP_PKEY* dsa;
    Bytes data = Bytes(64, 0x5a);
};

EVP_PKEY* Signatures::rsa = nullptr;
EVP_PKEY* Signatures::dsa = nullptr;

TEST_F(Signatures, GoodSignaturesVerifyAndChangedDataDoesNot)
{
    for (bool useRsa : {true, false}) {
        Bytes value = signatureValue(data, useRsa);
        EXPECT_EQ(0, validate_signature(1, data.data(), 64, param(PARAM_HIP_SIGNATURE, value), dsa, rsa)) << useRsa;
        Bytes changed = data;
        // Flipping one bit of the signed data must make verification fail with a warning naming
        // the algorithm.
        changed[10] ^= 1;
        testsupport::NkLogRecorder log;
        EXPECT_EQ(-1, validate_signature(1, changed.data(), 64, param(PARAM_HIP_SIGNATURE, value), dsa, rsa));
        // Asserted first so that the line check below never reads past an empty list.
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(std::string("WARNING Incorrect ") + (useRsa ? "RSA" : "DSA") + " signature found.", log.lines()[0]);
    }
}

TEST_F(Signatures, SignatureSizesAreChecked)
{
    Bytes dsaValue = signatureValue(data, false);
    Bytes shortDsa(dsaValue.begin(), dsaValue.end() - 1);
    Bytes rsaValue = signatureValue(data, true);
    ASSERT_EQ(129u, rsaValue.size()) << "modulus + 1 is a whole signature";
    Bytes longRsa = rsaValue;
    longRsa.push_back(0);

    testsupport::NkLogRecorder log;
    // The size must match the algorithm exactly: 41 for DSA and 130 for RSA are refused, as is a
    // well-formed RSA value when there is no RSA key.
    EXPECT_EQ(-1, validate_signature(1, data.data(), 64, param(PARAM_HIP_SIGNATURE, shortDsa), dsa, rsa));
    EXPECT_EQ(-1, validate_signature(1, data.data(), 64, param(PARAM_HIP_SIGNATURE, longRsa), dsa, rsa));
    EXPECT_EQ(-1, validate_signature(1, data.data(), 64, param(PARAM_HIP_SIGNATURE, rsaValue), dsa, nullptr));
    EXPECT_EQ(-1, validate_signature(1, data.data(), 64, param(PARAM_HIP_SIGNATURE, Bytes {7, 1, 2}), dsa, rsa));
    // An empty value has no algorithm byte and is reported the same way as the unknown algorithm
    // 7.
    EXPECT_EQ(-1, validate_signature(1, data.data(), 64, param(PARAM_HIP_SIGNATURE, Bytes {}), dsa, rsa));
    EXPECT_EQ((std::vector<std::string> {
                  "WARNING Invalid DSA signature size of 41 (should be 42).",
                  "WARNING Invalid RSA signature size of 130 (should be 129).",
                  "WARNING validate_signature(): no RSA context!",
                  "WARNING Invalid signature algorithm.",
                  "WARNING Invalid signature algorithm.",
              }),
              log.lines());
}

// ---- HMAC

TEST(HipValidate, HmacMustHaveTheDigestLengthAndMatch)
{
    Bytes data(100, 0x33), key(32, 0x44);
    for (int suite : {1, 9}) {
        const EVP_MD* md = suite == 1 ? EVP_sha1() : EVP_sha256();
        // Suite 1 uses SHA-1 with the first 20 key bytes, suite 9 SHA-256 with all 32.
        int keyLen = suite == 1 ? 20 : 32;
        Bytes mac(EVP_MD_get_size(md));
        HMAC(md, key.data(), keyLen, data.data(), data.size(), mac.data(), nullptr);
        int n = static_cast<int>(mac.size());
        EXPECT_EQ(0, validate_hmac(data.data(), 100, mac.data(), n, key.data(), suite)) << suite;

        Bytes longer = mac;
        // The added byte at the front leaves the digest in the last bytes, so only the length
        // check can refuse it.
        longer.insert(longer.begin(), 0); // its last digest bytes still match
        EXPECT_EQ(-1, validate_hmac(data.data(), 100, longer.data(), n + 1, key.data(), suite));
        EXPECT_EQ(-1, validate_hmac(data.data(), 100, mac.data(), n - 1, key.data(), suite));
        Bytes wrong = mac;
        // Flipping the top bit of the last byte changes the MAC while keeping its length.
        wrong[n - 1] ^= 0x80;
        EXPECT_EQ(-1, validate_hmac(data.data(), 100, wrong.data(), n, key.data(), suite));
    }
    testsupport::NkLogRecorder log;
    // Suite 11 is refused before any MAC is computed, so the MAC bytes passed here do not matter.
    EXPECT_EQ(-1, validate_hmac(data.data(), 100, data.data(), 20, key.data(), 11));
    EXPECT_EQ(std::vector<std::string> {"WARNING validate_hmac: invalid auth type (11)"}, log.lines());
}

// ---- ENCRYPTED

Bytes encryptedValue(const Bytes& key, const Bytes& plain)
{
    // The value is 4 zero bytes, then a 16-byte IV of 0 to 15, then the ciphertext.
    Bytes value(4 + 16, 0);
    for (int i = 0; i < 16; i++)
        value[4 + i] = static_cast<uint8_t>(i);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), &value[4]);
    // Without padding the plaintext must be whole 16-byte blocks, and then the update alone writes
    // all of it, so no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes cipher(plain.size());
    int n = 0;
    EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    value.insert(value.end(), cipher.begin(), cipher.end());
    return value;
}

TEST(HipValidate, EncryptedIsDecryptedOnlyWithRoomForIvAndWholeBlocks)
{
    Bytes key(32, 0x21), plain(48);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = static_cast<uint8_t>(i * 3);
    Bytes value = encryptedValue(key, plain);
    int len = -1;
    // Suite 9 decrypts with the 32-byte key; the result is heap memory the caller frees, and len
    // gives its size.
    uint8_t* out = decrypt_encrypted_tlv(9, key.data(), param(PARAM_ENCRYPTED, value), &len);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(plain, Bytes(out, out + len));
    free(out);

    testsupport::NkLogRecorder log;
    EXPECT_EQ(nullptr, decrypt_encrypted_tlv(11, key.data(), param(PARAM_ENCRYPTED, value), &len));
    EXPECT_EQ(std::vector<std::string> {"WARNING Unsupported transform for decryption"}, log.lines());
    // 0 and 19 leave no room for the 4 bytes and the IV, 20 leaves no ciphertext, and 35 and 44
    // leave 15 and 24 bytes, which are not whole blocks. Each is refused with len set to 0.
    for (size_t size : {size_t {0}, size_t {19}, size_t {20}, size_t {35}, size_t {44}}) {
        // A parameter that ends here: reading past it trips the sanitizer.
        Bytes shortValue(value.begin(), value.begin() + static_cast<long>(size));
        EXPECT_EQ(nullptr, decrypt_encrypted_tlv(9, key.data(), param(PARAM_ENCRYPTED, shortValue), &len)) << size;
        EXPECT_EQ(0, len);
    }
}

// ---- DIFFIE_HELLMAN

// A DH value of the group's size (bytes of 0x02 then 0x05).
void appendValue(Bytes& v, int group)
{
    int size = dh_group_size(group);
    // Each value is a group id byte, a big-endian 16-bit length, then the public value.
    v.push_back(static_cast<uint8_t>(group));
    v.push_back(static_cast<uint8_t>(size >> 8));
    v.push_back(static_cast<uint8_t>(size));
    v.push_back(0x02);
    v.insert(v.end(), size - 1, 0x05);
}

int primeBits(EVP_PKEY* key)
{
    BIGNUM* p = nullptr;
    // The FFC prime p of the key, whose bit length identifies the group used.
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_P, &p);
    int bits = BN_num_bits(p);
    BN_free(p);
    return bits;
}

TEST(HipValidate, DhParameterWithTwoValuesUsesTheHigherGroup)
{
    // In either order the reader keeps group 5 and builds a key on its 6144-bit prime.
    for (auto [first, second] : {std::pair {3, 5}, std::pair {5, 3}}) {
        Bytes v;
        appendValue(v, first);
        appendValue(v, second);
        EVP_PKEY* dh = nullptr;
        int group = 0;
        ASSERT_EQ(0, read_dh_param(&dh, param(PARAM_DIFFIE_HELLMAN, v), &group)) << first;
        EXPECT_EQ(5, group);
        EXPECT_EQ(6144, primeBits(dh));
        EVP_PKEY_free(dh);
    }
}

TEST(HipValidate, DhParameterLengthsStayInsideTheParameter)
{
    Bytes v;
    appendValue(v, 3);
    appendValue(v, 5);
    EVP_PKEY* dh = nullptr;
    int group = 0;
    testsupport::NkLogRecorder log;
    // With group 3 taking 3 + 192 bytes and group 5 claiming 768, cutting the last byte leaves
    // only 767 for the second value.
    Bytes cut(v.begin(), v.end() - 1); // second value one byte short
    EXPECT_EQ(-1, read_dh_param(&dh, param(PARAM_DIFFIE_HELLMAN, cut), &group));
    Bytes headOnly(v.begin(), v.begin() + 192 + 3 + 2); // second group id and half its length
    EXPECT_EQ(-1, read_dh_param(&dh, param(PARAM_DIFFIE_HELLMAN, headOnly), &group));
    // 100 bytes cannot hold group 3's 192-byte value.
    Bytes firstCut(v.begin(), v.begin() + 100);
    EXPECT_EQ(-1, read_dh_param(&dh, param(PARAM_DIFFIE_HELLMAN, firstCut), &group));
    EXPECT_EQ(-1, read_dh_param(&dh, param(PARAM_DIFFIE_HELLMAN, Bytes {7, 0, 1, 1}), &group));
    // No failed read leaves a key behind.
    EXPECT_EQ(nullptr, dh);
    EXPECT_EQ((std::vector<std::string> {
                  "WARNING Error: second public key length specified (768) was longer than TLV length!",
                  "WARNING Error: second public key length specified (197) was longer than TLV length!",
                  "WARNING Error: public key length specified (192) was longer than TLV length!",
                  "WARNING DH group unsupported 7",
              }),
              log.lines());
}

} // namespace
