/*
 * Tests the per-identity R1 cache, whose eight slots each hold a prebuilt packet, a current and
 * possibly a previous puzzle, and a reference into the shared DH key-pair cache. The fixture
 * configures DH group 2 and the transform lists and makes one RSA identity the head of my_hi_head.
 * It then builds the DH cache before the R1 cache and tears them down in the reverse order. Tests
 * call r1_cache_regenerate, which renews one slot per call in turn. They check slot choice by
 * r1_cache_slot, how puzzles carry over, the DH reference counts, pair expiry and the generation
 * counter, with a FakeClock moving time.
 */
#include "hip/r1_cache.h"

#include <set>

#include <gtest/gtest.h>

#include "HipTestKeys.h"
#include "hip/dh_cache.h"
#include "hip/hip_conf.h"
#include "support/FakeClock.h"
#include "support/NkLogRecorder.h"

namespace {

hip_hit initiator(uint8_t b0, uint8_t b4, uint8_t b8, uint8_t b12)
{
    // Only bytes 0, 4, 8 and 12 vary, the ones r1_cache_slot sums.
    return hip_hit {b0, 0x01, 0x00, 0x10, b4, 0, 0, 0, b8, 0, 0, 0, b12, 0, 0, 7};
}

bool samePuzzle(const hip_puzzle& a, const hip_puzzle& b)
{
    // Compares every byte of the two puzzles at once.
    return memcmp(&a, &b, sizeof a) == 0;
}

// One own identity with its cache built, as the main loop leaves it at start.
class R1Cache : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Order matters: the transforms are published and the identity made the head before
        // dh_cache_init, and the DH cache must exist before r1_cache_init points each slot at an
        // entry.
        hip_conf_defaults(&HCNF);
        HCNF.dh_group = 2;
        hip_transforms lists {};
        lists.hip = {9, 1};
        lists.esp = {9, 11};
        hip_conf_publish_transforms(&HCNF, lists);
        // The fixture takes ownership of the identity and frees it with free_hi_node in TearDown.
        identity = hiptest::rsaIdentity("BHI@1#own").release();
        my_hi_head = identity;
        ASSERT_EQ(dh_cache_init(), 0);
        ASSERT_EQ(r1_cache_init(), 0);
    }
    void TearDown() override
    {
        // Slots go first because they hold references into the identity and the DH cache, and the
        // DH cache is freed last.
        r1_cache_free(identity);
        free_hi_node(identity);
        my_hi_head = nullptr;
        dh_cache_free();
    }
    r1_cache_entry& slot(int n) { return identity->r1_cache[n]; }
    // Distinct EVP_PKEY pointers in use across the eight slots.
    std::set<EVP_PKEY*> keyPairs()
    {
        std::set<EVP_PKEY*> pairs;
        for (const r1_cache_entry& s : identity->r1_cache)
            pairs.insert(s.dh_entry->dh);
        return pairs;
    }

    testsupport::NkLogRecorder log;
    testsupport::FakeClock clock;
    hi_node* identity = nullptr;
};

TEST_F(R1Cache, InitBuildsEverySlotOnOneSharedKeyPair)
{
    EXPECT_TRUE(log.has("INFO Initializing R1 cache entries for identity BHI@1#own (8 slots)."));
    // Each slot gets K 10, lifetime 39, opaque 0 and its own random I. All eight take a reference
    // on the head DH entry, hence a ref_count of 8.
    std::set<uint64_t> random_i;
    for (const r1_cache_entry& s : identity->r1_cache) {
        EXPECT_EQ(s.current.k, 10);
        EXPECT_EQ(s.current.lifetime, 39);
        EXPECT_EQ(s.current.opaque, 0);
        EXPECT_FALSE(s.has_previous);
        EXPECT_NE(s.packet, nullptr);
        EXPECT_EQ(s.dh_entry, dh_cache);
        random_i.insert(s.current.i);
    }
    EXPECT_EQ(random_i.size(), 8u);
    EXPECT_EQ(dh_cache->ref_count, 8);
}

TEST_F(R1Cache, SlotFollowsTheHitBytesAndTheSecret)
{
    hip_hit hit = initiator(0x20, 1, 2, 3);
    // The slot also depends on a secret, so only shifts relative to this first slot are checked.
    int first = r1_cache_slot(hit, false);
    EXPECT_EQ(r1_cache_slot(hit, false), first);
    // Only bytes 0, 4, 8 and 12 count, summed mod 8.
    hip_hit other = hit;
    other[5] = 0xff;
    other[15] = 0x11;
    EXPECT_EQ(r1_cache_slot(other, false), first);
    EXPECT_EQ(r1_cache_slot(initiator(0x20, 1, 2, 3 + 5), false), (first + 5) % 8);
    // Byte 4 going from 1 to 0xff adds 254 to the sum, and 254 mod 8 moves the slot by 6.
    EXPECT_EQ(r1_cache_slot(initiator(0x20, 0xff, 2, 3), false), (first + 0xfe) % 8);
}

TEST_F(R1Cache, RegenerationKeepsThePreviousPuzzle)
{
    hip_puzzle before = slot(0).current;
    uint64_t built = slot(0).created;
    // 300 seconds pass, so the rebuilt slot's created stamp must be larger.
    clock.advance(300'000'000);
    // One call renews slot 0 only: its current puzzle becomes previous and a new one is drawn.
    r1_cache_regenerate();
    EXPECT_TRUE(slot(0).has_previous);
    EXPECT_TRUE(samePuzzle(slot(0).previous, before));
    EXPECT_FALSE(samePuzzle(slot(0).current, before));
    EXPECT_GT(slot(0).created, built);
    EXPECT_FALSE(slot(1).has_previous) << "one slot per renewal";
    EXPECT_EQ(dh_cache->ref_count, 8) << "the slot gave back its use and took it again";
}

// Whatever renewal falls between an R1 and its I2, the I2 finds its puzzle
// under the current or the previous secret, as current or previous puzzle.
TEST_F(R1Cache, I2AnsweringTheLastPuzzleStillMatchesAfterARenewal)
{
    hip_hit hit = initiator(0x20, 0x31, 0x42, 0x53);
    // Sixteen renewals cover every slot twice, including each renewal of the slot this hit maps
    // to.
    for (int renewal = 0; renewal < 16; ++renewal) {
        hip_puzzle sent = slot(r1_cache_slot(hit, false)).current;
        r1_cache_regenerate();
        bool found = false;
        for (bool previous_secret : {false, true}) {
            const r1_cache_entry& s = slot(r1_cache_slot(hit, previous_secret));
            found = found || samePuzzle(s.current, sent) || (s.has_previous && samePuzzle(s.previous, sent));
        }
        EXPECT_TRUE(found) << "renewal " << renewal;
    }
}

TEST_F(R1Cache, KeyPairTakenByAnI2IsNotOfferedAgain)
{
    // What the I2 handler does with the pair of the slot it matched.
    dh_cache_entry* taken = slot(3).dh_entry;
    // Marking the pair as no longer current forces the next rebuild to take a fresh current pair
    // from the DH cache.
    ++taken->ref_count;
    taken->is_current = false;

    r1_cache_regenerate();
    EXPECT_NE(slot(0).dh_entry, taken);
    EXPECT_TRUE(slot(0).dh_entry->is_current);
    for (int n = 1; n < 8; ++n)
        EXPECT_EQ(slot(n).dh_entry, taken) << "slot " << n << " keeps its pair until rebuilt";
    r1_cache_regenerate();
    // Slot 1, when rebuilt, reuses the new pair slot 0 got. The taken pair's count of 9 loses one
    // reference for slot 0 and one for slot 1, leaving 7.
    EXPECT_EQ(slot(1).dh_entry, slot(0).dh_entry);
    EXPECT_EQ(taken->ref_count, 7);
}

TEST_F(R1Cache, ExpiredPairLeavesOnceTheLastSlotIsRebuilt)
{
    // With a 10-second DH lifetime and 11 seconds passed, dh_cache_expire retires the pair that
    // every slot shares.
    HCNF.dh_lifetime = 10;
    dh_cache_entry* old = dh_cache;
    clock.advance(11'000'000);
    dh_cache_expire();
    EXPECT_FALSE(old->is_current);
    for (int n = 0; n < 8; ++n)
        r1_cache_regenerate();
    EXPECT_EQ(old->ref_count, 0);
    EXPECT_EQ(keyPairs().count(old->dh), 0u);
    // With no reference left, this call removes the retired pair.
    dh_cache_expire();
    // The retired pair is gone: what is left is all current.
    for (dh_cache_entry* entry = dh_cache; entry != nullptr; entry = entry->next)
        EXPECT_TRUE(entry->is_current);
}

TEST_F(R1Cache, GenerationCounterMovesOnlyWhenSet)
{
    for (int n = 0; n < 8; ++n)
        r1_cache_regenerate();
    // A full pass leaves a zero counter at 0.
    EXPECT_EQ(identity->r1_gen_counter, 0u);

    identity->r1_gen_counter = 5;
    // Calling init again with the counter at 5 raises it to 6.
    ASSERT_EQ(r1_cache_init(), 0);
    EXPECT_EQ(identity->r1_gen_counter, 6u);
    for (int n = 0; n < 7; ++n)
        r1_cache_regenerate();
    EXPECT_EQ(identity->r1_gen_counter, 6u);
    r1_cache_regenerate();
    // The counter moves once per full pass, after slot 7 has been renewed.
    EXPECT_EQ(identity->r1_gen_counter, 7u) << "after slot 7";
}

TEST_F(R1Cache, UnusableGroupBuildsNoSlot)
{
    // Freeing first makes the failing init start from empty slots; group 1 makes it fail and leave
    // slot 0 without a packet.
    r1_cache_free(identity);
    HCNF.dh_group = 1;
    EXPECT_EQ(r1_cache_init(), -1);
    EXPECT_EQ(slot(0).packet, nullptr);
}

} // namespace
