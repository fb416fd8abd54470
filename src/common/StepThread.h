#pragma once

#include <cstdint>

#include "common/PortableMutex.h"

class Predicate0;

enum StepThreadState : int32_t {
    STEP_THREAD_STARTING = 1,
    STEP_THREAD_RUNNING = 2,
    STEP_THREAD_STOP_REQUESTED = 3,
    STEP_THREAD_STOPPED = 4,
};

// A detached worker that calls its step's test() without pause until the step
// returns false or a stop is requested. The step runs outside the lock.
class StepThread {
public:
    explicit StepThread(Predicate0* step) : step_(step) {}
    StepThread(const StepThread&) = delete;
    StepThread& operator=(const StepThread&) = delete;

    // False when the thread cannot be created (the state stays starting).
    bool start();
    void requestStop();
    // Polls every 0.5 s; true once stopped, false after `seconds`.
    bool waitStopped(int32_t seconds);

    int32_t state();
    void setState(int32_t state);

private:
    static void* threadBody(void* self);

    PortableMutex lock_;
    int32_t state_ = STEP_THREAD_STARTING;
    bool launched_ = false; // a thread was created and will run threadBody
    Predicate0* step_;
};
