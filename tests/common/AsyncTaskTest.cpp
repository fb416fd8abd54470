/*
 * Exercises the AsyncTask state machine through a subclass that counts its startup, shutdown and
 * poll hook calls and lets the test choose whether startup is accepted. The tests drive the public
 * asyncStartup, asyncShutdown and asyncPoll calls in different orders and check the resulting
 * state: created, running, stopping, stopped or failed.
 */
#include "common/AsyncTask.h"

#include <gtest/gtest.h>

namespace {

class TestTask : public AsyncTask {
public:
    explicit TestTask(bool accept = true) : AsyncTask("test task"), accept_(accept) {}
    ~TestTask() = default;

    // Takes the task lock and returns the first state from CREATED to FAILED that stateIs matches,
    // or 0 if none does; this relies on those state constants being consecutive.
    int32_t currentState()
    {
        ScopedLock guard(&taskLock());
        for (int32_t s = ASYNC_TASK_CREATED; s <= ASYNC_TASK_FAILED; ++s)
            if (stateIs(s))
                return s;
        return 0;
    }

    int startups = 0;
    int shutdowns = 0;
    int polls = 0;

protected:
    // Returning false here makes asyncStartup fail the task.
    bool startup(ScopedLock&) override
    {
        ++startups;
        return accept_;
    }
    void shutdown(ScopedLock&) override { ++shutdowns; }
    void poll(ScopedLock&) override
    {
        // The work ends at the second poll.
        if (++polls == 2)
            setState(ASYNC_TASK_STOPPED);
    }

private:
    bool accept_;
};

// asyncPoll returns false while the task is running or stopping and true once it has stopped; the
// second poll during stopping sets STOPPED, and later polls run no hook.
TEST(AsyncTaskTest, RunsThroughStartupShutdownAndPoll)
{
    TestTask task;
    EXPECT_EQ(ASYNC_TASK_CREATED, task.currentState());
    EXPECT_TRUE(task.asyncStartup());
    EXPECT_EQ(ASYNC_TASK_RUNNING, task.currentState());
    EXPECT_FALSE(task.asyncPoll());
    EXPECT_EQ(0, task.polls); // poll runs only while stopping

    task.asyncShutdown();
    EXPECT_EQ(ASYNC_TASK_STOPPING, task.currentState());
    EXPECT_EQ(1, task.shutdowns);
    EXPECT_FALSE(task.asyncPoll());
    EXPECT_TRUE(task.asyncPoll());
    EXPECT_EQ(ASYNC_TASK_STOPPED, task.currentState());
    EXPECT_TRUE(task.asyncPoll());
    EXPECT_EQ(2, task.polls);
}

// The second startup calls no hook and turns the running task into FAILED, which asyncPoll reports
// as finished.
TEST(AsyncTaskTest, SecondStartupFailsTheTask)
{
    TestTask task;
    EXPECT_TRUE(task.asyncStartup());
    EXPECT_FALSE(task.asyncStartup());
    EXPECT_EQ(ASYNC_TASK_FAILED, task.currentState());
    EXPECT_EQ(1, task.startups);
    EXPECT_TRUE(task.asyncPoll());

    // A failed task stays failed; shutdown calls no hook.
    task.asyncShutdown();
    EXPECT_EQ(ASYNC_TASK_FAILED, task.currentState());
    EXPECT_EQ(0, task.shutdowns);
}

TEST(AsyncTaskTest, RefusedStartupFailsTheTask)
{
    TestTask task(false);
    EXPECT_FALSE(task.asyncStartup());
    EXPECT_EQ(ASYNC_TASK_FAILED, task.currentState());
}

// Shutdown of a task that never started goes straight to STOPPED without hooks, and a later
// startup fails it.
TEST(AsyncTaskTest, ShutdownBeforeStartupStopsWithoutHooks)
{
    TestTask task;
    task.asyncShutdown();
    EXPECT_EQ(ASYNC_TASK_STOPPED, task.currentState());
    EXPECT_TRUE(task.asyncPoll());
    EXPECT_EQ(0, task.startups + task.shutdowns + task.polls);
    EXPECT_FALSE(task.asyncStartup());
    EXPECT_EQ(ASYNC_TASK_FAILED, task.currentState());
}

} // namespace
