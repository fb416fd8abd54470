#pragma once

#include <cstdint>

#include "common/Condition.h"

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
    // Waits on the thread's state: true as soon as it has stopped, false
    // after `seconds` of the one clock.
    bool waitStopped(int32_t seconds);
    // For the step between passes: waits `micros`, or less when a stop is
    // requested meanwhile; false then.
    bool pause(int64_t micros);

    int32_t state();
    void setState(int32_t state);

private:
    static void* threadBody(void* self);

    // Guards the state; notified on every change of it.
    Condition lock_;
    int32_t state_ = STEP_THREAD_STARTING;
    bool launched_ = false; // a thread was created and will run threadBody
    Predicate0* step_;
};
