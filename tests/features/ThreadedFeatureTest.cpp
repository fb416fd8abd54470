/*
 * Tests ThreadedFeature, which calls work() repeatedly on one worker thread until stop. With the
 * period of 100 used here, the expectations place calls about 100 ms apart on the test clock.
 * CallTimes records each call's clock time and thread, and counts calls made after stop returned,
 * which the tests expect to be none.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "features/ThreadedFeature.h"
#include "support/FakeClock.h"
#include "support/WaitFor.h"

namespace {

// Microseconds per millisecond, the unit of monotonicMicros.
constexpr int64_t kMilli = 1000;

// Notes the test clock's time and the thread of every call.
class CallTimes : public ThreadedFeature {
public:
    CallTimes() : ThreadedFeature(100, "threadedtest") {}
    void work() override
    {
        std::lock_guard<std::mutex> guard(mutex);
        times.push_back(Clock::monotonicMicros());
        threads.insert(std::this_thread::get_id());
        if (stopReturned.load())
            ++late;
    }
    std::vector<int64_t> read()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return times;
    }

    std::mutex mutex;
    std::vector<int64_t> times;
    std::set<std::thread::id> threads;
    std::atomic<bool> stopReturned {false};
    int late = 0;
};

TEST(ThreadedFeature, CallsEveryPeriodUntilStopped)
{
    testsupport::FakeClock clock;
    CallTimes feature;
    int64_t started = clock.monotonicMicros();
    feature.run();
    // A second run while already running must not start another worker, so every call comes from
    // one thread.
    feature.run();
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::vector<int64_t> times = feature.read();
        return !times.empty() && times.back() > started + 1000 * kMilli;
    }));
    feature.stop();
    feature.stopReturned.store(true);
    EXPECT_FALSE(feature.isRunning());

    std::vector<int64_t> times = feature.read();
    size_t inFirstSecond = 0;
    for (int64_t time : times) {
        if (time <= started + 1000 * kMilli)
            ++inFirstSecond;
    }
    // At 100 ms per call about ten calls fall in the first second; the range 9 to 11 allows one
    // call either way.
    EXPECT_GE(inFirstSecond, 9u);
    EXPECT_LE(inFirstSecond, 11u);
    EXPECT_GE(times.front(), started + 100 * kMilli);
    EXPECT_EQ(1u, feature.threads.size());
    EXPECT_EQ(0, feature.late);
}

TEST(ThreadedFeature, StopBeforeTheLoopRunsDoesNothing)
{
    testsupport::FakeClock clock;
    CallTimes feature;
    // stop without run leaves the feature stopping but not running.
    feature.stop();
    EXPECT_FALSE(feature.isRunning());
    EXPECT_TRUE(feature.isStopping());
}

TEST(ThreadedFeature, StopRightAfterRunEndsTheWorker)
{
    testsupport::FakeClock clock;
    // Run followed at once by stop is repeated, so that stop arriving before the worker's first
    // step is exercised; the worker must still end with no late call.
    for (int round = 0; round < 20; ++round) {
        CallTimes feature;
        feature.run();
        feature.stop();
        feature.stopReturned.store(true);
        EXPECT_FALSE(feature.isRunning());
        EXPECT_TRUE(feature.isStopping());
        EXPECT_EQ(0, feature.late);
    }
}

} // namespace
