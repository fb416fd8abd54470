/*
 * Exercises Runnable, which runs a function on a thread of its own and passes it the Runnable, a
 * stop flag to poll and an argument. LoopUntilStopped records what its body was called with and
 * spins until that flag turns non-zero. The tests use it to check run, stop, join, requestStop and
 * the destructor from the caller's side. The stop-right-after-run race is looped inside
 * testsupport::runInChild, so its outcome is read from the child's exit result.
 */
#include "common/Runnable.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "support/ChildProcess.h"

namespace {

// Runs until asked to stop, counting its starts.
struct LoopUntilStopped {
    std::atomic<int> starts {0};
    std::atomic<Runnable*> seenRunnable {nullptr};
    // Starts at a non-null value, so the later check for nullptr proves the body really stored the
    // argument it was handed.
    std::atomic<void*> seenArg {reinterpret_cast<void*>(1)};

    RunnableFunction function()
    {
        return [this](Runnable* runnable, std::atomic<int32_t>* stop, void* arg) {
            seenRunnable = runnable;
            seenArg = arg;
            ++starts;
            // The body never returns by itself: only a non-zero stop flag, set through stop() or
            // requestStop(), ends it.
            while (stop->load() == 0)
                std::this_thread::yield();
        };
    }
};

TEST(RunnableTest, RunsUntilStoppedAndStartsOnlyOneThread)
{
    LoopUntilStopped body;
    Runnable runnable("looper", body.function());
    EXPECT_FALSE(runnable.isRunning());
    runnable.run();
    // A second run() while the thread is alive must not start another one; the starts count of 1
    // below checks this.
    runnable.run();
    EXPECT_TRUE(runnable.isRunning());
    runnable.stop();
    EXPECT_FALSE(runnable.isRunning());
    EXPECT_EQ(1, body.starts.load());
    EXPECT_EQ(&runnable, body.seenRunnable.load());
    // The Runnable was built without an argument, so the body must have been handed nullptr.
    EXPECT_EQ(nullptr, body.seenArg.load());
}

TEST(RunnableTest, StopRightAfterRunIsNotLost)
{
    // Were the stop flag cleared by the new thread itself, a stop that came
    // before the thread got going would be wiped out and stop() would hang.
    auto result = testsupport::runInChild(
        [] {
            // 200 rounds give the run-then-stop race many chances to lose the stop and hang the
            // child.
            for (int i = 0; i < 200; ++i) {
                LoopUntilStopped body;
                Runnable runnable("looper", body.function());
                runnable.run();
                runnable.stop();
            }
        },
        20);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(0, result.exitStatus);
}

TEST(RunnableTest, RunsAgainAfterTheFunctionReturned)
{
    std::atomic<int> calls {0};
    Runnable runnable("once", [&](Runnable*, std::atomic<int32_t>*, void*) { ++calls; });
    runnable.run();
    runnable.join();
    EXPECT_FALSE(runnable.isRunning());
    runnable.run();
    runnable.join();
    // The function has already returned and been joined, so this join has no thread and must
    // return at once.
    runnable.join(); // nothing left to join
    EXPECT_EQ(2, calls.load());
}

TEST(RunnableTest, RequestStopOnlyAsks)
{
    LoopUntilStopped body;
    Runnable runnable("looper", body.function());
    runnable.requestStop(); // not running: nothing to ask
    EXPECT_FALSE(runnable.stopRequested());
    runnable.run();
    runnable.requestStop();
    EXPECT_TRUE(runnable.stopRequested());
    // The body can only end because requestStop set the flag, so this join finishing proves the
    // request reached it.
    runnable.join();
    EXPECT_FALSE(runnable.isRunning());
}

TEST(RunnableTest, DestructorStopsTheThread)
{
    LoopUntilStopped body;
    {
        Runnable runnable("looper", body.function());
        runnable.run();
    }
    // Reaching this line means the destructor stopped and ended the endless body when the scope
    // closed.
    EXPECT_EQ(1, body.starts.load());
    Runnable never("idle", body.function());
    // stop() on a Runnable that never ran must return without waiting for anything.
    never.stop();
}

} // namespace
