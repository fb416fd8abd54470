// The base-exchange packets as built here, read back by the checks of the
// receiving side: each I2, R2 and R1 is built with one identity and validated
// as its peer would, with keys the peer derives on its own.

#include "hip/hip_build.h"

#include <arpa/inet.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HipTestAddr.h"
#include "HipTestKeys.h"
#include "hip/dh_cache.h"
#include "hip/hip_assoc.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hip_util.h"
#include "hip/hip_validate.h"
#include "hip/hipd_ctx.h"
#include "hip/keymat.h"
#include "hip/puzzle.h"
#include "hip/r1_cache.h"
#include "support/FakeClock.h"
#include "support/FakeDatapath.h"
#include "support/HipSigningIdentity.h"
#include "support/NkLogRecorder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hiptest::address;
using hiptest::sa;

// A received HIP packet: its bytes (marker removed) and its parameters.
struct Parsed {
    Bytes bytes;
    std::vector<uint16_t> order;
    std::map<uint16_t, hip_param> params;

    // The parameter with its value in this copy of the bytes.
    hip_param operator[](uint16_t type) const
    {
        // The stored value pointer is dropped and rebuilt from the offset, so it points into this
        // object's own bytes even after the Parsed has been copied; at() throws for an absent
        // type, which fails the test rather than reading elsewhere.
        hip_param param = params.at(type);
        param.value = bytes.data() + param.offset + TLV_HEAD_LEN;
        return param;
    }
    // params is keyed by type, so a type seen twice keeps only its last occurrence; order still
    // lists both.
    bool has(uint16_t type) const { return params.count(type) != 0; }
    // The packet up to a parameter, its header length set to end there and
    // the checksum zero: what HMACs and signatures cover.
    Bytes upTo(uint16_t type) const
    {
        // The cut ends at the parameter's start offset, so the parameter itself and everything
        // after it are excluded.
        int end = params.at(type).offset;
        Bytes covered(bytes.begin(), bytes.begin() + end);
        // The length byte uses the same encoding as set_hip_length, where 144 bytes become 17, so
        // a verifier sees a header that ends exactly at the cut.
        covered[1] = hip_hdr_len_for(end);
        covered[4] = covered[5] = 0;
        return covered;
    }
};

// The walk and the rules every packet parser applies.
Parsed parse(const Bytes& datagram, int skip, const char* name)
{
    Parsed p;
    // skip drops the UDP marker for sent datagrams and is 0 for cached packets that carry none, so
    // every offset below counts from the HIP header.
    p.bytes.assign(datagram.begin() + skip, datagram.end());
    int total = hip_packet_length(p.bytes.data(), static_cast<int>(p.bytes.size()));
    // A length that disagrees with the buffer, in either direction, fails here before any
    // parameter is read.
    EXPECT_EQ(total, static_cast<int>(p.bytes.size())) << name;
    int offset = HIP_HDR_LEN, previous = 0;
    hip_param param;
    int r;
    // Each call returns 1 and advances offset past one parameter; previous carries the last type
    // seen, so the order rule is checked across calls.
    while ((r = hip_param_next_checked(p.bytes.data(), total, &offset, &param, &previous, name)) == 1) {
        p.order.push_back(param.type);
        p.params[param.type] = param;
    }
    // Any ending other than 0 means the walk stopped on a malformed parameter rather than at the
    // packet's end.
    EXPECT_EQ(r, 0) << name;
    // Byte 2 is the packet type, which decides which parameter sequence is allowed.
    EXPECT_TRUE(hip_params_in_order(p.bytes[2], p.order.data(), static_cast<int>(p.order.size()))) << name;
    return p;
}

// Two identities with an association each, as after R1 (initiator a) and
// after I2 (responder b): same shared secret, same puzzle.
class HipBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Global configuration and state are reset on every test, since the code under test reads
        // them directly.
        hip_conf_defaults(&HCNF);
        hip_options_defaults();
        g_state.store(0);
        HCNF.dh_group = 2;
        hip_transforms lists {};
        // HIP transforms 9 then 1 and ESP transform 9 are published; the associations below pick
        // 9.
        lists.hip = {9, 1};
        lists.esp = {9};
        hip_conf_publish_transforms(&HCNF, lists);
        a = testsupport::signingIdentity("BHI@1#initiator");
        b = testsupport::signingIdentity("BHI@1#responder");
        ASSERT_TRUE(a && b);
        // Four slots: the two fixture pairs plus one extra that some tests add with pair().
        ASSERT_EQ(hip_assoc_table_alloc(4, 0), 0);
        ASSERT_EQ(dh_cache_init(), 0);
        initiator = pair(a.get(), b.get(), "10.0.0.1", "10.0.0.2");
        // Both sides are built against the same table and the same DH cache entry, so their
        // derived keys can be compared.
        responder = pair(b.get(), a.get(), "10.0.0.2", "10.0.0.1");
        ctx.output = datapath.output();
    }
    void TearDown() override
    {
        hip_assoc_table_free();
        dh_cache_free();
        g_state.store(-1);
    }

    hip_assoc* pair(hi_node* own, hi_node* peer, const char* own_addr, const char* peer_addr)
    {
        // The association belongs to own and names the peer by its HIT.
        hip_assoc* assoc = init_hip_assoc(own, &peer->hit);
        set_state(assoc, I1_SENT); // taken: the next pair gets its own record
        assoc->hi->addrs.addr = address(own_addr, 10500);
        assoc->peer_hi->addrs.addr = address(peer_addr, 10500);
        assoc->hip_transform = 9;
        assoc->esp_transform = 9;
        // With udp set, each sent datagram is preceded by the UDP marker, which is why sentPacket
        // skips HIP_UDP_MARKER_LEN and send results are 4 more than the HIP bytes.
        assoc->udp = 1;
        dh_cache_entry* entry = dh_cache_get(2, false);
        // The association shares the cached DH object, so the entry's count is raised to match.
        ++entry->ref_count;
        assoc->dh = entry->dh;
        assoc->dh_group_id = 2;
        // Every pair receives the same 96 bytes (0, 7, 14, ...), so keys derived on each side from
        // the same puzzle solution agree.
        auto* secret = static_cast<uint8_t*>(malloc(96));
        for (int i = 0; i < 96; ++i)
            secret[i] = static_cast<uint8_t>(i * 7);
        set_secret_key(secret, 96, assoc);
        // Both sides hold the same puzzle, so a solution made by one validates against the other's
        // cookie.
        assoc->cookie = {2, 39, 0, htobe64(0x1122334455667788ull)};
        // Distinct inbound SPIs let the R2 test tell the responder's SPI, 0x2000, apart from the
        // initiator's.
        assoc->spi_in = own == a.get() ? 0x1000 : 0x2000;
        return assoc;
    }

    Parsed sentPacket(const char* name)
    {
        // Exactly one datagram is expected; at(0) still throws if none was sent.
        EXPECT_EQ(datapath.sent.size(), 1u);
        return parse(datapath.sent.at(0).bytes, HIP_UDP_MARKER_LEN, name);
    }

    testsupport::NkLogRecorder log;
    testsupport::FakeClock clock;
    testsupport::FakeDatapath datapath;
    testsupport::HiNodePtr a, b;
    hip_assoc* initiator = nullptr;
    hip_assoc* responder = nullptr;
    hipd_ctx ctx {};
};

TEST_F(HipBuild, I2PassesTheResponderChecks)
{
    // A non-zero R1 generation counter is what puts R1_COUNTER into the I2.
    initiator->peer_hi->r1_gen_counter = 5;
    int sent = hip_send_I2(&ctx, initiator);
    ASSERT_GT(sent, 0);
    Parsed i2 = sentPacket("I2");
    EXPECT_EQ(sent, static_cast<int>(i2.bytes.size()) + 4);
    EXPECT_EQ(i2.order, (std::vector<uint16_t> {PARAM_ESP_INFO, PARAM_R1_COUNTER, PARAM_SOLUTION, PARAM_DIFFIE_HELLMAN,
                                                PARAM_HIP_TRANSFORM, PARAM_ENCRYPTED, PARAM_ESP_TRANSFORM, PARAM_HMAC,
                                                PARAM_HIP_SIGNATURE}));
    // The retransmission copy holds the whole datagram, marker included.
    EXPECT_EQ(initiator->rexmt_cache.len, sent);

    // The puzzle's solution, as the responder checks it.
    const uint8_t* solution = i2[PARAM_SOLUTION].value;
    hip_puzzle answered;
    memcpy(&answered, solution, sizeof answered);
    uint64_t j;
    // The solution value holds the puzzle fields followed by J at byte 12; the HITs are passed
    // initiator first, then responder.
    memcpy(&j, solution + 12, 8);
    EXPECT_EQ(validate_solution(&responder->cookie, &answered, a->hit, b->hit, j), 0);

    // The responder's own keys from the same secret and puzzle.
    responder->cookie_solution = j;
    ASSERT_EQ(compute_keys(responder), 0);
    EXPECT_EQ(ntohs(reinterpret_cast<const tlv_esp_info*>(i2.bytes.data() + i2[PARAM_ESP_INFO].offset)->keymat_index),
              responder->keymat_index);

    Bytes hmac_input = i2.upTo(PARAM_HMAC);
    EXPECT_EQ(validate_hmac(hmac_input.data(), static_cast<int>(hmac_input.size()), i2[PARAM_HMAC].value,
                            i2[PARAM_HMAC].length, assoc_key(responder, KEY_HIP_INT, true), 9),
              0);
    Bytes signed_part = i2.upTo(PARAM_HIP_SIGNATURE);
    EXPECT_EQ(validate_signature(9, signed_part.data(), static_cast<int>(signed_part.size()), i2[PARAM_HIP_SIGNATURE],
                                 nullptr, a->rsa),
              0);

    int plain_len = 0;
    // Decrypting with the responder's own encryption key proves the initiator encrypted with the
    // matching key.
    uint8_t* plain = decrypt_encrypted_tlv(9, assoc_key(responder, KEY_HIP_ENC, true), i2[PARAM_ENCRYPTED], &plain_len);
    ASSERT_NE(plain, nullptr);
    hi_node* read = nullptr;
    EXPECT_GT(read_host_id(&read, plain, plain_len), 0);
    ASSERT_NE(read, nullptr);
    // The decrypted HOST_ID must hash to the initiator's HIT, and its name must survive the round
    // trip.
    EXPECT_EQ(validate_hit(a->hit, read), 1);
    EXPECT_EQ(std::string(read->name, read->name_len), "BHI@1#initiator");
    free_hi_node(read);
    free(plain);

    EVP_PKEY* peer_dh = nullptr;
    int group = 0;
    EXPECT_EQ(read_dh_param(&peer_dh, i2[PARAM_DIFFIE_HELLMAN], &group), 0);
    EXPECT_EQ(group, 2);
    EVP_PKEY_free(peer_dh);
}

TEST_F(HipBuild, I2AnswersPendingEchoRequestsAroundTheSignature)
{
    // Both kinds of echo request are exercised: 0 is signed, 1 is unsigned.
    for (uint8_t unsigned_request : {0, 1}) {
        auto* echo = static_cast<echo_data*>(calloc(1, sizeof(echo_data)));
        echo->length = 4;
        memcpy(echo->data, "\x01\x02\x03\x04", 4);
        echo->unsigned_request = unsigned_request;
        // The pending echo is handed to the association and must be consumed by the send.
        initiator->opaque = echo;
        datapath.sent.clear();
        ASSERT_GT(hip_send_I2(&ctx, initiator), 0);
        Parsed i2 = sentPacket("I2");
        uint16_t type = unsigned_request ? PARAM_ECHO_RESPONSE_UNSIGNED : PARAM_ECHO_RESPONSE_SIGNED;
        ASSERT_TRUE(i2.has(type));
        EXPECT_EQ(Bytes(i2[type].value, i2[type].value + 4), (Bytes {1, 2, 3, 4}));
        EXPECT_EQ(initiator->opaque, nullptr);
        // Unsigned responses follow the signature, so they are not covered by it; signed responses
        // precede it.
        EXPECT_EQ(i2[type].offset > i2[PARAM_HIP_SIGNATURE].offset, unsigned_request == 1);
    }
}

TEST_F(HipBuild, R2PassesTheInitiatorChecks)
{
    // Both sides use the same J, so the initiator's HMAC key matches the one the responder signs
    // with.
    responder->cookie_solution = 42;
    initiator->cookie_solution = 42;
    ASSERT_EQ(compute_keys(responder), 0);
    ASSERT_EQ(compute_keys(initiator), 0);
    ASSERT_GT(hip_send_R2(&ctx, responder), 0);
    Parsed r2 = sentPacket("R2");
    EXPECT_EQ(r2.order, (std::vector<uint16_t> {PARAM_ESP_INFO, PARAM_HMAC_2, PARAM_HIP_SIGNATURE}));
    const auto* esp_info = reinterpret_cast<const tlv_esp_info*>(r2.bytes.data() + r2[PARAM_ESP_INFO].offset);
    // new_spi carries the responder's inbound SPI.
    EXPECT_EQ(ntohl(esp_info->new_spi), 0x2000u);
    EXPECT_EQ(ntohs(esp_info->keymat_index), responder->keymat_index);

    // HMAC_2 covers header, ESP_INFO and the responder's HOST_ID as the
    // initiator knows it from the R1.
    Bytes covered = r2.upTo(PARAM_HMAC_2);
    // The responder's HOST_ID is rebuilt locally, as the initiator would have stored it from the
    // R1, and appended after ESP_INFO.
    Bytes hostid(build_tlv_hostid_len(b.get(), 1));
    build_tlv_hostid(hostid.data(), b.get(), 1, nullptr);
    covered.insert(covered.end(), hostid.begin(), hostid.end());
    // The header length is recomputed over the extended buffer, since the HOST_ID bytes never
    // appear on the wire.
    covered[1] = hip_hdr_len_for(static_cast<int>(covered.size()));
    EXPECT_EQ(validate_hmac(covered.data(), static_cast<int>(covered.size()), r2[PARAM_HMAC_2].value,
                            r2[PARAM_HMAC_2].length, assoc_key(initiator, KEY_HIP_INT, true), 9),
              0);
    Bytes signed_part = r2.upTo(PARAM_HIP_SIGNATURE);
    EXPECT_EQ(validate_signature(9, signed_part.data(), static_cast<int>(signed_part.size()), r2[PARAM_HIP_SIGNATURE],
                                 nullptr, b->rsa),
              0);
}

TEST_F(HipBuild, DsaIdentitySignsAnI2ThePeerVerifies)
{
    testsupport::HiNodePtr dsa = testsupport::signingIdentity("BHI@1#dsa", true);
    ASSERT_TRUE(dsa);
    // This third association uses the extra table slot.
    hip_assoc* assoc = pair(dsa.get(), b.get(), "10.0.0.3", "10.0.0.2");
    ASSERT_GT(hip_send_I2(&ctx, assoc), 0);
    Parsed i2 = sentPacket("I2");
    // A DSA signature is one byte longer than HIP_DSA_SIG_LEN.
    EXPECT_EQ(i2[PARAM_HIP_SIGNATURE].length, 1 + HIP_DSA_SIG_LEN);
    Bytes signed_part = i2.upTo(PARAM_HIP_SIGNATURE);
    EXPECT_EQ(validate_signature(9, signed_part.data(), static_cast<int>(signed_part.size()), i2[PARAM_HIP_SIGNATURE],
                                 dsa->dsa, nullptr),
              0);
}

TEST_F(HipBuild, I2WithoutASignatureOrKeyIsNotSent)
{
    // The fixture key is public only: no signature can be made.
    hiptest::HiPtr public_only = hiptest::rsaIdentity("BHI@1#public");
    // Building the association succeeds; only signing fails.
    hip_assoc* unsigned_assoc = pair(public_only.get(), b.get(), "10.0.0.3", "10.0.0.2");
    EXPECT_EQ(hip_send_I2(&ctx, unsigned_assoc), -1);
    EXPECT_TRUE(log.has("WARNING hip_send_I2: no signature could be made, packet not sent."))
        << testing::PrintToString(log.at("WARNING"));

    // With no key at all, the failure shows up earlier and with a different warning.
    unsigned_assoc->hi->rsa = nullptr;
    log.clear();
    EXPECT_EQ(hip_send_I2(&ctx, unsigned_assoc), -1);
    EXPECT_TRUE(log.has("WARNING hip_send_I2: Failed parsing length from TLV"));
    // Neither failed attempt put anything on the wire.
    EXPECT_TRUE(datapath.sent.empty());
}

TEST_F(HipBuild, EncryptedParameterOnlyUnderAesTransforms)
{
    ASSERT_EQ(compute_keys(initiator), 0);
    const struct {
        uint16_t transform;
        int result; // bytes added for 20 bytes of data, -1 refused
    } cases[] = {{1, 4 + 4 + 16 + 32}, {7, 56}, {8, 56}, {9, 56}, {10, 56}, {5, -1}, {11, -1}, {0, -1}};
    for (const auto& c : cases) {
        initiator->hip_transform = c.transform;
        uint8_t data[20] = {1};
        uint8_t out[128];
        log.clear();
        EXPECT_EQ(write_encrypted_tlv(initiator, out, data, sizeof data), c.result) << c.transform;
        if (c.result < 0) {
            EXPECT_TRUE(log.has("WARNING invalid HIP transform building encrypted TLV")) << c.transform;
        }
    }
}

TEST_F(HipBuild, ParameterSizesAndHeaderLength)
{
    uint8_t packet[256] = {};
    // The 40-byte header fills the buffer start, so the first parameter goes at offset 40.
    build_hip_header(packet, HIP_I2, a->hit, b->hit);
    uint8_t opaque[13] = {};
    // A 4-byte TLV head plus 13 opaque bytes is 17, padded up to 24.
    EXPECT_EQ(build_tlv_echo(packet + 40, PARAM_ECHO_RESPONSE_SIGNED, opaque, 13), 24);
    set_hip_length(packet, 144);
    // The 8-byte multiple beyond the first 8 bytes: (144 - 8) / 8 = 17.
    EXPECT_EQ(packet[1], 17);
    const uint16_t ids[] = {9, 1, 0, 7};
    EXPECT_EQ(build_tlv_transform(packet, false, ids, 4), 8) << "ids up to the first zero";
    // With the flag set, the same ids give 16 bytes.
    EXPECT_EQ(build_tlv_transform(packet, true, ids, 4), 16);
    // The last call wrote length 6 (a zero 16-bit field, then 9, then 1), and 4 + 6 bytes pad to
    // 16.
    EXPECT_EQ(Bytes(packet, packet + 10), (Bytes {0x0f, 0xff, 0, 6, 0, 0, 0, 9, 0, 1}));
}

TEST_F(HipBuild, DiffieHellmanValueKeepsTheGroupSize)
{
    dh_cache_entry* entry = dh_cache_get(2, false);
    uint8_t out[128];
    // A group byte, a 2-byte length and the 96-byte public value give 99 bytes, padded.
    EXPECT_EQ(build_tlv_dh(out, 2, entry->dh), tlv_padded_len(3 + 96));
    // The bytes show length 99, group 2 and value length 96.
    EXPECT_EQ(Bytes(out, out + 7), (Bytes {0x02, 0x01, 0, 99, 2, 0, 96}));
    EXPECT_EQ(build_tlv_dh(out, 2, nullptr), 0);
    EXPECT_TRUE(log.has("WARNING No Diffie Hellman context for DH tlv."));
}

class HipR1 : public HipBuild {
protected:
    void SetUp() override
    {
        HipBuild::SetUp();
        // The counter is set before the cache is built, so the cached R1s include R1_COUNTER.
        b->r1_gen_counter = 3;
        // The R1 cache is built for the identities reachable from my_hi_head, here b alone.
        my_hi_head = b.get();
        ASSERT_EQ(r1_cache_init(), 0);
    }
    void TearDown() override
    {
        // Teardown runs in reverse order: b's cache is freed while b still exists, then the base
        // fixture releases the tables.
        r1_cache_free(b.get());
        my_hi_head = nullptr;
        HipBuild::TearDown();
    }
};

TEST_F(HipR1, CachedR1IsSignedWithPuzzleAndReceiverZeroed)
{
    const r1_cache_entry& slot = b->r1_cache[0];
    ASSERT_GT(slot.len, 0);
    // Cached packets hold no UDP marker, so nothing is skipped.
    Parsed r1 = parse(Bytes(slot.packet, slot.packet + slot.len), 0, "R1");
    EXPECT_EQ(r1.order,
              (std::vector<uint16_t> {PARAM_R1_COUNTER, PARAM_PUZZLE, PARAM_DIFFIE_HELLMAN, PARAM_HIP_TRANSFORM,
                                      PARAM_HOST_ID, PARAM_ESP_TRANSFORM, PARAM_HIP_SIGNATURE_2}));
    EXPECT_EQ(memcmp(r1[PARAM_PUZZLE].value, &slot.current, sizeof slot.current), 0);
    EXPECT_EQ(r1[PARAM_HIP_TRANSFORM].length, 4);

    // The signed copy already has a zero receiver HIT, as in the cache; only the puzzle's
    // per-instance fields are cleared before verifying.
    Bytes signed_part = r1.upTo(PARAM_HIP_SIGNATURE_2);
    memset(signed_part.data() + r1[PARAM_PUZZLE].offset + TLV_HEAD_LEN + 2, 0, 10); // opaque and #I
    EXPECT_EQ(validate_signature(0, signed_part.data(), static_cast<int>(signed_part.size()), r1[PARAM_HIP_SIGNATURE_2],
                                 nullptr, b->rsa),
              0);
    hi_node* read = nullptr;
    // The remaining packet length from HOST_ID onward is given; read_host_id reads only what that
    // parameter needs.
    ASSERT_GT(
        read_host_id(&read, r1.bytes.data() + r1[PARAM_HOST_ID].offset, r1.bytes.size() - r1[PARAM_HOST_ID].offset), 0);
    EXPECT_EQ(validate_hit(b->hit, read), 1);
    free_hi_node(read);
}

TEST_F(HipR1, SentR1CarriesTheInitiatorHitAndControls)
{
    sockaddr_storage src = address("10.0.0.2"), dst = address("10.0.0.1", 10500);
    // The slot is looked up for the initiator's HIT, as hip_send_R1 looks it up.
    int slot = r1_cache_slot(a->hit, false);
    int sent = hip_send_R1(&ctx, sa(src), sa(dst), a->hit, b.get(), HIP_CONTROL_PROBE);
    EXPECT_EQ(sent, b->r1_cache[slot].len + 4);
    Parsed r1 = sentPacket("R1");
    const auto* hdr = reinterpret_cast<const hiphdr*>(r1.bytes.data());
    // Sending fills the receiver HIT and control into the copy sent, while checksum stays 0 on the
    // UDP path.
    EXPECT_EQ(hdr->hit_rcvr, a->hit);
    EXPECT_EQ(ntohs(hdr->control), HIP_CONTROL_PROBE);
    EXPECT_EQ(hdr->checksum, 0);
    EXPECT_TRUE(log.has("INFO Using premade R1 from BHI@1#responder cache slot " + std::to_string(slot) + "."));

    // Emptying the slot makes the next send return 0 without output.
    b->r1_cache[slot].len = 0;
    datapath.sent.clear();
    EXPECT_EQ(hip_send_R1(&ctx, sa(src), sa(dst), a->hit, b.get(), 0), 0) << "an empty slot sends nothing";
    EXPECT_TRUE(datapath.sent.empty());
}

TEST_F(HipR1, IdentityWithoutCounterSendsNoR1Counter)
{
    b->r1_gen_counter = 0;
    // The cache is rebuilt after the counter is cleared, so this build sees 0.
    ASSERT_EQ(r1_cache_init(), 0);
    const r1_cache_entry& slot = b->r1_cache[3];
    Parsed r1 = parse(Bytes(slot.packet, slot.packet + slot.len), 0, "R1");
    EXPECT_FALSE(r1.has(PARAM_R1_COUNTER));
    // Building R1s with a zero counter leaves it at 0.
    EXPECT_EQ(b->r1_gen_counter, 0u);
}

} // namespace
