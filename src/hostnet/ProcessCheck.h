#pragma once

// The programs the host network code starts in the background (dnsmasq, the
// DHCP clients) are found again through their pid files. A pid file outlives
// its process, and after a reboot its number may belong to anything: a
// number is signalled only when it is ours beyond doubt.

#include <cstdint>
#include <string>
#include <sys/types.h>

// A strictly positive decimal process id of at most nine digits; 0 for any
// other text (empty, signed, "0", trailing characters), which must never
// reach kill(): 0 and negative numbers address process groups.
pid_t parsePidText(const std::string& text);

// Whether the process's command name is `comm` and its argument list holds
// `words` (NUL-separated, e.g. "-C\0/path\0").
bool runsProgram(pid_t pid, const std::string& comm, const std::string& words);

// The process named by the first line of the pid file when it runs `comm`
// with `words` (runsProgram); 0 otherwise.
pid_t verifiedPidFileProcess(const std::string& pidFile, const std::string& comm, const std::string& words);

// Whether the process lives in the calling thread's network namespace.
bool inThreadNetworkNamespace(pid_t pid);

// Whether the process exists and has not ended (a zombie has). A child of
// this process that has ended is reaped here.
bool processRuns(pid_t pid);

// One process for the life of the system: a pid is handed out again once its
// process has ended, its start time (clock ticks after boot) with it never.
struct ProcessIdentity {
    pid_t pid = 0;
    uint64_t startTime = 0;

    bool operator==(const ProcessIdentity&) const = default;
};

// The running process of that pid; pid 0 when there is none.
ProcessIdentity processIdentity(pid_t pid);

// Whether the process recorded still runs: the pid names it, not a later one.
bool isSameProcess(const ProcessIdentity& recorded);

// SIGTERM, then waits until the process has ended (reaping it when it is a
// child of this process); SIGKILL when it is still there after 5 seconds.
// Neither signal reaches anything but the recorded process: a pid that now
// names another one is left alone.
void terminateProcess(const ProcessIdentity& process);
