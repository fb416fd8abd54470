#include "hip/keymat.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "hip/hip_assoc.h"
#include "support/NkLogRecorder.h"

namespace {

const hip_hit kLow = {0x20, 0x01, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const hip_hit kHigh = {0x20, 0x01, 0x00, 0x1f, 0xee, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const uint8_t kI[8] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
const uint8_t kJ[8] = {0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8};

// A fixed 192-byte secret in which byte n is n * 7 + 3 truncated to a byte: byte 40 is 283, stored
// as 27.
std::vector<uint8_t> secret()
{
    std::vector<uint8_t> s(192);
    for (size_t n = 0; n < s.size(); ++n)
        s[n] = static_cast<uint8_t>(n * 7 + 3);
    return s;
}

// One-shot SHA-1 through EVP_Digest into a 20-byte buffer.
std::vector<uint8_t> sha1(const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> digest(20);
    EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha1(), nullptr);
    return digest;
}

// K1 = SHA-1(S | H1 | H2 | I | J | 1), Kn = SHA-1(S | K(n-1) | n), n to 57,
// put together here block by block from the definition.
std::vector<uint8_t> referenceKeymat()
{
    std::vector<uint8_t> s = secret();
    std::vector<uint8_t> input = s;
    // kLow goes first: the two HITs first differ at byte 3 (0x10 against 0x1f), so the lesser HIT
    // leads whichever end computes it.
    input.insert(input.end(), kLow.begin(), kLow.end());
    input.insert(input.end(), kHigh.begin(), kHigh.end());
    input.insert(input.end(), kI, kI + 8);
    input.insert(input.end(), kJ, kJ + 8);
    input.push_back(1);
    std::vector<uint8_t> block = sha1(input);
    std::vector<uint8_t> keymat = block;
    // 57 blocks of 20 bytes make 1140 bytes, the length the first test requires KEYMAT_FILLED to
    // match.
    for (int n = 2; n <= 57; ++n) {
        input = s;
        input.insert(input.end(), block.begin(), block.end());
        input.push_back(static_cast<uint8_t>(n));
        block = sha1(input);
        keymat.insert(keymat.end(), block.begin(), block.end());
    }
    return keymat;
}

// One end of an association: own and peer HIT, the shared secret, I and J.
struct End {
    // Both suites default to 9, the suite most tests use.
    End(const hip_hit& own, const hip_hit& peer, int hip_suite = 9, int esp_suite = 9)
    {
        assoc.hi = new_hi_node();
        assoc.peer_hi = new_hi_node();
        assoc.hi->hit = own;
        assoc.peer_hi->hit = peer;
        std::vector<uint8_t> s = secret();
        // The destructor frees assoc.dh_secret, so the secret goes in as a malloc'd buffer of its
        // own.
        uint8_t* copy = static_cast<uint8_t*>(malloc(s.size()));
        memcpy(copy, s.data(), s.size());
        set_secret_key(copy, static_cast<int>(s.size()), &assoc);
        memcpy(&assoc.cookie.i, kI, 8);
        memcpy(&assoc.cookie_solution, kJ, 8);
        assoc.hip_transform = static_cast<uint16_t>(hip_suite);
        assoc.esp_transform = static_cast<uint16_t>(esp_suite);
    }
    ~End()
    {
        free_hi_node(assoc.hi);
        free_hi_node(assoc.peer_hi);
        free(assoc.dh_secret);
    }
    // Copies the bytes of slot n; an empty slot gives an empty vector, which the tests use to
    // check unused slots.
    std::vector<uint8_t> slot(int n) const
    {
        const hip_key& key = assoc.keys[n];
        return std::vector<uint8_t>(key.key, key.key + key.length);
    }
    hip_assoc assoc {};
};

// The slice [from, from + length) of the reference, to compare with one key slot.
std::vector<uint8_t> bytes(const std::vector<uint8_t>& keymat, int from, int length)
{
    return std::vector<uint8_t>(keymat.begin() + from, keymat.begin() + from + length);
}

TEST(Keymat, BothRolesDeriveTheReferenceKeymat)
{
    std::vector<uint8_t> expected = referenceKeymat();
    // The initiator owns kHigh and the responder kLow, so agreement shows the HITs are ordered
    // rather than taken own-first.
    End initiator(kHigh, kLow), responder(kLow, kHigh);
    ASSERT_EQ(compute_keymat(&initiator.assoc), 0);
    ASSERT_EQ(compute_keymat(&responder.assoc), 0);
    EXPECT_EQ(std::vector<uint8_t>(initiator.assoc.keymat.begin(), initiator.assoc.keymat.begin() + KEYMAT_FILLED),
              expected);
    // This compares the whole storage, including the tail beyond KEYMAT_FILLED.
    EXPECT_EQ(initiator.assoc.keymat, responder.assoc.keymat);
    // The storage's tail is never written.
    for (int n = KEYMAT_FILLED; n < KEYMAT_SIZE; ++n)
        EXPECT_EQ(initiator.assoc.keymat[n], 0) << n;
}

TEST(Keymat, RefusesMissingInputs)
{
    testsupport::NkLogRecorder log;
    EXPECT_EQ(compute_keymat(nullptr), -1);
    EXPECT_TRUE(log.has("WARNING no hip_a in compute_keymat()"));

    End end(kLow, kHigh);
    free_hi_node(end.assoc.peer_hi);
    end.assoc.peer_hi = nullptr;
    EXPECT_EQ(compute_keymat(&end.assoc), -1);
    EXPECT_TRUE(log.has("WARNING no peer HIT in compute_keymat()"));

    End no_secret(kLow, kHigh);
    // Without a secret, compute_keys must fail before drawing anything, so keymat_index stays 0.
    free(no_secret.assoc.dh_secret);
    no_secret.assoc.dh_secret = nullptr;
    EXPECT_EQ(compute_keys(&no_secret.assoc), -1);
    EXPECT_EQ(no_secret.assoc.keymat_index, 0);

    EXPECT_EQ(set_secret_key(nullptr, 10, &end.assoc), -1);
    EXPECT_TRUE(log.has("WARNING set_secret_key() passed in null key"));
}

TEST(Keymat, Suite9DrawsHipKeysThenEspKeysFromIndex128)
{
    std::vector<uint8_t> keymat = referenceKeymat();
    End end(kLow, kHigh);
    ASSERT_EQ(compute_keys(&end.assoc), 0);
    // Four HIP keys of 32 bytes each: 4 × 32 = 128.
    EXPECT_EQ(end.assoc.keymat_index, 128);
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(end.assoc.keys[slot].type, 9);
        EXPECT_EQ(end.slot(slot), bytes(keymat, 32 * slot, 32)) << slot;
    }
    EXPECT_EQ(end.assoc.keys[4].length, 0);

    // Drawing from the current index 128, four more 32-byte keys end at 256, returned and stored
    // as the new index.
    EXPECT_EQ(draw_keys(&end.assoc, ESP_KEYS, end.assoc.keymat_index), 256);
    EXPECT_EQ(end.assoc.keymat_index, 256);
    for (int slot = 4; slot < 8; ++slot)
        EXPECT_EQ(end.slot(slot), bytes(keymat, 128 + 32 * (slot - 4), 32)) << slot;
    // The HIP keys stay.
    EXPECT_EQ(end.slot(0), bytes(keymat, 0, 32));
}

TEST(Keymat, Suite11GcmKeysTake36BytesAndNoAuthenticationKey)
{
    std::vector<uint8_t> keymat = referenceKeymat();
    End end(kLow, kHigh, 9, 11);
    ASSERT_EQ(compute_keys(&end.assoc), 0);
    // Suite 11 has 36-byte encryption keys and no authentication key: 128 + 36 + 0 + 36 + 0 = 200.
    EXPECT_EQ(draw_keys(&end.assoc, ESP_KEYS, 128), 128 + 72);
    EXPECT_EQ(end.slot(4), bytes(keymat, 128, 36));
    EXPECT_EQ(end.slot(5).size(), 0u);
    EXPECT_EQ(end.slot(6), bytes(keymat, 164, 36));
    EXPECT_EQ(end.slot(7).size(), 0u);
    EXPECT_EQ(end.assoc.keys[5].type, 11);
    EXPECT_EQ(transform_e_type(11), ESP_E_AES_GCM);
    EXPECT_EQ(transform_a_type(11), ESP_A_NONE);
    EXPECT_EQ(enc_iv_length(11), 0);
    EXPECT_EQ(transform_e_type(9), ESP_E_AES_CBC);
    EXPECT_EQ(transform_a_type(9), ESP_A_HMAC_SHA256);
    EXPECT_EQ(auth_key_length(9), 32);
    for (int outside : {0, 13, -1, 0xffff})
        EXPECT_EQ(enc_key_length(outside) + auth_key_length(outside) + transform_e_type(outside), 0) << outside;
}

TEST(Keymat, EspSuite9From1100RunsOutAtKey5)
{
    testsupport::NkLogRecorder log;
    std::vector<uint8_t> keymat = referenceKeymat();
    End end(kLow, kHigh);
    ASSERT_EQ(compute_keys(&end.assoc), 0);
    // Key 4 takes bytes 1100 to 1132, but key 5 would need up to 1164, past the 1140 filled. The
    // draw fails, keeps key 4, and leaves keymat_index at 128.
    EXPECT_EQ(draw_keys(&end.assoc, ESP_KEYS, 1100), -1);
    EXPECT_TRUE(log.has("WARNING No more keymat material for key 5!"));
    EXPECT_EQ(end.slot(4), bytes(keymat, 1100, 32));
    EXPECT_EQ(end.slot(5).size(), 0u);
    EXPECT_EQ(end.assoc.keymat_index, 128);
}

// Every suite, drawn as late as the filled KEYMAT allows and one byte later:
// the last key ends exactly at the filled length or the draw fails.
TEST(Keymat, NoKeyReachesPastTheFilledKeymat)
{
    End end(kLow, kHigh);
    ASSERT_EQ(compute_keymat(&end.assoc), 0);
    // Poison the unfilled tail: no drawn key may carry these bytes.
    std::fill(end.assoc.keymat.begin() + KEYMAT_FILLED, end.assoc.keymat.end(), 0xEE);
    for (int suite = 1; suite <= 12; ++suite) {
        // Two directions of encryption plus authentication key: suite 9 gives 2 × (32 + 32) = 128,
        // so its last draw starts 128 bytes before the filled end.
        int total = 2 * (enc_key_length(suite) + auth_key_length(suite));
        if (total == 0)
            continue;
        for (hip_key_set set : {HIP_KEYS, ESP_KEYS}) {
            // Both transforms are set, so the suite applies whichever set is drawn.
            end.assoc.hip_transform = end.assoc.esp_transform = static_cast<uint16_t>(suite);
            EXPECT_EQ(draw_keys(&end.assoc, set, KEYMAT_FILLED - total), KEYMAT_FILLED) << suite;
            EXPECT_EQ(draw_keys(&end.assoc, set, KEYMAT_FILLED - total + 1), -1) << suite;
            for (const hip_key& key : end.assoc.keys)
                for (int n = 0; n < key.length; ++n)
                    ASSERT_NE(key.key[n], 0xEE) << suite;
        }
    }
}

TEST(Keymat, UnsupportedSuiteGivesEmptySlots)
{
    End end(kLow, kHigh, 2, 2);
    ASSERT_EQ(compute_keys(&end.assoc), 0);
    EXPECT_EQ(end.assoc.keymat_index, 0);
    // A negative start and one past the filled length are both refused, and the index is left
    // alone.
    EXPECT_EQ(draw_keys(&end.assoc, ESP_KEYS, -1), -1);
    EXPECT_EQ(draw_keys(&end.assoc, ESP_KEYS, KEYMAT_FILLED + 1), -1);
    EXPECT_EQ(end.assoc.keymat_index, 0);
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(end.assoc.keys[slot].type, 2);
        EXPECT_EQ(end.assoc.keys[slot].length, 0);
    }
}

// What one end sends with, the other receives with.
TEST(Keymat, OutgoingKeysOfOneEndAreIncomingKeysOfTheOther)
{
    End low(kLow, kHigh), high(kHigh, kLow);
    for (End* end : {&low, &high}) {
        ASSERT_EQ(compute_keys(&end->assoc), 0);
        ASSERT_EQ(draw_keys(&end->assoc, ESP_KEYS, 128), 256);
    }
    for (hip_key_kind kind : {KEY_HIP_ENC, KEY_HIP_INT, KEY_ESP_ENC, KEY_ESP_AUTH}) {
        // One end's outgoing key of each kind must equal the other end's incoming key, and an
        // end's two directions must differ.
        EXPECT_EQ(memcmp(assoc_key(&low.assoc, kind, false), assoc_key(&high.assoc, kind, true), 32), 0) << kind;
        EXPECT_EQ(memcmp(assoc_key(&high.assoc, kind, false), assoc_key(&low.assoc, kind, true), 32), 0) << kind;
        EXPECT_NE(memcmp(assoc_key(&low.assoc, kind, false), assoc_key(&low.assoc, kind, true), 32), 0) << kind;
    }
    // The greater HIT sends with the greater-to-lesser slots 0, 1, 4, 5.
    EXPECT_EQ(assoc_key(&high.assoc, KEY_ESP_AUTH, false), high.assoc.keys[5].key);
    EXPECT_EQ(assoc_key(&low.assoc, KEY_HIP_ENC, false), low.assoc.keys[2].key);
}

} // namespace
