/*
 * Tests a job queue that runs AsyncJob objects one at a time on a worker thread. Jobs posted
 * before or after start run in posting order. stop waits for the job in progress, cancels it
 * through any Cancellable it installed, and leaves queued jobs for a later start. A throwing job
 * is logged and the queue carries on. Journal collects entries from the worker and the test thread
 * under one mutex, so their order can be compared. Gates are atomics that a job polls with
 * waitFor, letting the test hold a job in progress while it acts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "features/JobQueue.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace {

// What the jobs and the test did, in order, from any thread.
class Journal {
public:
    void add(const std::string& entry)
    {
        std::lock_guard<std::mutex> guard(mutex);
        entries.push_back(entry);
    }
    std::vector<std::string> read()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return entries;
    }
    size_t size() { return read().size(); }

private:
    std::mutex mutex;
    std::vector<std::string> entries;
};

class JobQueueRun : public ::testing::Test {
protected:
    // A job that notes its start, waits for its gate when it has one, and
    // notes its end.
    AsyncJob* job(const std::string& name, std::atomic<bool>* gate = nullptr)
    {
        return new AsyncJob(
            [this, name, gate](AsyncJob*) {
                journal.add("begin " + name);
                // The job stays in progress until the test stores true in its gate.
                if (gate != nullptr)
                    testsupport::waitFor([gate] { return gate->load(); });
                journal.add("end " + name);
            },
            name);
    }

    Journal journal;
    JobQueue queue;
};

TEST_F(JobQueueRun, JobsRunOneAfterAnotherBetweenTheirLogRecords)
{
    testsupport::LogCapture logs(BasicLog::DEBUG);
    std::atomic<bool> gate {false};
    queue.start();
    queue.postJob(job("first", &gate));
    queue.postJob(job("second"));
    // One entry means first has begun and is held at its gate, while second waits in the queue.
    // Opening the gate lets both finish, giving four entries.
    ASSERT_TRUE(testsupport::waitFor([&] { return journal.size() == 1; }));
    gate.store(true);
    ASSERT_TRUE(testsupport::waitFor([&] { return journal.size() == 4; }));
    queue.stop();
    EXPECT_EQ((std::vector<std::string> {"begin first", "end first", "begin second", "end second"}), journal.read());
    std::vector<std::string> jobLines;
    for (const std::string& line : logs.lines()) {
        if (line.find("Async job") != std::string::npos)
            jobLines.push_back(line);
    }
    // Each job's started and complete lines bracket it, and no two jobs overlap.
    EXPECT_EQ((std::vector<std::string> {
                  "DEBUG MessageHandler: Async job started: job=first",
                  "DEBUG MessageHandler: Async job complete: job=first",
                  "DEBUG MessageHandler: Async job started: job=second",
                  "DEBUG MessageHandler: Async job complete: job=second",
              }),
              jobLines);
}

TEST_F(JobQueueRun, JobPostedBeforeStartRunsOnceStarted)
{
    queue.postJob(job("early"));
    EXPECT_FALSE(queue.isRunning());
    queue.start();
    // start and stop are each called twice; the second call of each is expected to change nothing.
    queue.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return journal.size() == 2; }));
    queue.stop();
    queue.stop();
    EXPECT_FALSE(queue.isRunning());
}

TEST_F(JobQueueRun, StopWaitsForTheJobInHandAndRunsNoQueuedJob)
{
    std::atomic<bool> gate {false};
    queue.start();
    queue.postJob(job("running", &gate));
    queue.postJob(job("queued"));
    ASSERT_TRUE(testsupport::waitFor([&] { return journal.size() == 1; }));
    // stop runs on another thread because it blocks until the gated job ends. Waiting for
    // isStopping before opening the gate ensures stop is already waiting when the job finishes.
    std::thread stopper([&] {
        queue.stop();
        journal.add("stopped");
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return queue.isStopping(); }));
    gate.store(true);
    stopper.join();
    // queued never began: stop left it in the queue.
    EXPECT_EQ((std::vector<std::string> {"begin running", "end running", "stopped"}), journal.read());
}

TEST_F(JobQueueRun, StopCancelsTheJobInHandThroughWhatItInstalled)
{
    std::atomic<bool> gate {false};
    queue.start();
    queue.postJob(new AsyncJob(
        [&](AsyncJob* self) {
            // The Cancellable's callback opens the gate, so stop's cancel ends the wait and the
            // job then sees isCancelled as true.
            AsyncJob::Cancellable wait(self, [&] { gate.store(true); });
            journal.add("waiting");
            testsupport::waitFor([&] { return gate.load(); });
            journal.add(self->isCancelled() ? "cancelled" : "not cancelled");
        },
        "transfer"));
    queue.postJob(job("queued"));
    ASSERT_TRUE(testsupport::waitFor([&] { return journal.size() == 1; }));
    queue.stop();
    EXPECT_EQ((std::vector<std::string> {"waiting", "cancelled"}), journal.read());

    // Started again, the queue runs the job left queued, uncancelled.
    queue.start();
    // Four entries: waiting, cancelled, then begin and end of queued.
    ASSERT_TRUE(testsupport::waitFor([&] { return journal.size() == 4; }));
    EXPECT_EQ("end queued", journal.read().back());
}

TEST(AsyncJobCancel, CancelBeforeTheWaitIsInstalledEndsItAtOnce)
{
    AsyncJob job([](AsyncJob*) {}, "transfer");
    int calls = 0;
    // Cancelled before any Cancellable exists, so constructing one calls its callback at once.
    job.cancel();
    {
        AsyncJob::Cancellable wait(&job, [&] { ++calls; });
        EXPECT_EQ(1, calls);
    }
    // Taken away with its scope: a later cancel calls nothing.
    job.cancel();
    EXPECT_EQ(1, calls);
    EXPECT_TRUE(job.isCancelled());
}

TEST_F(JobQueueRun, ThrowingJobIsLoggedAndTheQueueGoesOn)
{
    testsupport::LogCapture logs;
    queue.start();
    // The exception does not reach the test. next still begins and ends (two entries), and one
    // ERROR line is logged.
    queue.postJob(new AsyncJob([](AsyncJob*) { throw std::runtime_error("disk full"); }, "broken"));
    queue.postJob(job("next"));
    ASSERT_TRUE(testsupport::waitFor([&] { return journal.size() == 2; }));
    queue.stop();
    EXPECT_EQ(1, logs.count("ERROR", "MessageHandler: Async job failed"));
}

TEST(JobQueueInstance, OneQueueNamedJobqForTheProcess)
{
    JobQueue* seen[2] = {};
    // Two threads ask for the instance at the same time and must receive the same address.
    std::thread first([&] { seen[0] = &JobQueue::getInstance(); });
    std::thread second([&] { seen[1] = &JobQueue::getInstance(); });
    first.join();
    second.join();
    EXPECT_EQ(seen[0], seen[1]);
}

} // namespace
