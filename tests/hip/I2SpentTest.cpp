// The tables of spent I2s: the responder's digest lasts as long as an R1
// slot of the own identity still hands out or accepts its puzzle, the
// relay's until newer ones push it out, and each table stays small however
// many exchanges there are.

#include <functional>

#include "HipBexFixture.h"

namespace {

class I2Spent : public HipBex {
protected:
    static i2_digest digestNumber(uint32_t n)
    {
        i2_digest out {};
        memcpy(out.data(), &n, sizeof n);
        return out;
    }
    uint64_t heldPuzzle() const { return bravo->r1_cache[0].current.i; }
};

// Slot 0's puzzle is current until the first renewal, then previous until
// slot 0 is rebuilt again (the ninth renewal): the digest goes with it.
TEST_F(I2Spent, DigestLastsWhileItsPuzzleCanBeAnswered)
{
    const i2_digest digest = digestNumber(1);
    i2_spent_record(bravo.get(), alpha->hit, heldPuzzle(), digest);
    EXPECT_TRUE(i2_spent_find(bravo->hit, alpha->hit, digest));
    EXPECT_FALSE(i2_spent_find(alpha->hit, alpha->hit, digest)) << "another own identity";
    EXPECT_FALSE(i2_spent_find(bravo->hit, bravo->hit, digest)) << "another initiator";
    EXPECT_FALSE(i2_spent_find(bravo->hit, alpha->hit, digestNumber(2)));
    for (int renewal = 1; renewal <= R1_CACHE_SIZE; ++renewal) {
        r1_cache_regenerate();
        EXPECT_TRUE(i2_spent_find(bravo->hit, alpha->hit, digest)) << renewal;
    }
    r1_cache_regenerate();
    EXPECT_FALSE(i2_spent_find(bravo->hit, alpha->hit, digest));
    EXPECT_EQ(i2_spent_count(), 0u);
}

// A relay cannot know the responder's puzzles: its digests outlast them,
// and the responder's table is not the relay's.
TEST_F(I2Spent, RelayDigestLastsWhateverThePuzzles)
{
    const i2_digest digest = digestNumber(1);
    i2_spent_relay_record(bravo->hit, alpha->hit, digest);
    for (int renewal = 0; renewal <= R1_CACHE_SIZE + 1; ++renewal)
        r1_cache_regenerate();
    EXPECT_TRUE(i2_spent_relay_find(bravo->hit, alpha->hit, digest));
    EXPECT_FALSE(i2_spent_relay_find(alpha->hit, bravo->hit, digest)) << "the other direction";
    EXPECT_FALSE(i2_spent_find(bravo->hit, alpha->hit, digest));
    EXPECT_EQ(i2_spent_count(), 0u);
    i2_spent_clear();
    EXPECT_EQ(i2_spent_relay_count(), 0u);
}

// A few digests per pair, the newest kept; and a bound on them all, the
// oldest going first: both tables.
TEST_F(I2Spent, TableKeepsTheNewestWithinItsBounds)
{
    struct Table {
        const char* name;
        std::function<void(const hip_hit&, const i2_digest&)> record;
        std::function<bool(const hip_hit&, const i2_digest&)> find;
        std::function<size_t()> count;
    } tables[] = {
        {"responder",
         [&](const hip_hit& initiator, const i2_digest& d) {
             i2_spent_record(bravo.get(), initiator, heldPuzzle(), d);
         },
         [&](const hip_hit& initiator, const i2_digest& d) { return i2_spent_find(bravo->hit, initiator, d); },
         i2_spent_count},
        {"relay",
         [&](const hip_hit& initiator, const i2_digest& d) { i2_spent_relay_record(bravo->hit, initiator, d); },
         [&](const hip_hit& initiator, const i2_digest& d) { return i2_spent_relay_find(bravo->hit, initiator, d); },
         i2_spent_relay_count},
    };
    for (const Table& t : tables) {
        SCOPED_TRACE(t.name);
        i2_spent_clear();
        for (uint32_t n = 1; n <= kI2SpentPerPeer + 1; ++n)
            t.record(alpha->hit, digestNumber(n));
        EXPECT_EQ(t.count(), size_t(kI2SpentPerPeer));
        EXPECT_FALSE(t.find(alpha->hit, digestNumber(1)));
        for (uint32_t n = 2; n <= kI2SpentPerPeer + 1; ++n)
            EXPECT_TRUE(t.find(alpha->hit, digestNumber(n))) << n;

        i2_spent_clear();
        hip_hit initiator = alpha->hit;
        for (uint32_t n = 0; n <= kI2SpentMax; ++n) {
            memcpy(initiator.data() + 8, &n, sizeof n);
            t.record(initiator, digestNumber(n));
        }
        EXPECT_EQ(t.count(), kI2SpentMax);
        uint32_t oldest = 0;
        memcpy(initiator.data() + 8, &oldest, sizeof oldest);
        EXPECT_FALSE(t.find(initiator, digestNumber(0)));
        uint32_t newest = kI2SpentMax;
        memcpy(initiator.data() + 8, &newest, sizeof newest);
        EXPECT_TRUE(t.find(initiator, digestNumber(newest)));
    }
}

// Relay and responder see one digest for every copy of an I2: what lies
// outside the signed part (the checksum, parameters after the signature)
// does not count, any signed byte does.
TEST_F(I2Spent, DigestCoversTheSignedPartOnly)
{
    Bytes i2(512, 0);
    build_hip_header(i2.data(), HIP_I2, alpha->hit, bravo->hit);
    int len = HIP_HDR_LEN + build_tlv_esp_info(i2.data() + HIP_HDR_LEN, 0, 0, 0xabc0);
    set_hip_length(i2.data(), len);
    len += build_tlv_signature(alpha.get(), 0, i2.data(), len);
    set_hip_length(i2.data(), len);
    i2.resize(len);
    i2_digest plain {}, other {};
    ASSERT_TRUE(i2_spent_digest(i2.data(), int(i2.size()), &plain));

    Bytes changed = i2;
    changed[4] ^= 0x5a; // the checksum
    const uint8_t unsignedParam[8] = {0xf8, 0x0d, 0, 4, 1, 2, 3, 4}; // a type above the signature's
    changed.insert(changed.end(), unsignedParam, unsignedParam + sizeof unsignedParam);
    set_hip_length(changed.data(), int(changed.size()));
    ASSERT_TRUE(i2_spent_digest(changed.data(), int(changed.size()), &other));
    EXPECT_EQ(other, plain);

    changed = i2;
    changed[HIP_HDR_LEN + 12] ^= 1; // the new SPI
    ASSERT_TRUE(i2_spent_digest(changed.data(), int(changed.size()), &other));
    EXPECT_NE(other, plain);

    Bytes unsignedI2(i2.begin(), i2.begin() + HIP_HDR_LEN + 16);
    set_hip_length(unsignedI2.data(), int(unsignedI2.size()));
    EXPECT_FALSE(i2_spent_digest(unsignedI2.data(), int(unsignedI2.size()), &other));
}

} // namespace
