#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "common/Clock.h"

namespace testsupport {

// A clock that moves only when a test says so. Installed for its lifetime as the
// process's one clock. sleepMicros advances the time and then really pauses a
// little, so a thread that sleeps in a loop hands the processor to the others;
// tests still wait for the state they need, never for a number of sleeps.
class FakeClock : public Clock::ClockSource {
public:
    explicit FakeClock(int64_t startMicros = 1'000'000'000'000, int64_t wallOffsetMicros = 0)
        : now_(startMicros), wallOffset_(wallOffsetMicros)
    {
        Clock::setSource(this);
    }
    ~FakeClock() override { Clock::setSource(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    int64_t monotonicMicros() override { return now_.load(); }
    // The wall clock runs with the monotonic one, at a fixed offset.
    int64_t wallMicros() override { return now_.load() + wallOffset_.load(); }
    void sleepMicros(int64_t micros) override
    {
        sleeps_.fetch_add(1);
        if (micros > 0)
            now_.fetch_add(micros);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    void advance(int64_t micros) { now_.fetch_add(micros); }
    void set(int64_t micros) { now_.store(micros); }
    // Moves the wall clock alone, as an operator setting the time would.
    void shiftWall(int64_t micros) { wallOffset_.fetch_add(micros); }
    int64_t sleeps() const { return sleeps_.load(); }

private:
    std::atomic<int64_t> now_;
    std::atomic<int64_t> wallOffset_;
    std::atomic<int64_t> sleeps_ {0};
};

} // namespace testsupport
