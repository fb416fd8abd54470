// Timer sets on a clock the test moves: the 200 ms gate, one-shot and periodic
// timers, the limits of the lists, and adds from another thread.

#include "datapath/timerset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/FakeClock.h"
#include "support/NkLogRecorder.h"

namespace {

// The fake clock counts microseconds, so delays given in ms are multiplied by this.
constexpr int64_t kMillis = 1000;

// Records each callback: its name, the clock time passed in, and the owner pointer the set hands
// back.
struct Fired {
    std::vector<std::string> names;
    std::vector<int64_t> times;
    void* owner = nullptr;
    int keep = 1; // what periodic callbacks return
};

void oneshot(void* owner, void* data, int64_t now)
{
    auto* f = static_cast<Fired*>(data);
    f->owner = owner;
    f->names.push_back("oneshot");
    f->times.push_back(now);
}

// A non-zero return keeps the timer armed, and 0 removes it, as the periodic test shows.
int periodic(void* owner, void* data, int64_t now)
{
    auto* f = static_cast<Fired*>(data);
    f->owner = owner;
    f->names.push_back("periodic");
    f->times.push_back(now);
    return f->keep;
}

class Timerset : public ::testing::Test {
protected:
    // The address of owner is what every callback receives as its first argument.
    void SetUp() override { tset = timerset_create(&owner); }
    void TearDown() override { timerset_destroy(tset); }
    // Moves the clock on, then runs the set.
    void runAfter(int64_t ms)
    {
        // Microseconds, matching monotonicMicros().
        clock.advance(ms * kMillis);
        timerset_run(tset);
    }

    testsupport::FakeClock clock;
    int owner = 0;
    timerset* tset = nullptr;
    Fired fired;
};

TEST_F(Timerset, RunsAtMostEvery200ms)
{
    const int64_t start = clock.monotonicMicros();
    // Due at once with delay 0, and the first run is not held back by the 200 ms gate.
    ASSERT_TRUE(timerset_add_oneshot(tset, "a", 0, oneshot, &fired));
    timerset_run(tset);
    ASSERT_EQ(1u, fired.names.size());
    EXPECT_EQ(&owner, fired.owner);
    EXPECT_EQ(start, fired.times[0]);

    timerset_add_oneshot(tset, "b", 0, oneshot, &fired);
    runAfter(199); // due, but too soon after the last run
    EXPECT_EQ(1u, fired.names.size());
    // 200 ms after the last run the set runs again and fires b.
    runAfter(1);
    EXPECT_EQ(2u, fired.names.size());
}

TEST_F(Timerset, OneShotFiresOnceWhenDue)
{
    timerset_add_oneshot(tset, "later", 1000 * kMillis, oneshot, &fired);
    timerset_add_oneshot(tset, nullptr, 1000 * kMillis, nullptr, nullptr); // no callback: just ends
    runAfter(700);
    // The clock is now at 999 ms: the run happens, 299 ms after the last one, but timers due at
    // 1000 ms are not yet due.
    runAfter(299);
    EXPECT_TRUE(fired.names.empty());
    // At 1200 ms both fire; the one without a callback is only removed, so the list ends empty.
    runAfter(201);
    EXPECT_EQ(1u, fired.names.size());
    EXPECT_EQ(0, tset->oneshot_count);
    runAfter(1000);
    EXPECT_EQ(1u, fired.names.size());
}

TEST_F(Timerset, PeriodicRearmsFromTheCallAndEndsWhenItsCallbackReturnsZero)
{
    timerset_periodic* t = timerset_add_periodic(tset, "tick", 300 * kMillis, periodic, &fired);
    ASSERT_TRUE(t);
    runAfter(300);
    ASSERT_EQ(1u, fired.names.size());
    // Rearmed 300 ms from the time of the call, not from the old expiry.
    EXPECT_EQ(clock.monotonicMicros() + 300 * kMillis, t->next_expiry);

    // At 500 ms the next expiry, 600 ms, is still ahead.
    runAfter(200);
    EXPECT_EQ(1u, fired.names.size());
    fired.keep = 0;
    // At 700 ms it fires a second time, and its 0 return removes it.
    runAfter(200);
    EXPECT_EQ(2u, fired.names.size());
    EXPECT_EQ(0, tset->periodic_count);
    runAfter(1000);
    EXPECT_EQ(2u, fired.names.size());
}

TEST_F(Timerset, NamesDefaultAndAreCutTo127Characters)
{
    // An empty name and a null name both get the default.
    EXPECT_STREQ("(unnamed timer)", timerset_add_oneshot(tset, "", 0, nullptr, nullptr)->name);
    EXPECT_STREQ("(unnamed timer)", timerset_add_periodic(tset, nullptr, 1, nullptr, nullptr)->name);
    std::string longName(200, 'x');
    EXPECT_EQ(longName.substr(0, 127), timerset_add_oneshot(tset, longName.c_str(), 0, nullptr, nullptr)->name);
}

TEST_F(Timerset, AtMost25PendingAndANullSetIsRefused)
{
    // Adds go to pending lists, each capped at TIMERSET_MAX_PENDING, for one-shots and for
    // periodic timers.
    for (int i = 0; i < TIMERSET_MAX_PENDING; ++i) {
        ASSERT_TRUE(timerset_add_oneshot(tset, "o", 0, nullptr, nullptr));
        ASSERT_TRUE(timerset_add_periodic(tset, "p", 1, nullptr, nullptr));
    }
    EXPECT_EQ(nullptr, timerset_add_oneshot(tset, "o", 0, nullptr, nullptr));
    EXPECT_EQ(nullptr, timerset_add_periodic(tset, "p", 1, nullptr, nullptr));
    // A run moves the pending timers into the set, which frees room for new adds.
    timerset_run(tset);
    EXPECT_TRUE(timerset_add_oneshot(tset, "o", 0, nullptr, nullptr));

    testsupport::NkLogRecorder log;
    EXPECT_EQ(nullptr, timerset_add_oneshot(nullptr, "x", 0, oneshot, &fired));
    EXPECT_EQ(nullptr, timerset_add_periodic(nullptr, "x", 1, periodic, &fired));
    // Only the one-shot add logs; the periodic add on a null set returns null without a line.
    EXPECT_EQ(std::vector<std::string> {"WARNING timerset_add_oneshot called, but tset is null"}, log.lines());
}

TEST_F(Timerset, AFullListKeepsANewTimerPendingUntilOneHasFired)
{
    Fired soon;
    // Each run admits the 25 pending far timers, so four rounds put 100 in the list, which the
    // test treats as full.
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 25; ++j)
            timerset_add_oneshot(tset, "far", 3600'000 * kMillis, oneshot, &fired);
        runAfter(200);
    }
    ASSERT_EQ(100, tset->oneshot_count);
    // Replace one far timer by a soon one: 99 far, 1 soon.
    tset->oneshots[0]->expiry = clock.monotonicMicros() + 500 * kMillis;
    tset->oneshots[0]->user_data = &soon;

    Fired late;
    timerset_add_oneshot(tset, "new", 0, oneshot, &late);
    // The list is full, so the new one-shot stays pending even though it is due.
    runAfter(200);
    EXPECT_TRUE(late.names.empty());
    EXPECT_EQ(1, tset->pending_oneshot_count);
    runAfter(300); // the soon one fires; the new one was still waiting for room
    EXPECT_EQ(1u, soon.names.size());
    EXPECT_TRUE(late.names.empty());
    // Only in the run after the soon timer has left does the new timer get in, and it fires at
    // once.
    runAfter(200);
    EXPECT_EQ(1u, late.names.size());
    // The far timers never fired, and the soon one reported into its own record.
    EXPECT_TRUE(fired.names.empty());
}

// A callback may add timers: they wait for the next run.
struct Chain {
    timerset* tset;
    Fired child;
};

// A callback that adds a one-shot to the set that is running it.
void addChild(void*, void* data, int64_t)
{
    auto* chain = static_cast<Chain*>(data);
    timerset_add_oneshot(chain->tset, "child", 0, oneshot, &chain->child);
}

TEST_F(Timerset, ATimerAddedByACallbackRunsInTheNextRun)
{
    Chain chain {tset, {}};
    timerset_add_oneshot(tset, "parent", 0, addChild, &chain);
    timerset_run(tset);
    EXPECT_TRUE(chain.child.names.empty());
    // The child went to the pending list, not straight into the set being run.
    EXPECT_EQ(1, tset->pending_oneshot_count);
    runAfter(200);
    EXPECT_EQ(1u, chain.child.names.size());
}

// Another thread adds timers while the owner runs the set; every one fires.
TEST_F(Timerset, TimersAddedFromAnotherThreadAllFire)
{
    // More timers than the pending limit allows, so the adder must retry while the list is full.
    constexpr int kTimers = 300;
    std::atomic<int> count {0};
    // The lambda has no captures, so it converts to the plain function pointer the C API takes.
    auto counter = [](void*, void* data, int64_t) { static_cast<std::atomic<int>*>(data)->fetch_add(1); };
    std::thread adder([&] {
        for (int i = 0; i < kTimers; ++i) {
            // A null return means the pending list is full; the adder waits for the owner's next
            // run to empty it.
            while (!timerset_add_oneshot(tset, "remote", 0, counter, &count))
                std::this_thread::yield();
        }
    });
    while (count.load() < kTimers) {
        // Each turn moves the clock 200 ms, so the gate never holds a run back.
        runAfter(200);
        std::this_thread::yield();
    }
    adder.join();
    EXPECT_EQ(kTimers, count.load());
}

} // namespace
