/*
 * Checks that the real Clock moves forward and sleeps at least as long as asked. It also checks
 * that a FakeClock, while it lives, answers every Clock call with its own monotonic and wall
 * times, moves both on sleep, and hands back to the real clock when it goes out of scope.
 */
#include <gtest/gtest.h>

#include "common/Clock.h"
#include "support/FakeClock.h"

TEST(Clock, RealClockMovesForwardAndSleeps)
{
    const int64_t start = Clock::monotonicMicros();
    Clock::sleepMicros(2000);
    EXPECT_GE(Clock::monotonicMicros() - start, 2000);
    EXPECT_GT(Clock::wallMicros(), 1'500'000'000'000'000);
}

TEST(Clock, FakeClockServesEveryCallerUntilItGoes)
{
    {
        // Monotonic starts at 5000 and wall runs 100 ahead, so 5100; the 250 µs sleep moves both,
        // giving wall 5350 before the one-hour shift.
        testsupport::FakeClock clock(5000, 100);
        EXPECT_EQ(Clock::monotonicMicros(), 5000);
        EXPECT_EQ(Clock::wallMicros(), 5100);
        Clock::sleepMicros(250);
        EXPECT_EQ(Clock::monotonicMicros(), 5250);
        clock.shiftWall(-3600'000'000);
        EXPECT_EQ(Clock::wallMicros(), 5350 - 3600'000'000);
        EXPECT_EQ(clock.sleeps(), 1);
    }
    EXPECT_GT(Clock::monotonicMicros(), 5250);
}
