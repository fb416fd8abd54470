/*
 * Tests the MessageHandler<Note> worker: messages posted before start, ordered handling, stop and
 * restart, the tryPost limit, ownership of messages and the idle hook. Recorder logs each handled
 * text and each idle call under its mutex and wakes waitFor through the condition variable. Its
 * "block" message holds the worker inside handle until release, so tests can stop the worker in
 * the middle of a message. Note counts its deletions, which shows whether the worker or the test
 * deleted a message.
 */
#include "hipcfg/MessageHandler.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/FakeClock.h"

namespace {

// Counts its deletions so tests see who owned a message.
struct Note {
    // deleted may be null, in which case the deletion is not counted.
    explicit Note(std::string text, int* deleted = nullptr) : text(std::move(text)), deleted(deleted) {}
    virtual ~Note()
    {
        if (deleted != nullptr)
            ++*deleted;
    }
    std::string text;
    int* deleted;
};

class Recorder : public MessageHandler<Note> {
public:
    // A limit of 0 leaves tryPost unbounded, as the unlimited worker below shows.
    explicit Recorder(int limit = 0) : MessageHandler<Note>("test-mh", limit) {}
    ~Recorder() override { stop(); }

    void handle(Note* note) override
    {
        std::unique_lock<std::mutex> held(mutex);
        handled.push_back(note->text);
        changed.notify_all();
        if (note->text == "block")
            changed.wait(held, [this] { return released; });
    }
    void onIdle() override
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++idleCalls;
        changed.notify_all();
    }

    // Waits until the condition holds (false after a generous limit).
    template <typename Condition>
    bool waitFor(Condition condition)
    {
        std::unique_lock<std::mutex> held(mutex);
        // Gives up after 20 seconds, so a broken worker fails the test instead of hanging it.
        return changed.wait_for(held, std::chrono::seconds(20), [&] { return condition(); });
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(mutex);
        released = true;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> handled;
    int idleCalls = 0;
    bool released = false;
};

TEST(MessageHandler, MessagesPostedBeforeStartAreHandledInOrderAfterIt)
{
    Recorder worker;
    int deleted = 0;
    worker.post(new Note("one", &deleted));
    worker.post(new Note("two", &deleted));
    worker.start();
    EXPECT_TRUE(worker.isRunning());
    ASSERT_TRUE(worker.waitFor([&] { return worker.handled.size() == 2; }));
    EXPECT_EQ(worker.handled, (std::vector<std::string> {"one", "two"}));
    worker.stop();
    EXPECT_FALSE(worker.isRunning());
    // Each message the worker handles is deleted by it.
    EXPECT_EQ(deleted, 2);
}

TEST(MessageHandler, StopOnANeverStartedWorkerReturnsAtOnce)
{
    Recorder worker;
    worker.stop();
    EXPECT_FALSE(worker.isRunning());
    EXPECT_FALSE(worker.isStopping());
}

TEST(MessageHandler, TryPostRespectsTheLimitAndLeavesARefusedMessageWithTheCaller)
{
    int deleted = 0;
    {
        Recorder limited(2);
        EXPECT_TRUE(limited.tryPost(new Note("a", &deleted)));
        EXPECT_TRUE(limited.tryPost(new Note("b", &deleted)));
        // The refused note is on the stack because tryPost does not take it; it is counted when it
        // leaves scope.
        Note refused("c", &deleted);
        EXPECT_FALSE(limited.tryPost(&refused));
        EXPECT_EQ(deleted, 0);

        Recorder unlimited;
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(unlimited.tryPost(new Note("x", &deleted)));
    }
    // The queued messages belong to the workers; the refused one to the test.
    EXPECT_EQ(deleted, 2 + 5 + 1);
}

TEST(MessageHandler, StopLeavesMessagesBehindTheCurrentOneUnhandled)
{
    auto worker = std::make_unique<Recorder>();
    int deleted = 0;
    worker->start();
    worker->post(new Note("block", &deleted));
    ASSERT_TRUE(worker->waitFor([&] { return worker->handled.size() == 1; }));
    worker->post(new Note("after", &deleted));
    // stop runs on another thread because it waits for the blocked handle call to return.
    std::thread stopper([&] { worker->stop(); });
    // stop has begun when the worker is marked stopping; then let it finish.
    while (!worker->isStopping())
        std::this_thread::yield();
    worker->release();
    stopper.join();
    EXPECT_EQ(worker->handled, (std::vector<std::string> {"block"}));
    // "after" is still queued and not yet deleted; destroying the worker deletes it.
    EXPECT_EQ(deleted, 1);
    worker.reset();
    EXPECT_EQ(deleted, 2);
}

TEST(MessageHandler, IdleHookRunsWhileAMessageArrivesEverySecond)
{
    testsupport::FakeClock clock;
    Recorder worker;
    worker.start();
    ASSERT_TRUE(worker.waitFor([&] { return worker.idleCalls >= 1; }));
    // The first call may record its time up to one step late, so six steps
    // leave more than three seconds after it.
    for (int second = 1; second <= 6; ++second) {
        // Each step advances the fake clock and posts one message, so the queue is never idle for
        // a whole wait.
        clock.advance(1'000'000);
        worker.post(new Note("tick"));
        ASSERT_TRUE(worker.waitFor([&] { return worker.handled.size() == static_cast<size_t>(second); }));
    }
    // The hook ran again although the queue never stayed empty for a whole wait.
    std::lock_guard<std::mutex> guard(worker.mutex);
    EXPECT_GE(worker.idleCalls, 2);
}

TEST(MessageHandler, AStoppedWorkerStartsAgainAndHandlesWhatWasLeft)
{
    Recorder worker;
    worker.start();
    worker.stop();
    // A message posted while the worker is stopped is handled after the next start.
    worker.post(new Note("later"));
    worker.start();
    ASSERT_TRUE(worker.waitFor([&] { return worker.handled.size() == 1; }));
}

} // namespace
