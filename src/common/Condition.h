#pragma once

#include <cstdint>
#include <pthread.h>

#include "common/Lockable.h"
#include "common/PortableMutex.h" // ScopedLock

// A mutex with a condition variable: one thread changes a state under the
// lock and notifies, another waits for that state and wakes the moment it
// changes, where it would otherwise poll it with sleeps. Deadlines run on the
// monotonic clock.
//
// Timing kOneClock takes the time from the process's one clock
// (common/Clock.h), so a test that installs a clock moves these deadlines
// too. kRealClock always waits in real time: for plumbing such as the log
// thread, whose pauses must not move a test's clock.
class Condition : public Lockable {
public:
    enum Timing { kOneClock, kRealClock };

    explicit Condition(Timing timing = kOneClock);
    ~Condition() override;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    void lock() override;
    void unlock() override;

    // Wakes every waiter. The state the waiters test must have been changed
    // under this lock; notifying with the lock still held lets the owner free
    // the object as soon as it sees the state.
    void notifyAll();

    // With the lock held: waits until `done` holds (tested under the lock) or
    // `micros` have passed; true when it holds.
    template <typename Done>
    bool waitLocked(Done done, int64_t micros)
    {
        int64_t deadline = now() + micros;
        while (!done()) {
            int64_t left = deadline - now();
            if (left <= 0)
                return false;
            waitOnce(left);
        }
        return true;
    }

    // The same, taking the lock for the wait.
    template <typename Done>
    bool waitUntil(Done done, int64_t micros)
    {
        lock();
        bool held = waitLocked(done, micros);
        unlock();
        return held;
    }

private:
    int64_t now() const;
    void waitOnce(int64_t micros);

    Timing timing_;
    pthread_mutex_t mutex_;
    pthread_cond_t condition_;
};
