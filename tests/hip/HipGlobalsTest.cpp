// Waiting for the engine's stop: the waiters wake when the state is set.

#include "hip/hip_globals.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "support/FakeClock.h"

namespace {

class HipGlobals : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_g_state(-1);
        set_g_state(0);
    }
    void TearDown() override { set_g_state(-1); }
};

TEST_F(HipGlobals, StopWakesAWaiterLongBeforeItsBound)
{
    // A bound of a minute: were the waiter not woken, it would still be
    // waiting when the 10 s guard below gives up.
    auto waiter = std::async(std::launch::async, [] { return hipd_wait_stopped(60'000'000); });
    set_g_state(1);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST_F(HipGlobals, WaitWhileRunningIsFalseAtItsDeadline)
{
    testsupport::FakeClock clock;
    int64_t before = Clock::monotonicMicros();
    EXPECT_FALSE(hipd_wait_stopped(5'000'000));
    EXPECT_GE(Clock::monotonicMicros() - before, 5'000'000);
}

TEST_F(HipGlobals, EveryStateButRunningEndsTheWaitAtOnce)
{
    testsupport::FakeClock clock;
    for (int state : {-1, 1, 2}) {
        set_g_state(-1);
        set_g_state(state);
        EXPECT_TRUE(hipd_wait_stopped(5'000'000)) << state;
        hipd_wait_for_stop();
    }
    EXPECT_EQ(clock.sleeps(), 0);
}

} // namespace
