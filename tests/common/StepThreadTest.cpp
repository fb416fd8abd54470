#include "common/StepThread.h"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <gtest/gtest.h>

#include "common/Predicate0.h"
#include "support/FakeClock.h"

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

// A step that holds its thread inside a pass until the test opens the gate.
class GatedStep : public Predicate0 {
public:
    bool test() override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        return false;
    }
    void waitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return entered_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

TEST(StepThreadTest, WaitStoppedIsFalseAtItsDeadline)
{
    testsupport::FakeClock clock;
    GatedStep step;
    StepThread thread(&step);
    ASSERT_TRUE(thread.start());
    step.waitEntered();
    int64_t before = Clock::monotonicMicros();
    EXPECT_FALSE(thread.waitStopped(5));
    EXPECT_GE(Clock::monotonicMicros() - before, 5'000'000);
    EXPECT_EQ(STEP_THREAD_RUNNING, thread.state());

    // Frozen, the clock cannot reach the deadline: the wait ends on the state.
    clock.freezeSleeps();
    step.open();
    EXPECT_TRUE(thread.waitStopped(5));
}

TEST(StepThreadTest, WaitStoppedEndsWhenTheThreadStopsNotAtTheDeadline)
{
    testsupport::FakeClock clock;
    clock.freezeSleeps();
    GatedStep step;
    StepThread thread(&step);
    ASSERT_TRUE(thread.start());
    step.waitEntered();
    std::thread opener([&] { step.open(); });
    EXPECT_TRUE(thread.waitStopped(1));
    EXPECT_EQ(STEP_THREAD_STOPPED, thread.state());
    opener.join();
}

// The step pauses for an hour of the real clock; only the stop request can
// end the pause before the 30 s bound of the wait.
class PausingStep : public Predicate0 {
public:
    StepThread* thread = nullptr;
    std::atomic<int> passes {0};
    std::atomic<bool> pauseCut {false};
    bool test() override
    {
        ++passes;
        pauseCut = !thread->pause(3600'000'000);
        return true;
    }
};

TEST(StepThreadTest, StopRequestEndsThePauseOfTheStep)
{
    PausingStep step;
    StepThread thread(&step);
    step.thread = &thread;
    ASSERT_TRUE(thread.start());
    while (step.passes.load() == 0) {}
    thread.requestStop();
    EXPECT_TRUE(thread.waitStopped(30));
    EXPECT_TRUE(step.pauseCut.load());
    EXPECT_EQ(1, step.passes.load());
}

TEST(StepThreadTest, StopWithoutAThreadIsImmediate)
{
    CountingStep step(1);
    StepThread thread(&step);
    thread.requestStop();
    EXPECT_EQ(STEP_THREAD_STOPPED, thread.state());
}

} // namespace
