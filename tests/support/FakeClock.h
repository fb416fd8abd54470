#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "common/Clock.h"

namespace testsupport {

// One second in the clock's unit, microseconds.
inline constexpr int64_t kSecond = 1'000'000;

// A clock that moves only when a test says so. Installed for its lifetime as the
// process's one clock. sleepMicros advances the time and then really pauses a
// little, so a thread that sleeps in a loop hands the processor to the others;
// tests still wait for the state they need, never for a number of sleeps.
//
// With sleeps frozen (freezeSleeps) a sleep pauses without moving the time: a
// wait with a deadline then ends only on the condition it waits for, however
// late the other thread gets to run.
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

    int64_t monotonicMicros() override
    {
        reads_.fetch_add(1);
        return now_.load();
    }
    // The wall clock runs with the monotonic one, at a fixed offset.
    int64_t wallMicros() override
    {
        reads_.fetch_add(1);
        return now_.load() + wallOffset_.load();
    }
    void sleepMicros(int64_t micros) override
    {
        sleeps_.fetch_add(1);
        if (micros > 0 && !frozen_.load())
            now_.fetch_add(micros);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    void advance(int64_t micros) { now_.fetch_add(micros); }
    void set(int64_t micros) { now_.store(micros); }
    // Moves the wall clock alone, as an operator setting the time would.
    void shiftWall(int64_t micros) { wallOffset_.fetch_add(micros); }
    void freezeSleeps(bool frozen = true) { frozen_.store(frozen); }
    int64_t sleeps() const { return sleeps_.load(); }
    int64_t reads() const { return reads_.load(); }

private:
    std::atomic<int64_t> now_;
    std::atomic<int64_t> wallOffset_;
    std::atomic<int64_t> sleeps_ {0};
    std::atomic<int64_t> reads_ {0};
    std::atomic<bool> frozen_ {false};
};

} // namespace testsupport
