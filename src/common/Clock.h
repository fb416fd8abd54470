#pragma once

#include <cstdint>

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

// Installs a source for the whole process (null restores the real one). Meant
// for tests: install before the threads that read the clock start, restore
// after they stopped.
void setSource(ClockSource* source);

} // namespace Clock
