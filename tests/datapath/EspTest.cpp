// ESP encryption and decryption: packet sizes and layout checked against an
// independent EVP decoder, round trips of every suite in both crypto
// variants, refusal of tampered and malformed packets, the anti-replay window,
// the sequence-number wrap and the GCM IV counter, and the pkt_buf wrappers.

#include "datapath/esp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "datapath/pktbuf.h"
#include "datapath/sadb.h"
#include "hip/espsp.h"
#include "hip/keymat.h"
#include "common/LogRateLimiter.h"
#include "support/EspTestEntry.h"
#include "support/FakeClock.h"
#include "support/NkLogRecorder.h"

namespace {

using testsupport::EspTestEntry;
using Bytes = std::vector<uint8_t>;

// The suite numbers the round-trip and tamper tests run over; EspTestEntry builds an SA for each.
constexpr int kSuites[] = {1, 5, 7, 8, 9, 10, 11, 12};

// Deterministic bytes (seed + 7i, kept to 8 bits), so a decrypted frame can be compared byte for
// byte and different seeds give different content.
Bytes frame(size_t len, uint8_t seed = 0)
{
    Bytes f(len);
    for (size_t i = 0; i < len; i++)
        f[i] = static_cast<uint8_t>(seed + i * 7);
    return f;
}

// Encrypts the frame; the packet, or empty on failure.
Bytes encrypt(hip_sadb_entry* e, const Bytes& plain, int use_evp = 1)
{
    // The frame is copied into a full BUFF_LEN buffer because the call is told that both buffers
    // are BUFF_LEN long, even for a short frame.
    std::vector<uint8_t> in(BUFF_LEN);
    std::copy(plain.begin(), plain.end(), in.begin());
    Bytes out(BUFF_LEN);
    int n = 0;
    if (hip_esp_encrypt(in.data(), static_cast<int>(plain.size()), out.data(), &n, e, use_evp, BUFF_LEN, BUFF_LEN) != 0)
        return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

// Decrypts; true with the frame in *plain.
bool decrypt(hip_sadb_entry* e, const Bytes& packet, Bytes* plain = nullptr, int use_evp = 1)
{
    Bytes out(BUFF_LEN);
    int offset = -1;
    int n = 0;
    if (hip_esp_decrypt(packet.data(), static_cast<int>(packet.size()), out.data(), &offset, &n, e, use_evp,
                        BUFF_LEN) != 0)
        return false;
    // Every suite puts the frame at offset 14 of the output, and esp_decrypt_pkt's 64 + 14 = 78
    // below relies on the same layout.
    EXPECT_EQ(offset, 14);
    if (plain)
        plain->assign(out.begin() + offset, out.begin() + offset + n);
    return true;
}

uint32_t seqOf(const Bytes& packet)
{
    uint32_t v;
    // Bytes 4..7 hold the low 32 bits of the sequence number in network order.
    std::memcpy(&v, packet.data() + 4, 4);
    return ntohl(v);
}

// A NULL/HMAC-SHA1 packet made in the test with any sequence number and body.
Bytes handMadeNull(const hip_sadb_entry* e, uint32_t seq, const Bytes& body)
{
    Bytes p(8);
    uint32_t spi = htonl(e->spi), s = htonl(seq);
    std::memcpy(p.data(), &spi, 4);
    std::memcpy(p.data() + 4, &s, 4);
    p.insert(p.end(), body.begin(), body.end());
    uint8_t mac[20];
    unsigned mac_len = 0;
    // The ICV is HMAC-SHA1 over SPI, sequence and body, truncated to 12 bytes. With no cipher the
    // body goes out as written, so a test can craft padding and lengths the encrypter would never
    // produce.
    HMAC(EVP_sha1(), e->a_key, static_cast<int>(e->a_keylen), p.data(), p.size(), mac, &mac_len);
    p.insert(p.end(), mac, mac + 12);
    return p;
}

TEST(Esp, HundredByteFrameHasTheSizeOfItsTransform)
{
    struct Case {
        int suite;
        size_t frame;
        size_t packet;
    } cases[] = {
        {7, 100, 148},
        {11, 100, 144},
        {5, 100, 124},
        {9, 100, 148},
        // A frame whose length + 2 is already a block multiple still gets a full block of padding.
        {9, 14, 8 + 16 + 32 + 12},
        {11, 10, 8 + 12 + 24 + 16},
        {5, 2, 8 + 8 + 12},
        {9, 0, 8 + 16 + 16 + 12},
    };
    for (const Case& c : cases) {
        EspTestEntry out(c.suite, 0x1000, SADB_ENTRY_DIR_OUT);
        // Worked case for suite 9 with a 100-byte frame: 100 + 2 trailer bytes are padded to 112,
        // and adding 8 header, 16 IV and 12 ICV bytes gives 148.
        EXPECT_EQ(encrypt(out.get(), frame(c.frame)).size(), c.packet) << "suite " << c.suite << " frame " << c.frame;
    }
}

// The packet decoded with plain EVP calls and a fresh context: SPI, sequence,
// IV, padding 1, 2, 3 ..., pad length, next header 0, the GCM tag over the
// first 20 bytes and the truncated HMAC.
TEST(Esp, PacketLayoutMatchesAnIndependentDecoder)
{
    for (int suite : {1, 9, 11}) {
        EspTestEntry out(suite, 0xabcdef01, SADB_ENTRY_DIR_OUT);
        const Bytes f = frame(100, 3);
        Bytes p = encrypt(out.get(), f);
        ASSERT_FALSE(p.empty());
        // The first packet of a new SA carries SPI 0xabcdef01 and sequence 1, both in network
        // order.
        EXPECT_EQ(Bytes(p.begin(), p.begin() + 8), (Bytes {0xab, 0xcd, 0xef, 0x01, 0, 0, 0, 1}));
        bool gcm = suite == 11;
        size_t iv_len = gcm ? 12 : 16;
        // Ciphertext length: the packet minus 8 header bytes, the IV (12 for GCM, 16 for CBC) and
        // the 16-byte tag or 12-byte HMAC.
        size_t lc = p.size() - 8 - iv_len - (gcm ? 16 : 12);
        Bytes plain(lc + 16);
        int n = 0, tail = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        if (gcm) {
            uint8_t nonce[16];
            // The GCM nonce is the 4 bytes after the 32-byte AES key followed by the 12 IV bytes
            // from the packet, 16 bytes in all, hence the IV length of 16 set below.
            std::memcpy(nonce, out->e_key + 32, 4);
            std::memcpy(nonce + 4, p.data() + 8, 12);
            ASSERT_TRUE(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
            ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr));
            ASSERT_TRUE(EVP_DecryptInit_ex(ctx, nullptr, nullptr, out->e_key, nonce));
            ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, p.data() + p.size() - 16));
            // SPI, sequence and IV go in as additional authenticated data, so the final call fails
            // unless the tag covers them.
            ASSERT_TRUE(EVP_DecryptUpdate(ctx, nullptr, &n, p.data(), 20));
        } else {
            ASSERT_TRUE(EVP_DecryptInit_ex(ctx, suite == 1 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, out->e_key,
                                           p.data() + 8));
            // EVP's own padding check is off because ESP padding counts 1, 2, 3 ... and is checked
            // by hand below.
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            uint8_t mac[32];
            unsigned mac_len = 0;
            HMAC(suite == 1 ? EVP_sha1() : EVP_sha256(), out->a_key, static_cast<int>(out->a_keylen), p.data(),
                 p.size() - 12, mac, &mac_len);
            EXPECT_EQ(0, std::memcmp(mac, p.data() + p.size() - 12, 12));
        }
        ASSERT_TRUE(EVP_DecryptUpdate(ctx, plain.data(), &n, p.data() + 8 + iv_len, static_cast<int>(lc)));
        ASSERT_TRUE(EVP_DecryptFinal_ex(ctx, plain.data() + n, &tail)) << "suite " << suite;
        EVP_CIPHER_CTX_free(ctx);
        plain.resize(lc);
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 100), f);
        // The second-to-last plaintext byte is the pad length and the last is the next header. For
        // the CBC suites that gives 100 + 10 + 2 = 112.
        size_t pad = plain[lc - 2];
        EXPECT_EQ(100 + pad + 2, lc);
        for (size_t i = 0; i < pad; i++)
            EXPECT_EQ(plain[100 + i], i + 1);
        EXPECT_EQ(plain[lc - 1], 0);
    }
}

TEST(Esp, EverySuiteRoundTripsInBothCryptoVariants)
{
    for (int suite : kSuites) {
        // Encrypting with one variant and decrypting with the other shows that both produce the
        // same wire format.
        for (int enc_evp : {1, 0}) {
            for (int dec_evp : {1, 0}) {
                EspTestEntry out(suite, 0x2000, SADB_ENTRY_DIR_OUT);
                EspTestEntry in(suite, 0x2000, SADB_ENTRY_DIR_IN);
                // Lengths run from an empty frame, which carries only padding and trailer, up to
                // 9000 bytes, and all of them must encrypt within BUFF_LEN.
                for (size_t len : {0, 1, 60, 100, 1400, 1514, 9000}) {
                    const Bytes f = frame(len, static_cast<uint8_t>(len));
                    Bytes p = encrypt(out.get(), f, enc_evp);
                    ASSERT_FALSE(p.empty()) << suite << " " << len;
                    Bytes back;
                    ASSERT_TRUE(decrypt(in.get(), p, &back, dec_evp))
                        << "suite " << suite << " len " << len << " evp " << enc_evp << dec_evp;
                    EXPECT_EQ(back, f);
                }
            }
        }
    }
}

TEST(Esp, CompressingSuitesShrinkARepetitiveFrame)
{
    for (int suite : {8, 12}) {
        EspTestEntry out(suite, 0x2100, SADB_ENTRY_DIR_OUT);
        // 1400 identical bytes compress so far that the whole packet, with header, IV and ICV,
        // stays under 200 bytes.
        EXPECT_LT(encrypt(out.get(), Bytes(1400, 0x55)).size(), 200u);
    }
}

TEST(Esp, AFlippedBitInAnyByteIsRefused)
{
    testsupport::NkLogRecorder log;
    for (int suite : kSuites) {
        EspTestEntry out(suite, 0x3000, SADB_ENTRY_DIR_OUT);
        EspTestEntry in(suite, 0x3000, SADB_ENTRY_DIR_IN);
        const Bytes p = encrypt(out.get(), frame(100));
        for (size_t i = 0; i < p.size(); i++) {
            Bytes bad = p;
            // Each byte gets a different bit position flipped, and every byte is covered, header
            // and ICV included.
            bad[i] ^= static_cast<uint8_t>(1u << (i % 8));
            EXPECT_FALSE(decrypt(in.get(), bad)) << "suite " << suite << " byte " << i;
        }
        // replay_highest of 0 shows that no tampered copy was recorded, including copies whose
        // sequence bytes were flipped to other values.
        EXPECT_EQ(in->replay_highest, 0u);
        EXPECT_TRUE(decrypt(in.get(), p)) << "a refused packet must not move the window";
    }
}

TEST(Esp, MalformedPacketsAreRefusedWithTheirReason)
{
    testsupport::FakeClock clock;
    testsupport::NkLogRecorder log;
    EspTestEntry in(5, 0x4000, SADB_ENTRY_DIR_IN);
    struct Case {
        Bytes body; // between the sequence number and the ICV
        const char* message;
    } cases[] = {
        {{}, "WARNING hip_esp_decrypt: ciphertext length 0 is not a positive multiple of 4."},
        {{1, 2, 3, 4, 5, 0}, "WARNING hip_esp_decrypt: ciphertext length 6 is not a positive multiple of 4."},
        {{1, 2, 3, 0}, "WARNING hip_esp_decrypt: pad length 3 larger than the payload."},
        {{1, 2, 0xff, 0}, "WARNING hip_esp_decrypt: pad length 255 larger than the payload."},
    };
    // The pad length is the body's second-to-last byte. In {1,2,3,0} it is 3, more than the 4 - 2
    // = 2 bytes before the trailer.
    uint32_t seq = 1;
    for (const Case& c : cases) {
        clock.advance(LogRateLimiter::kIntervalMicros); // each line on its own
        // Sequence numbers rise, so each row is new to the window and fails only because of its
        // body.
        EXPECT_FALSE(decrypt(in.get(), handMadeNull(in.get(), seq++, c.body)));
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back(), c.message);
    }
    // 7 bytes is shorter than the 8-byte header, and 19 is shorter than header plus 12-byte ICV
    // (20); both are refused.
    EXPECT_FALSE(decrypt(in.get(), Bytes(7, 0)));
    EXPECT_FALSE(decrypt(in.get(), Bytes(19, 0)));
    // Pad length exactly the payload: an empty frame.
    Bytes plain;
    // Pad length 2 equals the 4 - 2 bytes ahead of the trailer, so nothing is left for the frame.
    EXPECT_TRUE(decrypt(in.get(), handMadeNull(in.get(), 9, {1, 2, 2, 0}), &plain));
    EXPECT_TRUE(plain.empty());

    EspTestEntry cbc(9, 0x4001, SADB_ENTRY_DIR_IN);
    // 8 header, 16 IV, 20 ciphertext and 12 ICV bytes with sequence 1. The length check runs
    // before the ICV, which these zero bytes would fail, and 20 is not a multiple of the 16-byte
    // block.
    Bytes odd(8 + 16 + 20 + 12, 0);
    odd[7] = 1;
    EXPECT_FALSE(decrypt(cbc.get(), odd));
    EXPECT_EQ(log.lines().back(), "WARNING hip_esp_decrypt: ciphertext length 20 is not a positive multiple of 16.");
}

TEST(Esp, ReplayWindow)
{
    testsupport::FakeClock clock;
    testsupport::NkLogRecorder log;
    EspTestEntry out(9, 0x5000, SADB_ENTRY_DIR_OUT);
    EspTestEntry in(9, 0x5000, SADB_ENTRY_DIR_IN);
    std::vector<Bytes> sent;
    // These take sequences 1..60 from the sender's counter.
    for (int i = 0; i < 60; i++)
        sent.push_back(encrypt(out.get(), frame(64)));
    // Packets 1..60 with 40 (sequence 40) held back.
    for (int i = 0; i < 60; i++) {
        if (i == 39)
            continue;
        ASSERT_TRUE(decrypt(in.get(), sent[i]));
    }
    // Sequence 40 was skipped and lies below the highest, so it counts as lost.
    EXPECT_EQ(in->packets_lost, 1u);
    EXPECT_EQ(in->replay_highest, 60u);

    // Sequence 60 again finds its bit already set; 0x3c in the log is 60 in hex.
    EXPECT_FALSE(decrypt(in.get(), sent[59]));
    EXPECT_EQ(log.lines().back(), "WARNING duplicate sequence number detected: 3c");

    // 20 late: accepted once, and no longer counted as lost.
    EXPECT_TRUE(decrypt(in.get(), sent[39]));
    // Accepting the late packet takes it off the loss count, from 1 back to 0; 0x28 below is 40 in
    // hex.
    EXPECT_EQ(in->packets_lost, 0u);
    // Moving past the rate limit makes the second duplicate line print rather than only being
    // counted.
    clock.advance(LogRateLimiter::kIntervalMicros);
    EXPECT_FALSE(decrypt(in.get(), sent[39]));
    EXPECT_EQ(log.lines().back(), "WARNING duplicate sequence number detected: 28");

    // A jump of more than 16 words of 64 clears the whole bitmap.
    out->sequence = 60 + 2000 - 1;
    // The next sequence is 2060, which falls in word 2060 / 64 = 32 against word 0 for sequence
    // 60. That gap of 32 words exceeds the window's 16, so the bitmap is cleared rather than
    // shifted.
    Bytes far = encrypt(out.get(), frame(64));
    ASSERT_EQ(seqOf(far), 2060u);
    EXPECT_TRUE(decrypt(in.get(), far));
    EXPECT_EQ(log.lines().back(), "WARNING Gap in sequence numbers 32 is larger than anti-replay window 16");
    // 2060 - 60 - 1 = 1999 sequence numbers were skipped.
    EXPECT_EQ(in->packets_lost, 1999u);
    // Only word 32 % 16 = 0 remains set, with bit 2060 % 64 = 12.
    for (int w = 0; w < 16; w++)
        EXPECT_EQ(in->replay_map[w], w == (2060 / 64) % 16 ? 1ull << (2060 % 64) : 0u) << w;

    // A capture from behind the window would otherwise read as the next 2^32
    // block, since the ICV does not cover the high half: it stays refused.
    EXPECT_FALSE(decrypt(in.get(), sent[0]));
    EXPECT_EQ(log.lines().back(), "WARNING sequence number 1 is behind the anti-replay window");
    // The refused packet leaves the highest mark at 2060.
    EXPECT_EQ(in->replay_highest, 2060u);
}

// Anyone who knows an SPI can send replays and forgeries: one line per kind
// and SA, and the count with the next line once a few seconds have passed.
TEST(Esp, RefusedPacketsAreLoggedOncePerKindAndSaWithTheirCount)
{
    testsupport::FakeClock clock;
    testsupport::NkLogRecorder log;
    EspTestEntry out(9, 0x5100, SADB_ENTRY_DIR_OUT);
    EspTestEntry in(9, 0x5100, SADB_ENTRY_DIR_IN);
    // Another inbound SA under a different SPI. Its duplicates get their own line because the log
    // limit applies to each SA separately.
    EspTestEntry twin(9, 0x5102, SADB_ENTRY_DIR_IN);
    EspTestEntry gcmOut(11, 0x5101, SADB_ENTRY_DIR_OUT);
    EspTestEntry gcmIn(11, 0x5101, SADB_ENTRY_DIR_IN);
    const Bytes first = encrypt(out.get(), frame(64));
    ASSERT_TRUE(decrypt(in.get(), first));
    ASSERT_TRUE(decrypt(twin.get(), first));
    ASSERT_TRUE(decrypt(gcmIn.get(), encrypt(gcmOut.get(), frame(64)))); // no new SA: no rekey asked
    Bytes forged = encrypt(out.get(), frame(64));
    forged.back() ^= 1;
    Bytes forgedGcm = encrypt(gcmOut.get(), frame(64));
    forgedGcm.back() ^= 1;
    // 100 rounds of four refusals, in which only the first of each kind and SA reaches the log.
    for (int i = 0; i < 100; i++) {
        EXPECT_FALSE(decrypt(in.get(), first));
        EXPECT_FALSE(decrypt(in.get(), forged));
        EXPECT_FALSE(decrypt(gcmIn.get(), forgedGcm));
        EXPECT_FALSE(decrypt(twin.get(), first));
    }
    EXPECT_EQ(log.at("WARNING"), (std::vector<std::string> {
                                     "duplicate sequence number detected: 1",
                                     "auth err: SHA256 auth failure SPI=0x00005100",
                                     "EVP_DecryptFinal_ex() error",
                                     "duplicate sequence number detected: 1",
                                 }));
    log.clear();
    // One microsecond short of the interval, the line is still suppressed and only counted.
    clock.advance(LogRateLimiter::kIntervalMicros - 1);
    EXPECT_FALSE(decrypt(in.get(), first));
    EXPECT_TRUE(log.lines().empty());
    clock.advance(1);
    EXPECT_FALSE(decrypt(in.get(), first));
    EXPECT_FALSE(decrypt(gcmIn.get(), forgedGcm));
    EXPECT_FALSE(decrypt(gcmIn.get(), forgedGcm, nullptr, 0));
    // The counts work out as follows: 99 duplicates suppressed in the loop, one more just above
    // and this one make 101. The GCM failures are 99 plus this one, 100. The non-EVP GCM path logs
    // a different kind, so it prints at once.
    EXPECT_EQ(log.at("WARNING"), (std::vector<std::string> {
                                     "duplicate sequence number detected: 1 (101 times in the last 5 s)",
                                     "EVP_DecryptFinal_ex() error (100 times in the last 5 s)",
                                     "hip_esp_decrypt: AES-GCM tag check failed",
                                 }));
}

// Packets of an SA that never passed one fail authentication: the ends hold
// different keys, so hipd is asked once to rekey it. An SA that worked and
// then sees forgeries asks for nothing.
TEST(Esp, NewSaFailingAuthenticationAsksOnceForARekey)
{
    testsupport::NkLogRecorder log;
    ASSERT_EQ(0, create_hipd_socketpair());
    // Drains hipd's end of the socket pair without blocking, keeping the SPI (big-endian at bytes
    // 4..7) of each expire message.
    auto expiries = [] {
        std::vector<uint32_t> spis;
        uint8_t buf[64];
        while (recv(espsp[1], buf, sizeof buf, MSG_DONTWAIT) == static_cast<ssize_t>(ESPSP_EXPIRE_LEN))
            if (buf[0] == ESP_EXPIRE_SPI)
                spis.push_back((uint32_t(buf[4]) << 24) | (uint32_t(buf[5]) << 16) | (uint32_t(buf[6]) << 8) | buf[7]);
        return spis;
    };
    for (int suite : {9, 11}) {
        SCOPED_TRACE(suite);
        // Key argument 1 here against 2 for otherKeys, so the two ends hold different keys.
        EspTestEntry out(suite, 0x5200, SADB_ENTRY_DIR_OUT, 1);
        EspTestEntry otherKeys(suite, 0x5200, SADB_ENTRY_DIR_IN, 2);
        // Three times the threshold of failures still yields a single expire for SPI 0x5200.
        for (uint32_t i = 0; i < 3 * ESP_FRESH_AUTH_FAILURES; i++)
            EXPECT_FALSE(decrypt(otherKeys.get(), encrypt(out.get(), frame(64))));
        EXPECT_EQ(expiries(), std::vector<uint32_t> {0x5200});

        EspTestEntry in(suite, 0x5200, SADB_ENTRY_DIR_IN, 1);
        ASSERT_TRUE(decrypt(in.get(), encrypt(out.get(), frame(64))));
        // Once one packet has authenticated, later failures are treated as forgeries and ask for
        // nothing.
        for (uint32_t i = 0; i < 3 * ESP_FRESH_AUTH_FAILURES; i++) {
            Bytes forged = encrypt(out.get(), frame(64));
            forged.back() ^= 1;
            EXPECT_FALSE(decrypt(in.get(), forged));
        }
        EXPECT_TRUE(expiries().empty());
    }
    std::vector<std::string> warnings = log.at("WARNING");
    // One "fails authentication" warning per suite, two in all.
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& w) { return w.find("fails authentication") != std::string::npos; }),
              2);
    close_hipd_socketpair();
}

TEST(Esp, SequenceNumberWrapsToOneAndRaisesTheHighHalf)
{
    EspTestEntry out(11, 0x6000, SADB_ENTRY_DIR_OUT);
    EspTestEntry in(11, 0x6000, SADB_ENTRY_DIR_IN);
    // The next two sequences are 0xffffffff and then, skipping 0, 1 in the next 2^32 block.
    out->sequence = 0xfffffffe;
    in->replay_highest = 0xfffffffd;
    Bytes last = encrypt(out.get(), frame(50));
    EXPECT_EQ(seqOf(last), 0xffffffffu);
    EXPECT_EQ(out->sequence_hi, 0u);
    Bytes wrapped = encrypt(out.get(), frame(50));
    EXPECT_EQ(seqOf(wrapped), 1u);
    EXPECT_EQ(out->sequence_hi, 1u);

    // The receiver follows into the next block, and still takes the late one before it.
    EXPECT_TRUE(decrypt(in.get(), wrapped));
    EXPECT_EQ(in->sequence_hi, 1u);
    // replay_highest holds the 64-bit value: block 1 with sequence 1 gives 0x100000001.
    EXPECT_EQ(in->replay_highest, 0x100000001u);
    EXPECT_TRUE(decrypt(in.get(), last));
    // sequence_hi takes the block of the packet just accepted, so the late packet from block 0
    // sets it back to 0.
    EXPECT_EQ(in->sequence_hi, 0u);
    // The wrapped packet stays marked as seen after the late one, so a second copy is a duplicate.
    EXPECT_FALSE(decrypt(in.get(), wrapped));
}

TEST(Esp, GcmIvCounterStartsRandomAndCountsUp)
{
    EspTestEntry out(11, 0x7000, SADB_ENTRY_DIR_OUT);
    Bytes first = encrypt(out.get(), frame(10));
    // The counter exists only after the first GCM encryption.
    ASSERT_NE(out->gcm_iv_counter, nullptr);
    Bytes second = encrypt(out.get(), frame(10));
    BIGNUM* a = BN_bin2bn(first.data() + 8, 12, nullptr);
    BIGNUM* b = BN_bin2bn(second.data() + 8, 12, nullptr);
    // Both IVs are whole 12-byte counters unless the counter has a leading
    // zero byte (then its bytes come first, as below): a random start has
    // one about once in 256 runs.
    if (BN_num_bytes(out->gcm_iv_counter) == 12) {
        // The counter is incremented once per packet, so the second IV is the first plus one.
        BN_add_word(a, 1);
        EXPECT_EQ(BN_cmp(a, b), 0);
    }
    BN_free(a);
    BN_free(b);

    // A counter with a leading zero byte: its 11 bytes first, then a zero byte.
    BN_hex2bn(&out->gcm_iv_counter, "0102030405060708090a0a");
    // 0x0102...0a0a plus one is ...0a0b: the eleven bytes 1..10 and 11 are copied first, followed
    // by a zero byte.
    Bytes short_iv = encrypt(out.get(), frame(10));
    EXPECT_EQ(Bytes(short_iv.begin() + 8, short_iv.begin() + 20), (Bytes {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0}));
    EspTestEntry in(11, 0x7000, SADB_ENTRY_DIR_IN);
    // The receiver takes the IV from the packet, so the short counter still decrypts.
    EXPECT_TRUE(decrypt(in.get(), short_iv));

    // 2^96 - 1 wraps to 0: an all-zero IV.
    BN_hex2bn(&out->gcm_iv_counter, "ffffffffffffffffffffffff");
    // The increment of 2^96 - 1 wraps to zero.
    Bytes zero_iv = encrypt(out.get(), frame(10));
    EXPECT_EQ(Bytes(zero_iv.begin() + 8, zero_iv.begin() + 20), Bytes(12, 0));
}

TEST(Esp, EntriesWithoutUsableKeysAreRefused)
{
    testsupport::NkLogRecorder log;
    EspTestEntry gcm(11, 0x8000, SADB_ENTRY_DIR_OUT);
    // GCM needs 4 salt bytes after the 32-byte key (the layout test reads them at e_key + 32), so
    // a 32-byte key alone is refused.
    gcm->e_keylen = 32; // no salt
    EXPECT_TRUE(encrypt(gcm.get(), frame(10)).empty());
    EXPECT_EQ(log.lines().back(), "WARNING hip_esp_encrypt: AES e_key missing.");
    EspTestEntry noauth(9, 0x8001, SADB_ENTRY_DIR_OUT);
    // a_type 0 selects no authentication transform.
    noauth->a_type = 0;
    EXPECT_TRUE(encrypt(noauth.get(), frame(10)).empty());
    EXPECT_EQ(log.lines().back(), "WARNING hip_esp_encrypt: No HMAC specified");
    EspTestEntry bad(9, 0x8002, SADB_ENTRY_DIR_OUT);
    // 14 is not among the encryption types the encrypter handles.
    bad->e_type = 14;
    EXPECT_TRUE(encrypt(bad.get(), frame(10)).empty());
    EXPECT_EQ(log.lines().back(), "WARNING Unsupported encryption transform (14).");
}

TEST(Esp, PacketWrappersAddressCountAndRelay)
{
    EspTestEntry out(9, 0x9000, SADB_ENTRY_DIR_OUT);
    EspTestEntry in(9, 0x9000, SADB_ENTRY_DIR_IN);
    // The buffers are static and zeroed on each run, so a repeated run starts clean.
    static pkt_buf a, b, c;
    a = {};
    b = {};
    c = {};
    // A 100-byte frame at offset 64, with a port group id that must carry over to the packet.
    a.offset = 64;
    a.len = 100;
    a.in_port_group_id = 3;
    std::memcpy(a.data + 64, frame(100).data(), 100);
    b.offset = 64;
    // A null SA is refused with -4.
    EXPECT_EQ(esp_encrypt_pkt(&a, &b, nullptr, 5, 1), -4);
    ASSERT_EQ(esp_encrypt_pkt(&a, &b, out.get(), 5, 1), 0);
    // 148 bytes, the suite 9 size for a 100-byte frame from the size test.
    EXPECT_EQ(b.len, 148);
    EXPECT_EQ(b.in_port_group_id, 3);
    // The interface index and destination port come from the SA that EspTestEntry set up, not from
    // the input buffer.
    EXPECT_EQ(b.out_ifindex, 7);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&b.dst_addr)->sin_port, htons(10500));
    EXPECT_EQ(out->bytes.load(), 120u);
    EXPECT_EQ(out->packets.load(), 1u);
    // last_used takes the time argument, 5.
    EXPECT_EQ(out->last_used.load(), 5);

    c.offset = 64;
    ASSERT_EQ(esp_decrypt_pkt(&b, &c, in.get(), 6, 1), 0);
    // The decrypted frame sits 14 bytes past the given offset: 64 + 14 = 78.
    EXPECT_EQ(c.offset, 78);
    EXPECT_EQ(c.len, 100);
    EXPECT_EQ(0, std::memcmp(c.data + 78, a.data + 64, 100));
    EXPECT_EQ(in->bytes.load(), 168u);

    // A refused datagram is counted as traffic and as dropped.
    c.offset = 64;
    // Passing the same datagram again is a replay, so it is refused.
    EXPECT_EQ(esp_decrypt_pkt(&b, &c, in.get(), 7, 1), -1);
    EXPECT_EQ(in->packets.load(), 2u);
    EXPECT_EQ(in->packets_dropped, 1u);

    // A frame that cannot take its padding inside the buffer is refused before encryption.
    a.offset = BUFF_LEN - 100;
    // A frame at BUFF_LEN - 100 runs to the buffer's end, leaving no room for padding and trailer.
    EXPECT_EQ(esp_encrypt_pkt(&a, &b, out.get(), 8, 1), -1);
    EXPECT_EQ(out->packets_dropped, 1u);

    in->mode = SADB_MODE_RELAY;
    c = {};
    // Relay mode returns 2 and passes the encrypted datagram through unchanged instead of
    // decrypting it.
    EXPECT_EQ(esp_decrypt_pkt(&b, &c, in.get(), 9, 1), 2);
    EXPECT_EQ(c.len, b.len);
    EXPECT_EQ(0, std::memcmp(c.data + c.offset, b.data + b.offset, static_cast<size_t>(b.len)));
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&c.dst_addr)->sin_port, htons(10500));
}

} // namespace
