#pragma once

// Process-wide run state and options of the engine, read by the hipd thread,
// the datapath threads and the management side.

#include <atomic>
#include <cstdint>

#include "common/BasicLog.h"

// -1 before start-up, 0 while running, 1 (SIGINT, SIGTERM, shutdown) or 2
// (SIGHUP) once a stop was requested. Only 0 means running.
extern std::atomic<int> g_state;

// Takes the value only while the state is 0 or below, or when the value is -1:
// a stop request is final. Mirrors the state to the bridge.
void set_g_state(int state);
int get_g_state();
bool hipd_is_running();

// Waits until the state is not 0 (a stop was requested), at most `micros` of
// the monotonic clock; true when stopped. set_g_state wakes the waiters, so a
// thread that waits for the stop leaves the moment it comes.
bool hipd_wait_stopped(int64_t micros);
// The same without a bound.
void hipd_wait_for_stop();

struct hip_opt {
    int daemon; // "-d"
    // Detail output (hex dumps, retransmissions, state changes) is produced
    // only for levels at or above this one.
    const BasicLog::LogLevel* debug;
    const BasicLog::LogLevel* debug_R1; // detail of the R1 builder
    int no_retransmit; // "-nr"
};

extern hip_opt hip_options;

// Restores the option defaults: not a daemon, detail INFO, R1 detail ERROR.
void hip_options_defaults();

// True when the engine's detail output of that level is on.
inline bool hip_detail(const BasicLog::LogLevel* level)
{
    return level >= hip_options.debug;
}
