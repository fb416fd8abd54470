#pragma once

// The daemon's pid file: its process id and a newline, written by the daemon
// at start and locked for its whole life. Read by whoever signals the daemon
// or asks whether it still runs.

#include <sys/types.h>

#include <string>

inline constexpr const char* kHipPidFile = "/var/run/hip.pid";

// The pid in the file, when the file is one that only its owner could have
// written: a regular file of root or of this user, not writable by others.
// 0 and 1 are refused: they would signal the process group or init.
bool readTrustedPid(const std::string& path, pid_t& pid);

// Whether the pid is this process or one of the program "hip": a stale pid
// file may name a process that has nothing to do with the daemon.
bool isHipProcess(pid_t pid);
