/*
 * Tests how a HIT and an LSI are derived from a device certificate or a PEM public key, how HIT
 * text is parsed, and how lists of HIT strings become socket addresses. devicePem builds one
 * certificate lazily and caches its PEM. independentHit recomputes the HIT with OpenSSL and SHA-1
 * alone, so getHITFromCert is checked against a separate computation. hipcfg_setConf changes the
 * LSI prefix for the whole process, so the test that sets it restores the default by passing null
 * before it ends.
 */
#include "hipcfg/hipcfg_identity.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "hip/hip_conf.h"
#include "hip/hip_hi.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestIdentity.h"

namespace {

// One device certificate for the whole program: key generation is slow.
const std::string& devicePem()
{
    // The lambda runs once; the folder is static so its files outlast the call, and an empty
    // string marks a failure that the first test asserts against.
    static const std::string pem = [] {
        static testsupport::TempDir folder;
        testsupport::TestIdentity identity;
        if (!identity.writeDevice(folder.path(), "42"))
            return std::string();
        return testsupport::readFile(folder.file("device.pem"));
    }();
    return pem;
}

// The ORCHID of the certificate's RSA key, computed here from first
// principles: context id, then e = 65537 as length byte 3 and 01 00 01, then
// the modulus; SHA-1; bits 30..129 of the digest after the prefix 2001:10/28.
hip_hit independentHit(const std::string& pem)
{
    BIO* memory = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(memory, nullptr, nullptr, nullptr);
    BIO_free(memory);
    EVP_PKEY* key = X509_get_pubkey(certificate);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    EXPECT_EQ(BN_get_word(e), 65537u);
    // The bytes follow the layout in the comment above, and the modulus is appended after them in
    // the big-endian order that BN_bn2bin writes.
    std::vector<uint8_t> input = {0xF0, 0xEF, 0xF0, 0x2F, 0xBF, 0xF4, 0x3D, 0x0F, 0xE7, 0x93,
                                  0x0C, 0x3C, 0x6E, 0x61, 0x74, 0xEA, 0x03, 0x01, 0x00, 0x01};
    std::vector<uint8_t> modulus(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, modulus.data());
    input.insert(input.end(), modulus.begin(), modulus.end());
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(input.data(), input.size(), digest);
    BN_free(n);
    BN_free(e);
    EVP_PKEY_free(key);
    X509_free(certificate);

    // Bits are numbered from the most significant bit of byte 0: bit i lies in byte i/8 at shift 7
    // - i%8, so bit 30 is bit 1 of byte 3.
    auto digestBit = [&](int i) { return (digest[i / 8] >> (7 - i % 8)) & 1; };
    // The first four bytes hold the prefix and leave the last four bits of byte 3 clear for the
    // digest.
    hip_hit hit = {0x20, 0x01, 0x00, 0x10};
    // Copies digest bits 30..129 into HIT bits 28..127. Example: i=0 reads digest bit 30 and sets
    // mask 0x80>>4 = 0x08 in byte 3.
    for (int i = 0; i < 100; ++i) {
        int position = 28 + i;
        if (digestBit(30 + i))
            hit[position / 8] |= static_cast<uint8_t>(0x80 >> (position % 8));
    }
    return hit;
}

std::string lsiOf(const hip_hit& hit)
{
    uint32_t lsi = 0;
    // hit_to_lsi fills lsi in the form that inet_ntop prints as dotted text.
    hit_to_lsi(&lsi, hit);
    char text[LSI_TEXT_SIZE];
    inet_ntop(AF_INET, &lsi, text, sizeof text);
    return text;
}

TEST(HipcfgIdentity, HitOfACertificateIsTheOrchidOfItsKeyAndTheLsiItsLastBytes)
{
    ASSERT_FALSE(devicePem().empty());
    hip_hit hit {};
    std::string text;
    ASSERT_EQ(getHITFromCert(devicePem(), &hit, &text), 0);
    // The text form begins "2001:1" because the third group starts with 001 and its leading zeros
    // are dropped.
    EXPECT_EQ(text.rfind("2001:1", 0), 0u) << text;
    EXPECT_EQ(hit[0], 0x20);
    EXPECT_EQ(hit[1], 0x01);
    EXPECT_EQ(hit[2], 0x00);
    EXPECT_EQ(hit, independentHit(devicePem()));

    // With the default prefix 1.0.0.0 the LSI is 1 and the HIT's last bytes.
    EXPECT_EQ(lsiOf(hit),
              "1." + std::to_string(hit[13]) + "." + std::to_string(hit[14]) + "." + std::to_string(hit[15]));
    // Another prefix changes the first octet only.
    hip_conf conf;
    // The storage is zeroed before the family and the address are set, so no stale fields remain.
    conf.lsi_prefix = {};
    conf.lsi_prefix.ss_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.0", &reinterpret_cast<sockaddr_in*>(&conf.lsi_prefix)->sin_addr);
    hipcfg_setConf(&conf);
    EXPECT_EQ(lsiOf(hit),
              "10." + std::to_string(hit[13]) + "." + std::to_string(hit[14]) + "." + std::to_string(hit[15]));
    char lsiText[LSI_TEXT_SIZE];
    // The LSI derived from the HIT's text form must match the one derived from its bytes under the
    // same prefix.
    EXPECT_EQ(hit_str_to_lsi_str(lsiText, text.c_str()), 0);
    EXPECT_EQ(lsiText, lsiOf(hit));
    // Passing null restores the default prefix for later tests.
    hipcfg_setConf(nullptr);

    // The same key always gives the same HIT.
    hip_hit again {};
    std::string againText;
    ASSERT_EQ(getHITFromCert(devicePem(), &again, &againText), 0);
    EXPECT_EQ(again, hit);
}

TEST(HipcfgIdentity, TextToHitReadsIpv6AndHexAndReportsBadText)
{
    const hip_hit expected = {0x20, 0x01, 0x00, 0x1a, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
    // Each case pairs an input with the expected return and stderr text: 0 for the IPv6 form, 16
    // for 32 hex digits with or without 0x and in either case, and -1 for 31 digits or bad text.
    // In the message, a newline and ESC become \x0a and \x1b, and a backslash is doubled.
    struct Case {
        const char* text;
        int result;
        const char* stderrText;
    } cases[] = {
        {"2001:1a::1234:5678", 0, ""},
        {"2001001a000000000000000012345678", 16, ""},
        {"0x2001001a000000000000000012345678", 16, ""},
        {"2001001A000000000000000012345678", 16, ""},
        {"2001001a00000000000000001234567", -1, "Binary conversion failed \n"},
        {"2001:zz::1", -1, "invalid HIT value: 2001:zz::1\n"},
        // Text from a server stays on its one line, escaped.
        {"2001::1\ninvalid HIT value: \x1b[2J\\", -1,
         "invalid HIT value: 2001::1\\x0ainvalid HIT value: \\x1b[2J\\\\\n"},
    };
    for (const Case& c : cases) {
        hip_hit hit {};
        testing::internal::CaptureStderr();
        int result = text_to_hit(&hit, c.text);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result) << c.text;
        EXPECT_EQ(err, c.stderrText) << c.text;
        if (result >= 0) {
            EXPECT_EQ(hit, expected) << c.text;
        }
    }
    uint8_t bytes[16];
    // 16 bytes are asked for, but "abcd" gives only 2.
    EXPECT_EQ(hex_to_bytes("abcd", bytes, 16), -1); // shorter than asked for
    EXPECT_EQ(hex_to_bytes(nullptr, bytes, 2), -1);
}

TEST(HipcfgIdentity, HitStringsToSockaddrsIsAllOrNothing)
{
    sockaddr_storage* slots = nullptr;
    int count = -1;
    // On success the array is allocated for the caller, who releases it with free.
    ASSERT_EQ(hitStringsToSockaddrs({"2001:10::1", "2001:10::2"}, &slots, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(slots[1].ss_family, AF_INET6);
    EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&slots[1])->sin6_addr.s6_addr[15], 2);
    free(slots);

    testsupport::LogCapture log;
    sockaddr_storage* untouched = nullptr;
    // One bad string fails the whole call: the count is 0, the output stays null, and one error
    // names the bad text.
    EXPECT_EQ(hitStringsToSockaddrs({"2001:10::1", "not-a-hit", "2001:10::3"}, &untouched, &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(untouched, nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string> {"ERROR Error converting HIT from string: src=not-a-hit"}));

    // An empty list succeeds without allocating anything.
    EXPECT_EQ(hitStringsToSockaddrs({}, &untouched, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(untouched, nullptr);
}

TEST(HipcfgIdentity, APublicKeyGivesTheSameHitAsItsCertificate)
{
    testsupport::TempDir folder;
    testsupport::TestIdentity identity;
    ASSERT_TRUE(identity.writeHaKeys(folder.path())) << identity.error();
    hi_node* record = new_hi_node();
    hip_hit hit {};
    std::string text;
    // getHITFromPubkey also fills the record, and hi_to_hit recomputes the same HIT from that
    // record alone.
    ASSERT_EQ(getHITFromPubkey(testsupport::readFile(folder.file("ha.pubkey")), &hit, &text, record), 0);
    EXPECT_EQ(record->algorithm, HI_ALG_RSA);
    EXPECT_EQ(record->size, 256);
    EXPECT_EQ(record->hit, hit);
    hip_hit check {};
    EXPECT_EQ(hi_to_hit(record, &check), 0);
    EXPECT_EQ(check, hit);
    free_hi_node(record);

    testsupport::LogCapture log;
    hi_node* none = new_hi_node();
    // Text that is not PEM returns -1 and logs exactly one error.
    EXPECT_EQ(getHITFromPubkey("garbage", &hit, &text, none), -1);
    EXPECT_EQ(log.count("ERROR", "Error reading PEM data of public key"), 1);
    free_hi_node(none);
}

} // namespace
