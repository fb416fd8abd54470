/*
 * Checks the locking helpers: ordering and null handling in SimplePointerQueue and TypedWorkQueue,
 * PortableMutex's choice of implementation and its exclusion of threads, and TimedMutex's reports
 * of long holds and long waits. It also covers RwLockGuard's shared and exclusive modes,
 * getThreadName and zeroMemory. The timed-mutex tests install recordHeld or recordContention,
 * which store the last report in globals, and remove the handler before asserting. The contention
 * test reads /proc to confirm the waiting thread is asleep in a futex on the mutex before it
 * starts counting the hold time.
 */
#include "common/PortableMutex.h"
#include "common/RwLockGuard.h"
#include "common/SimplePointerQueue.h"
#include "common/TimeUtils.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/WaitFor.h"

namespace {

// Returns 0 to n-1; tests push the addresses of these elements, so every pointer is distinct and
// its expected position is known.
std::vector<int> items(int n)
{
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = i;
    return v;
}

struct Report {
    std::string name;
    std::string holder;
    int64_t threshold = 0;
    int64_t elapsed = 0;
};

// Written by the handlers. Tests reset the one they check before measuring, so a stale report
// cannot satisfy the checks.
Report lastHeld;
Report lastContention;

void recordHeld(const char* name, const char* holder, int64_t threshold, int64_t elapsed)
{
    lastHeld = {name, holder, threshold, elapsed};
}

void recordContention(const char* name, const char* holder, int64_t threshold, int64_t elapsed)
{
    lastContention = {name, holder, threshold, elapsed};
}

// Whether the thread sleeps in a futex on a word inside the object. For a
// timed mutex that is only inside pthread_mutex_lock, after lock() took its
// start time; any other sleep of the thread shows another call or address.
bool waitsInFutexWithin(pid_t tid, const void* object, size_t size)
{
    // On Linux this file starts with the number of the syscall the thread is blocked in, then its
    // first argument in hex, which for futex is the word's address. A running thread shows a word
    // instead of a number, so extraction fails and the result is false.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string address;
    if (!(in >> number >> address) || number != SYS_futex)
        return false;
    const uintptr_t word = std::stoull(address, nullptr, 16);
    const auto begin = reinterpret_cast<uintptr_t>(object);
    return word >= begin && word < begin + size;
}

} // namespace

TEST(SimplePointerQueueTest, EmptyQueueAndNullPointers)
{
    SimplePointerQueue q;
    ScopedLock guard(&q);
    // Popping an empty queue returns null, and pushing null is refused without adding anything.
    EXPECT_EQ(nullptr, q.pop());
    EXPECT_FALSE(q.hasItems());
    EXPECT_FALSE(q.push(nullptr));
    EXPECT_FALSE(q.hasItems());
}

TEST(SimplePointerQueueTest, PopsInPushOrderAcrossBlocks)
{
    // 31 fill one block and start a second; 65 span three.
    for (int n : {31, 65}) {
        SimplePointerQueue q;
        ScopedLock guard(&q);
        std::vector<int> v = items(n);
        for (int& x : v)
            ASSERT_TRUE(q.push(&x));
        for (int& x : v) {
            EXPECT_TRUE(q.hasItems());
            EXPECT_EQ(&x, q.pop());
        }
        EXPECT_FALSE(q.hasItems());
        EXPECT_EQ(nullptr, q.pop());
    }
}

TEST(SimplePointerQueueTest, KeepsOrderWhileProducerAndConsumerInterleave)
{
    // Exercises the partly drained head block, the emptied block kept as the
    // spare and its reuse.
    SimplePointerQueue q;
    ScopedLock guard(&q);
    std::vector<int> v = items(200);
    size_t pushed = 0;
    size_t popped = 0;
    // Each round pushes 30 to 36 pointers (30 + round % 7) and pops 29, so the queue grows slowly
    // and the head block is often partly drained while the tail moves on.
    for (int round = 0; pushed < v.size(); ++round) {
        for (int i = 0; i < 30 + round % 7 && pushed < v.size(); ++i)
            ASSERT_TRUE(q.push(&v[pushed++]));
        for (int i = 0; i < 29 && popped < pushed; ++i)
            ASSERT_EQ(&v[popped++], q.pop());
    }
    while (popped < pushed)
        ASSERT_EQ(&v[popped++], q.pop());
    EXPECT_EQ(nullptr, q.pop());
    // Empty at the head: unlinked and kept as the spare, then reused.
    EXPECT_TRUE(q.push(&v[0]));
    EXPECT_EQ(&v[0], q.pop());
}

TEST(SimplePointerQueueTest, PushAllSkipsNullsAndClearsQueuedEntries)
{
    SimplePointerQueue q;
    ScopedLock guard(&q);
    int a = 1;
    int c = 3;
    void* batch[] = {&a, nullptr, &c};
    // pushAll returns 3 for the three-slot batch even though the null is skipped and only &a and
    // &c are queued; every batch slot is nulled afterwards.
    EXPECT_EQ(3, q.pushAll(batch, 3));
    EXPECT_THAT(batch, ::testing::Each(nullptr));

    void* out[4] = {&a, &a, &a, &a};
    // popAll returns 4 for four slots, fills them in queue order, and sets the slots past the two
    // queued items to null, overwriting the &a placeholders.
    EXPECT_EQ(4, q.popAll(out, 4));
    EXPECT_EQ(&a, out[0]);
    EXPECT_EQ(&c, out[1]);
    EXPECT_EQ(nullptr, out[2]);
    EXPECT_EQ(nullptr, out[3]);
}

TEST(TypedWorkQueueTest, PushLocksItselfAndPopRunsUnderCallerLock)
{
    TypedWorkQueue<const int> q;
    std::vector<int> v = items(1000);
    // push takes the queue's lock itself, so the producer needs no guard.
    std::thread producer([&] {
        for (const int& x : v)
            q.push(&x);
    });
    std::vector<int> seen;
    while (seen.size() < v.size()) {
        // The guard is released between drain passes, letting the producer take the lock and push
        // more.
        ScopedLock guard(&q);
        while (const int* x = q.pop())
            seen.push_back(*x);
    }
    producer.join();
    EXPECT_EQ(v, seen);
    EXPECT_FALSE(q.push(nullptr));
}

TEST(PortableMutexTest, NamedFormHoldsTimedMutexOnlyWithBothThresholds)
{
    // With 0 as the first threshold the basic implementation is used; 1000 and 5000 give a
    // TimedMutex that keeps the given name.
    PortableMutex basic("m", 0, 5000);
    EXPECT_NE(nullptr, dynamic_cast<BasicMutex*>(basic.implementation()));
    PortableMutex timed("m", 1000, 5000);
    auto* impl = dynamic_cast<TimedMutex*>(timed.implementation());
    ASSERT_NE(nullptr, impl);
    EXPECT_EQ("m", impl->name());
    PortableMutex plain;
    EXPECT_NE(nullptr, dynamic_cast<BasicMutex*>(plain.implementation()));
}

TEST(PortableMutexTest, ExcludesOtherThreads)
{
    PortableMutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    // Four threads add 20000 each under the guard; a single lost increment would leave the total
    // below 80000.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                ScopedLock guard(&mutex);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(80000, counter);
}

TEST(TimedMutexTest, ReportsLongHoldWithNameHolderAndTimes)
{
    setLockHeldHandler(recordHeld);
    // A hold threshold of 1 microsecond with a 2 ms sleep always triggers the held report,
    // reported in microseconds (at least 2000). The large contention threshold keeps contention
    // silent, and an empty name is reported as "<unnamed mutex>".
    TimedMutex m("", 1000000, 1);
    EXPECT_EQ("<unnamed mutex>", m.name());
    lastHeld = {};
    m.lock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    m.unlock();
    setLockHeldHandler(nullptr);
    std::string thread;
    getThreadName(thread);
    EXPECT_EQ("<unnamed mutex>", lastHeld.name);
    EXPECT_EQ(thread, lastHeld.holder);
    EXPECT_EQ(1, lastHeld.threshold);
    EXPECT_GE(lastHeld.elapsed, 2000);
}

TEST(TimedMutexTest, ReportsLongWaitFromTheWaitingThread)
{
    setLockContentionHandler(recordContention);
    // A contention threshold of 1 makes any real wait reportable, while the hold threshold is too
    // large to trigger.
    TimedMutex m("cfg", 1, 1000000000);
    lastContention = {};
    m.lock();
    std::atomic<pid_t> waiterTid {0};
    std::thread waiter([&] {
        pthread_setname_np(pthread_self(), "waiter");
        // Published before locking; 0 means the waiter's id is not yet known.
        waiterTid = gettid();
        m.lock();
        m.unlock();
    });
    // The hold counts from when the waiter is seen asleep on the mutex: its
    // wait began before that, however late the thread got there.
    const bool blocked =
        testsupport::waitFor([&] { return waiterTid != 0 && waitsInFutexWithin(waiterTid, &m, sizeof m); });
    const int64_t blockedAt = currentTimeMicros();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t held = currentTimeMicros() - blockedAt;
    m.unlock();
    waiter.join();
    setLockContentionHandler(nullptr);
    ASSERT_TRUE(blocked) << "the waiter never slept on the mutex";
    EXPECT_EQ("cfg", lastContention.name);
    EXPECT_EQ("waiter", lastContention.holder);
    EXPECT_EQ(1, lastContention.threshold);
    // The waiter's wait began before blockedAt, so its reported wait must be at least held. The
    // holder reported is the waiting thread's own name.
    EXPECT_GE(lastContention.elapsed, held);
}

TEST(TimedMutexTest, DefaultReportsPrintMilliseconds)
{
    // The default reports run in a child so their stderr can be captured. Microseconds are printed
    // as whole milliseconds, truncating 12345 to 12 and 20999 to 20.
    auto result = testsupport::runInChild([] {
        defaultLockHeldReport("cfg", "t", 10000, 12345);
        defaultLockContentionReport("cfg", "t", 10000, 20999);
    });
    EXPECT_EQ("lock warning, 'cfg' held for 12ms\n"
              "lock contention warning, 'cfg' took 20ms to acquire\n",
              result.err);
}

TEST(RwLockGuardTest, SharedGuardsCoexistAndExclusiveWaits)
{
    pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
    {
        // Two shared guards hold the lock together, so a write attempt is busy.
        RwLockGuard first(&rw, false);
        RwLockGuard second(&rw, false);
        EXPECT_EQ(EBUSY, pthread_rwlock_trywrlock(&rw));
    }
    {
        // An exclusive guard makes even a read attempt busy.
        RwLockGuard writer(&rw, true);
        EXPECT_EQ(EBUSY, pthread_rwlock_tryrdlock(&rw));
    }
    // Both scopes have ended, so the guards released the lock on destruction and a write lock
    // succeeds.
    EXPECT_EQ(0, pthread_rwlock_trywrlock(&rw));
    pthread_rwlock_unlock(&rw);
    pthread_rwlock_destroy(&rw);
}

TEST(ThreadNameTest, ReadsTheCallingThreadsName)
{
    std::string name;
    std::thread t([&] {
        // The name is set and read inside the same thread, because getThreadName reads the calling
        // thread.
        pthread_setname_np(pthread_self(), "qvr-test");
        getThreadName(name);
    });
    t.join();
    EXPECT_EQ("qvr-test", name);
}

TEST(ZeroMemoryTest, ClearsOnlyValidRanges)
{
    char buf[4] = {'a', 'b', 'c', 'd'};
    // Only the first two bytes are zeroed.
    zeroMemory(buf, 2);
    EXPECT_EQ(0, buf[0]);
    EXPECT_EQ(0, buf[1]);
    EXPECT_EQ('c', buf[2]);
    // A negative length and a null pointer must both be ignored, leaving buf[2] as 'c'.
    zeroMemory(buf + 2, -1);
    zeroMemory(nullptr, 4);
    EXPECT_EQ('c', buf[2]);
}
