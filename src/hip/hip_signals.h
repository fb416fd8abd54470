#pragma once

// The signals that end the daemon and the process-wide flags beside the run
// state. Handlers only record that a signal came; the hipd loop turns the
// record into g_state, so no lock or log call runs in a handler.

#include <atomic>
#include <cstdint>

// Bit n set: signal n arrived and is not handled yet.
extern std::atomic<unsigned> hip_signal_bits;
// Monotonic microseconds of the last SIGUSR1, read by the io threads.
extern std::atomic<int64_t> hip_sigusr1_time;

// SIGINT, SIGTERM and SIGHUP set their bit; SIGUSR1 records its time.
// no_core_dump is accepted for callers that tell it; it changes nothing.
void init_signal_handlers(int no_core_dump);
// The same handlers, quietly, for the daemon's start: the hipd thread installs
// them only once it runs, after the status may already say "running", and a
// stop that came before would end the process by default, leaving its tunnel
// device, routes and status behind. What is recorded meanwhile is handled by
// the main loop's first pass, or by the start itself when a wait of it ended
// on the record (hip_stop_signal_pending).
void catch_signals_at_start();
// True while SIGINT, SIGTERM or SIGHUP is recorded and not yet handled. It
// leaves the record in place: a wait of the start that ends on it hands the
// stop on to hip_handle_signals.
bool hip_stop_signal_pending();
// SIGINT or SIGTERM: g_state 1, unless a stop is already under way; SIGHUP:
// g_state 2 while running.
void hip_handle_signals();

void dataplane_on();
void dataplane_off();
bool is_dataplane_on();

// Mirrored to the bridge for the rest of the daemon.
void set_sleep_mode();
void clear_sleep_mode();
bool is_sleep_mode();
