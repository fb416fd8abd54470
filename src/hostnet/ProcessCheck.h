#pragma once

// The programs the host network code starts in the background (dnsmasq, the
// DHCP clients) are found again through their pid files. A pid file outlives
// its process, and after a reboot its number may belong to anything: a
// number is signalled only when it is ours beyond doubt.

#include <string>
#include <sys/types.h>

// A strictly positive decimal process id of at most nine digits; 0 for any
// other text (empty, signed, "0", trailing characters), which must never
// reach kill(): 0 and negative numbers address process groups.
pid_t parsePidText(const std::string& text);

// The process named by the first line of the pid file when its command name
// is `comm` and its argument list holds `words` (NUL-separated, e.g.
// "-C\0/path\0"); 0 otherwise.
pid_t verifiedPidFileProcess(const std::string& pidFile, const std::string& comm, const std::string& words);

// Whether the process lives in the calling thread's network namespace.
bool inThreadNetworkNamespace(pid_t pid);

// Whether the process exists and has not ended (a zombie has). A child of
// this process that has ended is reaped here.
bool processRuns(pid_t pid);

// SIGTERM, then waits until the process has ended (reaping it when it is a
// child of this process); SIGKILL when it is still there after 5 seconds.
void terminateProcess(pid_t pid);
