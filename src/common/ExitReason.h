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
// 0 for a restart, a normal end and a usage error, 101 for anything else. The
// queued log is written first (drainLogBeforeExit), so the reason reaches it.
[[noreturn]] void terminate_process(const ExitReason* reason);

// Writes what the log still holds, for at most about a second, before the
// process ends with the status. A failing end (status other than 0) whose
// errors found no log output, because the settings name no destination,
// shows them on standard error instead: a failed start never ends silently.
void drainLogBeforeExit(int status);
// drainLogBeforeExit, then the standard streams are flushed and the process
// ends with the status, without exit handlers or static destructors: other
// threads may still run.
[[noreturn]] void exitAfterLog(int status);
