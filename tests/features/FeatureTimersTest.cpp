/*
 * Tests the timer and delayed-call scheduler against a fake clock. Each test registers
 * CountingTimer objects with a period in seconds, advances the clock, and calls runTimers or
 * runDelayedCalls by hand. It then checks how many runs happened and at what clock times. The
 * during hook lets a test act from inside a callback, for example to consume time or to
 * re-register a timer. TearDown removes both timers and drains delayed calls, so nothing carries
 * into the next test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "features/FeatureTimers.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

namespace {

using testsupport::kSecond;

// Counts its own runs, then calls during if it is set, so the hook already sees the incremented
// count.
struct CountingTimer : TimedFeatureInterface {
    void doPeriodic() override
    {
        ++runs;
        if (during)
            during();
    }
    int runs = 0;
    std::function<void()> during;
};

class FeatureTimers : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (CountingTimer* timer : {&first, &second})
            removeTimer(timer);
        // Removal comes first. The 1000-second jump then makes the delayed calls these tests queue
        // (at most 5 s out) due, so the next line empties that queue.
        clock.advance(1000 * kSecond);
        runDelayedCalls();
    }

    // Moves time in steps and ticks after each; the run count after every tick.
    std::vector<int> tickEvery(int64_t step, int ticks, CountingTimer& timer)
    {
        std::vector<int> counts;
        for (int i = 0; i < ticks; ++i) {
            clock.advance(step);
            runTimers();
            // Recorded after the tick, so each value is the total including any run that tick
            // caused.
            counts.push_back(timer.runs);
        }
        return counts;
    }

    testsupport::FakeClock clock;
    CountingTimer first;
    CountingTimer second;
};

TEST_F(FeatureTimers, PeriodOneRunsAtTheFirstTickASecondLaterThenOnEveryTick)
{
    registerTimer(&first, 1);
    // A tick at the moment of registration runs nothing: a period-1 timer is not due at once.
    runTimers();
    EXPECT_EQ(0, first.runs);
    // The first tick at 0.5 s sees 0 runs and the one at 1 s sees 1. Each 3-second step is longer
    // than the period, yet each tick adds exactly one run, not three.
    EXPECT_EQ((std::vector<int> {0, 1}), tickEvery(kSecond / 2, 2, first));
    EXPECT_EQ((std::vector<int> {2, 3, 4}), tickEvery(3 * kSecond, 3, first));
}

TEST_F(FeatureTimers, PeriodTenFirstRunsWithinItsPeriodThenEveryPeriod)
{
    // The first-run offset comes from rand(), so several seeds are tried. Each must give a first
    // run in (registered, registered + 10 s] and the next run exactly 10 s later. Within 20
    // one-second ticks that is exactly two runs, since a third would fall after 20 s.
    for (unsigned seed : {1u, 2u, 3u, 7u, 11u, 42u}) {
        srand(seed);
        std::vector<int64_t> runTimes;
        first.during = [&] { runTimes.push_back(clock.monotonicMicros()); };
        int64_t registered = clock.monotonicMicros();
        registerTimer(&first, 10);
        tickEvery(kSecond, 20, first);
        ASSERT_EQ(2u, runTimes.size()) << "seed " << seed;
        EXPECT_GT(runTimes[0], registered) << "seed " << seed;
        EXPECT_LE(runTimes[0], registered + 10 * kSecond) << "seed " << seed;
        EXPECT_EQ(runTimes[0] + 10 * kSecond, runTimes[1]) << "seed " << seed;
        // Removed at the end of each round, so the next seed's registration starts from no timer
        // rather than an existing one.
        removeTimer(&first);
    }
}

TEST_F(FeatureTimers, NextRunIsDueOnePeriodAfterALongRunReturned)
{
    registerTimer(&first, 1);
    // The callback consumes 15 s, so the run returns at 16 s. The expected counts put the next run
    // one period after that return: the tick at 16.5 s still sees 1 and the tick at 17 s sees 2.
    first.during = [this] { clock.advance(15 * kSecond); };
    clock.advance(kSecond);
    runTimers();
    ASSERT_EQ(1, first.runs);
    first.during = nullptr;
    EXPECT_EQ((std::vector<int> {1, 2}), tickEvery(kSecond / 2, 2, first));
}

TEST_F(FeatureTimers, RegisteringAgainLeavesOneTimer)
{
    registerTimer(&first, 5);
    registerTimer(&first, 5);
    // The trigger makes the timer due now; a duplicate entry would show as two runs on this tick.
    triggerTimer(&first);
    runTimers();
    EXPECT_EQ(1, first.runs);
}

TEST_F(FeatureTimers, TriggerMakesARegisteredTimerDueAndAddsNone)
{
    registerTimer(&first, 60);
    triggerTimer(&first);
    // second was never registered, so triggering it neither runs it nor registers it, even 100 s
    // later.
    triggerTimer(&second);
    runTimers();
    EXPECT_EQ(1, first.runs);
    clock.advance(100 * kSecond);
    runTimers();
    EXPECT_EQ(0, second.runs);
}

TEST_F(FeatureTimers, CallbackMayRemoveOrRegisterItsOwnTimerAgain)
{
    constexpr uint32_t kNewPeriod = 30;
    registerTimer(&first, 1);
    registerTimer(&second, 1);
    // Both callbacks change the timer list while runTimers is iterating it: first removes itself,
    // and second registers itself again with a new period.
    first.during = [this] { removeTimer(&first); };
    int64_t registeredAgain = 0;
    second.during = [&] {
        second.during = nullptr;
        registeredAgain = clock.monotonicMicros();
        registerTimer(&second, kNewPeriod);
    };
    // The offset the new registration draws, found with the same seed: one
    // that is not 0, so that it shows whether it was kept.
    unsigned seed = 1;
    // Moves the seed forward until the first rand() % 30 is nonzero. The seed is then set again to
    // read that offset, and once more so that the re-registration inside the callback draws the
    // same first value.
    for (srand(seed); rand() % kNewPeriod == 0; srand(++seed)) {}
    srand(seed);
    const int64_t offset = rand() % kNewPeriod;
    srand(seed);

    std::vector<int64_t> secondRuns;
    clock.advance(kSecond);
    runTimers();
    ASSERT_EQ(1, first.runs);
    ASSERT_EQ(1, second.runs);
    second.during = [&] { secondRuns.push_back(clock.monotonicMicros()); };
    for (int tick = 0; tick < 2 * int(kNewPeriod); ++tick) {
        clock.advance(kSecond);
        runTimers();
    }
    EXPECT_EQ(1, first.runs);
    // With offset o, the first run comes (30 - o) s after re-registration; for example, o = 7
    // gives 23 s, with the next run 30 s after that. Both fall within the 60 one-second ticks.
    const int64_t firstDue = registeredAgain + (int64_t(kNewPeriod) - offset) * kSecond;
    EXPECT_EQ((std::vector<int64_t> {firstDue, firstDue + kNewPeriod * kSecond}), secondRuns);
}

TEST_F(FeatureTimers, PeriodZeroIsRefusedAndLogged)
{
    testsupport::LogCapture logs;
    registerTimer(&first, 0);
    clock.advance(10 * kSecond);
    runTimers();
    EXPECT_EQ(0, first.runs);
    EXPECT_EQ(1, logs.count("ERROR", "registerTimer: a period of 0 is refused"));
}

TEST_F(FeatureTimers, DelayedCallsRunOnceWhenDue)
{
    std::vector<std::string> ran;
    addDelayedCall([&] { ran.push_back("five"); }, 5);
    // Delay 0 is due on the same call. Delay 5 waits until exactly 5 s have passed, and the second
    // call at that time shows the call ran only once.
    addDelayedCall([&] { ran.push_back("zero"); }, 0);
    runDelayedCalls();
    EXPECT_EQ((std::vector<std::string> {"zero"}), ran);
    clock.advance(4 * kSecond);
    runDelayedCalls();
    EXPECT_EQ((std::vector<std::string> {"zero"}), ran);
    clock.advance(kSecond);
    runDelayedCalls();
    runDelayedCalls();
    EXPECT_EQ((std::vector<std::string> {"zero", "five"}), ran);
}

} // namespace
