#pragma once

#include <cstdint>

#include <pthread.h>

// The one clock of both programs. Every module that measures intervals, stamps
// records or waits takes its time from here, so a test moves time for all of them
// at once by installing a ClockSource (tests/support/FakeClock.h) instead of
// handing each class a clock of its own.
//
// All values are signed 64-bit microsecond counts: monotonic for intervals and
// deadlines, wall for what people read (log stamps, file names, beat times).
namespace Clock {

// What a test replaces. The real source is CLOCK_MONOTONIC, gettimeofday and
// nanosleep.
class ClockSource {
public:
    virtual ~ClockSource() = default;
    virtual int64_t monotonicMicros() = 0;
    virtual int64_t wallMicros() = 0;
    // Waits the given time. A replacement must still let other threads run.
    virtual void sleepMicros(int64_t micros) = 0;
};

int64_t monotonicMicros();
int64_t wallMicros();
void sleepMicros(int64_t micros);

// Waits on a condition variable made for CLOCK_MONOTONIC, its mutex held by
// the caller, until it is signalled or `micros` pass; may return early, so the
// caller tests its condition again. With a source installed the wait is a
// sleep of that source, the mutex released meanwhile, so that test time and
// not real time decides when a deadline passes.
void waitCondition(pthread_cond_t* condition, pthread_mutex_t* mutex, int64_t micros);

// The real monotonic clock and wait, whatever source is installed: for
// plumbing (the log thread) whose pauses must not move a test's clock.
int64_t realMonotonicMicros();
void realWaitCondition(pthread_cond_t* condition, pthread_mutex_t* mutex, int64_t micros);

// Installs a source for the whole process (null restores the real one). Meant
// for tests: install before the threads that read the clock start, restore
// after they stopped.
void setSource(ClockSource* source);

} // namespace Clock
