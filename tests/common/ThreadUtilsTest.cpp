/*
 * Tests the thread helpers in three groups. waitUntil runs under a fake clock that moves only when
 * the code sleeps, the real sleep helpers are held to lower bounds, and thread naming must keep
 * the old name when Linux refuses a new one.
 */
#include "common/ThreadUtils.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "common/Clock.h"
#include "common/PortableMutex.h"
#include "common/Predicate0.h"
#include "common/TimeUtils.h"
#include "support/FakeClock.h"

namespace {

// The clock moves only when the code under test sleeps.
class FakeClockTest : public ::testing::Test {
protected:
    testsupport::FakeClock clock_ {1000000};
};

class Never : public Predicate0 {
public:
    bool test() override { return false; }
};

class Always : public Predicate0 {
public:
    bool test() override { return true; }
};

TEST_F(FakeClockTest, WaitUntilReturnsAtOnceWhenAlreadyTrue)
{
    Always always;
    EXPECT_TRUE(waitUntil(always, 0));
    // A predicate that is already true is answered without reading the clock or sleeping.
    EXPECT_EQ(0, clock_.reads());
    EXPECT_EQ(0, clock_.sleeps());
}

TEST_F(FakeClockTest, WaitUntilWithZeroTimeoutSleepsAtMostOnce)
{
    Never never;
    EXPECT_FALSE(waitUntil(never, 0));
    EXPECT_LE(clock_.sleeps(), 1);
}

TEST_F(FakeClockTest, WaitUntilSeesTheConditionBetweenSleeps)
{
    class AfterThreeTests : public Predicate0 {
    public:
        bool test() override { return ++calls > 3; }
        int calls = 0;
    } predicate;
    EXPECT_TRUE(waitUntil(predicate, 1000000));
    // The predicate turns true on its fourth call, which is reached after only two sleeps.
    EXPECT_EQ(2, clock_.sleeps());
}

TEST_F(FakeClockTest, WaitUntilRestartsItsDeadlineWhenTheClockGoesBack)
{
    // After three sleeps the wall clock is set back by 130 ms.
    class ClockSetBack : public Predicate0 {
    public:
        explicit ClockSetBack(testsupport::FakeClock& clock) : clock_(clock) {}
        bool test() override
        {
            if (clock_.sleeps() == 3 && !done) {
                // This is 130 ms back from 1030000, where three sleeps had taken the clock from
                // 1000000.
                clock_.set(900000);
                done = true;
            }
            return false;
        }
        testsupport::FakeClock& clock_;
        bool done = false;
    } predicate(clock_);
    EXPECT_FALSE(waitUntil(predicate, 50000));
    // A full 50 ms timeout counted from the new time, not the old deadline.
    EXPECT_EQ(960000, Clock::monotonicMicros());
}

TEST(ThreadUtilsTest, SleepMicrosReturnsAtOnceForZeroAndNegative)
{
    for (int64_t micros : {int64_t(0), int64_t(-1), int64_t(-5000000)}) {
        int64_t start = monotonicMicros();
        sleepMicros(micros);
        // Staying under 100 ms shows that zero and negative durations are not turned into a long
        // wait.
        EXPECT_LT(monotonicMicros() - start, 100000) << micros;
    }
}

TEST(ThreadUtilsTest, SleepsLastAtLeastTheTimeAsked)
{
    int64_t start = monotonicMicros();
    sleepMicros(20000);
    EXPECT_GE(monotonicMicros() - start, 20000);

    start = currentTimeMicros();
    sleepUntilPrecise(15000);
    EXPECT_GE(currentTimeMicros() - start, 15000 - 4);
}

TEST(ThreadUtilsTest, SetThreadNameNamesTheCallingThreadAndKeepsItOnRefusal)
{
    std::string named, afterEmpty, afterLong, afterNull;
    std::thread worker([&] {
        // Runs on its own thread, since setThreadName names the calling thread and the test thread
        // keeps its name.
        setThreadName("worker-1");
        getThreadName(named);
        // "<anonymous thread>" is 18 bytes: Linux refuses it.
        setThreadName("");
        getThreadName(afterEmpty);
        setThreadName(nullptr);
        getThreadName(afterNull);
        // Sixteen characters plus the terminating NUL exceed Linux's 16-byte thread name limit, so
        // this name is refused as well.
        setThreadName("a-name-of-16-byt");
        getThreadName(afterLong);
    });
    worker.join();
    EXPECT_EQ("worker-1", named);
    EXPECT_EQ("worker-1", afterEmpty);
    EXPECT_EQ("worker-1", afterNull);
    EXPECT_EQ("worker-1", afterLong);
}

} // namespace
