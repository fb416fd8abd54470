// The table of spent I2s: a digest lasts as long as an R1 slot of the own
// identity still hands out or accepts its puzzle, and the table stays small
// however many exchanges there are.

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

// A few digests per pair, the newest kept; and a bound on them all, the
// oldest going first.
TEST_F(I2Spent, TableKeepsTheNewestWithinItsBounds)
{
    for (uint32_t n = 1; n <= kI2SpentPerPeer + 1; ++n)
        i2_spent_record(bravo.get(), alpha->hit, heldPuzzle(), digestNumber(n));
    EXPECT_EQ(i2_spent_count(), size_t(kI2SpentPerPeer));
    EXPECT_FALSE(i2_spent_find(bravo->hit, alpha->hit, digestNumber(1)));
    for (uint32_t n = 2; n <= kI2SpentPerPeer + 1; ++n)
        EXPECT_TRUE(i2_spent_find(bravo->hit, alpha->hit, digestNumber(n))) << n;

    i2_spent_clear();
    hip_hit initiator = alpha->hit;
    for (uint32_t n = 0; n <= kI2SpentMax; ++n) {
        memcpy(initiator.data() + 8, &n, sizeof n);
        i2_spent_record(bravo.get(), initiator, heldPuzzle(), digestNumber(n));
    }
    EXPECT_EQ(i2_spent_count(), kI2SpentMax);
    uint32_t oldest = 0;
    memcpy(initiator.data() + 8, &oldest, sizeof oldest);
    EXPECT_FALSE(i2_spent_find(bravo->hit, initiator, digestNumber(0)));
    uint32_t newest = kI2SpentMax;
    memcpy(initiator.data() + 8, &newest, sizeof newest);
    EXPECT_TRUE(i2_spent_find(bravo->hit, initiator, digestNumber(newest)));
}

} // namespace
