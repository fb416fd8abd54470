#include "common/StepThread.h"

#include <atomic>
#include <climits>
#include <memory>
#include <gtest/gtest.h>

#include "common/Predicate0.h"

namespace {

class CountingStep : public Predicate0 {
public:
    explicit CountingStep(int limit) : limit_(limit) {}
    bool test() override { return ++calls < limit_; }
    std::atomic<int> calls {0};

private:
    int limit_;
};

TEST(StepThreadTest, StopsWhenTheStepReturnsFalse)
{
    CountingStep step(5);
    StepThread thread(&step);
    ASSERT_TRUE(thread.start());
    EXPECT_TRUE(thread.waitStopped(5));
    EXPECT_EQ(STEP_THREAD_STOPPED, thread.state());
    EXPECT_EQ(5, step.calls.load());
}

TEST(StepThreadTest, StopsOnRequest)
{
    CountingStep step(INT_MAX); // never ends by itself
    StepThread thread(&step);
    ASSERT_TRUE(thread.start());
    while (step.calls.load() == 0) {}
    thread.requestStop();
    EXPECT_TRUE(thread.waitStopped(5));
}

// The owner frees the thread object as soon as it sees "stopped"; a stop asked
// before the thread ran must therefore be acknowledged by the thread itself.
TEST(StepThreadTest, StopBeforeTheThreadRunsIsAcknowledgedByTheThread)
{
    for (int round = 0; round < 4; ++round) {
        CountingStep step(INT_MAX);
        auto thread = std::make_unique<StepThread>(&step);
        ASSERT_TRUE(thread->start());
        thread->requestStop();
        ASSERT_TRUE(thread->waitStopped(5));
        thread.reset(); // under ASan a late touch by the thread is reported
    }
}

TEST(StepThreadTest, StopWithoutAThreadIsImmediate)
{
    CountingStep step(1);
    StepThread thread(&step);
    thread.requestStop();
    EXPECT_EQ(STEP_THREAD_STOPPED, thread.state());
}

} // namespace
