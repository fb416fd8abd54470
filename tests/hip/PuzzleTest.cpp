/*
 * Exercises the HIP puzzle code: the rule puzzle_digest_solves applies to a 20-byte SHA-1 digest,
 * the search in solve_puzzle and the checks in validate_solution, plus lifetime conversion, hex
 * logging and compare_low_bits. Every test starts with g_state at 0 and matches the exact log text
 * written through the fixture's NkLogRecorder. digestOf rebuilds the hash from I, both HITs and J
 * by hand, so a J found by solve_puzzle is checked apart from the code that found it. The expiry
 * test swaps in a clock that gains one second per reading, so the deadline falls after a fixed
 * count of tries.
 */
#include "hip/puzzle.h"

#include <endian.h>

#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/Clock.h"
#include "hip/hip_globals.h"
#include "support/NkLogRecorder.h"

namespace {

// Fixed initiator and responder HITs; both enter every digest, initiator first, so swapping them
// changes every solution.
const hip_hit kInitiator = {0x20, 0x01, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const hip_hit kResponder = {0x20, 0x01, 0x00, 0x1a, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

hip_puzzle puzzle(int k, int lifetime = 39)
{
    hip_puzzle p {};
    p.k = static_cast<uint8_t>(k);
    p.lifetime = static_cast<uint8_t>(lifetime);
    p.i = htobe64(0x0123456789abcdefULL);
    return p;
}

// SHA-1(I | initiator | responder | J), assembled here from the definition.
void digestOf(const hip_puzzle& p, uint64_t j, uint8_t* digest)
{
    // 8 bytes of I, 16 for each HIT and 8 of J make 48. J goes in as its in-memory bytes with no
    // byte-order change, so a J from solve_puzzle verifies here only if the search hashes it the
    // same way.
    uint8_t input[48];
    memcpy(input, &p.i, 8);
    memcpy(input + 8, kInitiator.data(), 16);
    memcpy(input + 24, kResponder.data(), 16);
    memcpy(input + 40, &j, 8);
    EVP_Digest(input, sizeof input, digest, nullptr, EVP_sha1(), nullptr);
}

class Puzzle : public ::testing::Test {
protected:
    // g_state 0 lets the search run; StoppingDaemonEndsTheSearchWithoutASolution stores 1 to end
    // it early.
    void SetUp() override { g_state.store(0); }
    void TearDown() override { g_state.store(-1); }
    testsupport::NkLogRecorder log;
};

// Zero bits are counted from the lowest bit of byte 12 upward through byte 19, so at most 64. With
// byte 12 zero and byte 13 = 0xFC there are 8 + 2 = 10 zero bits: K 10 passes and K 11 fails. Byte
// 19 = 0x80 leaves 56 + 7 = 63.
TEST_F(Puzzle, MatchRuleReadsBytes12To19LeastSignificantFirst)
{
    struct Case {
        const char* name;
        int byte;
        uint8_t value;
        int k;
        bool solved;
    };
    const Case cases[] = {
        {"byte 13 0xFC leaves ten zero bits", 13, 0xFC, 10, true},
        {"byte 13 0xFC is one bit short of eleven", 13, 0xFC, 11, false},
        {"a set bit in byte 12 fails any K", 12, 0x01, 1, false},
        {"bytes 0 to 11 do not count", 11, 0xFF, 64, true},
        {"byte 19 holds the top bits", 19, 0x80, 63, true},
        {"byte 19 set fails K = 64", 19, 0x80, 64, false},
        {"K = 0 is always solved", 12, 0xFF, 0, true},
    };
    for (const Case& c : cases) {
        uint8_t digest[20] = {};
        digest[c.byte] = c.value;
        EXPECT_EQ(puzzle_digest_solves(digest, c.k), c.solved) << c.name;
    }
    uint8_t zero[20] = {};
    // K 65 asks for more bits than bytes 12 to 19 hold, so even an all-zero digest fails.
    EXPECT_FALSE(puzzle_digest_solves(zero, 65));
    // Bytes 18 and 19 zero but byte 12 not: unsolved.
    uint8_t top_clear[20] = {};
    // 0x04 sets bit 2 of byte 12, which leaves only two low zero bits against a K of 10.
    top_clear[12] = 0x04;
    EXPECT_FALSE(puzzle_digest_solves(top_clear, 10));
}

TEST_F(Puzzle, ZeroDifficultyNeedsNoWork)
{
    hip_puzzle p = puzzle(0);
    uint64_t j = 99;
    // solve_puzzle replaces the 99 in j with 0 at once; with K 0 any J verifies, all ones
    // included.
    EXPECT_EQ(solve_puzzle(&p, &j, kInitiator, kResponder), 0);
    EXPECT_EQ(j, 0u);
    EXPECT_TRUE(log.has("INFO Cookie has zero difficulty, using zero solution."));
    for (uint64_t any : {0ULL, 1ULL, 0xffffffffffffffffULL})
        EXPECT_EQ(validate_solution(&p, &p, kInitiator, kResponder, any), 0);
}

TEST_F(Puzzle, SolvedPuzzleVerifiesAndItsDigestEndsInKZeroBits)
{
    hip_puzzle p = puzzle(10);
    uint64_t j = 0;
    ASSERT_EQ(solve_puzzle(&p, &j, kInitiator, kResponder), 0);
    uint8_t digest[20];
    digestOf(p, j, digest);
    // For K 10, all 8 bits of byte 12 and the low two bits of byte 13 (mask 0x03) must be zero.
    EXPECT_EQ(digest[12], 0);
    EXPECT_EQ(digest[13] & 0x03, 0);
    EXPECT_EQ(validate_solution(&p, &p, kInitiator, kResponder, j), 0);
    EXPECT_TRUE(log.has("INFO Cookie verified ok."));
    // Lifetime 39 is shown as 128 seconds, 2 to the power 39 − 32, as LifetimeSeconds also checks.
    EXPECT_TRUE(log.has("INFO (k=10 lifetime=39 (128 seconds) opaque=0 I=0x123456789abcdef)"));
}

TEST_F(Puzzle, SolutionMustCopyThePuzzle)
{
    hip_puzzle p = puzzle(10);
    uint64_t j = 0;
    ASSERT_EQ(solve_puzzle(&p, &j, kInitiator, kResponder), 0);
    struct Case {
        void (*change)(hip_puzzle&);
        const char* warning;
    };
    const Case cases[] = {
        {[](hip_puzzle& s) { s.opaque = htons(1); },
         "WARNING Puzzle and solution have different opaque data: puzzle 0x0, solution 0x1"},
        {[](hip_puzzle& s) { s.k = 9; }, "WARNING Puzzle and solution have different K's: puzzle 10, solution 9"},
        {[](hip_puzzle& s) { s.i = htobe64(5); },
         "WARNING Puzzle and solution have different I's: puzzle 0x123456789abcdef, solution 0x5"},
    };
    for (const Case& c : cases) {
        hip_puzzle solution = p;
        c.change(solution);
        // Cleared for each case, so log.has sees only this case's warning.
        log.clear();
        // Each case alters one field of a copy of the solved puzzle while J stays valid, so the -1
        // and the warning come from the differing field.
        EXPECT_EQ(validate_solution(&p, &solution, kInitiator, kResponder, j), -1) << c.warning;
        EXPECT_TRUE(log.has(c.warning)) << c.warning;
    }
    // A null on either side returns -1; the first argument is reported as cookie_r, the second as
    // cookie_i.
    EXPECT_EQ(validate_solution(nullptr, &p, kInitiator, kResponder, j), -1);
    EXPECT_TRUE(log.has("WARNING validate_solution(): cookie_r is NULL."));
    EXPECT_EQ(validate_solution(&p, nullptr, kInitiator, kResponder, j), -1);
    EXPECT_TRUE(log.has("WARNING validate_solution(): cookie_i is NULL."));
}

// Every reading of the clock moves it one second on, so the search sees its
// lifetime run out after a fixed number of tries, whatever the machine.
class SteppingClock : public Clock::ClockSource {
public:
    // Installs itself as Clock's source and clears it again when destroyed, so an instance must
    // not outlive the test that made it.
    SteppingClock() { Clock::setSource(this); }
    ~SteppingClock() override { Clock::setSource(nullptr); }
    // Each reading adds one second and returns the new time; wallMicros reads it without moving
    // it, and sleepMicros returns at once.
    int64_t monotonicMicros() override { return now_ += 1'000'000; }
    int64_t wallMicros() override { return now_; }
    void sleepMicros(int64_t) override {}

private:
    std::atomic<int64_t> now_ {0};
};

TEST_F(Puzzle, UnsolvablePuzzleEndsWhenItsLifetimeHasPassed)
{
    SteppingClock clock;
    // K 65 can never be met, so the search runs until the one-second lifetime of exponent 32 is
    // spent.
    hip_puzzle p = puzzle(65, 32); // one second
    uint64_t j = 0;
    EXPECT_EQ(solve_puzzle(&p, &j, kInitiator, kResponder), PUZZLE_EXPIRED);
    EXPECT_EQ(PUZZLE_EXPIRED, -34);
    EXPECT_TRUE(log.has("WARNING Couldn't solve puzzle within lifetime of 1 (10000 tries)."));
    // j holds whatever the failed search left, and K 65 makes validate_solution reject it.
    EXPECT_EQ(validate_solution(&p, &p, kInitiator, kResponder, j), -1);
    EXPECT_TRUE(log.has("WARNING Cookie did not pass verification."));
}

TEST_F(Puzzle, StoppingDaemonEndsTheSearchWithoutASolution)
{
    g_state.store(1);
    hip_puzzle p = puzzle(65);
    uint64_t j = 7;
    // With g_state 1 the search returns -1 and leaves j at its input value 7.
    EXPECT_EQ(solve_puzzle(&p, &j, kInitiator, kResponder), -1);
    EXPECT_EQ(j, 7u);
}

TEST_F(Puzzle, LifetimeSeconds)
{
    // The values fit 2 to the power (exponent − 32): 39 gives 128 and 32 gives 1. 31 gives 0, and
    // 255 yields 2^30 rather than 2^223.
    EXPECT_EQ(puzzle_lifetime_seconds(39), 128);
    EXPECT_EQ(puzzle_lifetime_seconds(32), 1);
    EXPECT_EQ(puzzle_lifetime_seconds(31), 0);
    EXPECT_EQ(puzzle_lifetime_seconds(255), int64_t {1} << 30);
}

TEST_F(Puzzle, HexDumpsAtTrace)
{
    uint8_t data[48];
    for (int n = 0; n < 48; ++n)
        data[n] = static_cast<uint8_t>(n);
    log_hex20(data);
    // At the default debug level neither dump logs anything.
    EXPECT_TRUE(log.lines().empty());
    hip_options.debug = BasicLog::TRACE;
    log_hex20(data);
    log_hex48(data);
    // Restores the default options before the checks, so no later test runs at TRACE.
    hip_options_defaults();
    // log_hex20 writes five 4-byte groups on one line. log_hex48 writes 16 bytes per line in a
    // single record joined by newlines.
    EXPECT_TRUE(log.has("INFO  00010203 04050607 08090a0b 0c0d0e0f 10111213"));
    EXPECT_TRUE(log.has("INFO  00010203 04050607 08090a0b 0c0d0e0f\n 10111213 14151617 18191a1b 1c1d1e1f\n"
                        " 20212223 24252627 28292a2b 2c2d2e2f"));
}

TEST_F(Puzzle, CompareLowBits)
{
    const uint8_t a[10] = {0xff, 0xff, 0x12, 0, 0, 0, 0, 0, 0, 0x80};
    const uint8_t b[8] = {0x12, 0, 0, 0, 0, 0, 0, 0};
    // The two arrays differ only in the 0x80 of a's last byte: K 63 gives 0, K 64 gives 1, and K
    // 65 or -1 both give -1.
    EXPECT_EQ(compare_low_bits(a, 10, b, 8, 63), 0);
    EXPECT_EQ(compare_low_bits(a, 10, b, 8, 64), 1);
    EXPECT_EQ(compare_low_bits(a, 10, b, 8, 65), -1);
    EXPECT_EQ(compare_low_bits(a, 10, b, 8, -1), -1);
}

} // namespace
