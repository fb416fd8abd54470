#pragma once

// Why a program ends itself; the reasons are told apart by address only.
struct ExitReason {
    const char* name;
};

extern const ExitReason EXIT_RESTART; // status 0
extern const ExitReason EXIT_NORMAL; // status 0
extern const ExitReason EXIT_USAGE; // status 0
extern const ExitReason EXIT_STARTUP_FAILURE; // status 101
extern const ExitReason EXIT_FATAL_ERROR; // status 101

// Ends the process at once with _exit: no exit handlers, no flushing. Status
// 0 for a restart, a normal end and a usage error, 101 for anything else. For a
// restart or a fatal error the queued log is written first, for at most about
// a second, so that the reason reaches the log.
[[noreturn]] void terminate_process(const ExitReason* reason);
