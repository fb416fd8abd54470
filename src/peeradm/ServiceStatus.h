#pragma once

#include <cstdint>

#include "common/FileResult.h"

// What the control tool can tell about the daemon from its status-variables
// file "hipvars.txt" in the active profile.
namespace ServiceState {
constexpr int Running = 1; // also "up" for the connection and tunnel states
constexpr int Stopped = 2; // also "down"
constexpr int Unknown = 3;
} // namespace ServiceState

// The daemon refreshes "uptime.now" every few seconds; younger than this it
// counts as running, unless its "hipd_state" is "finished" or the process
// that its pid file names is gone.
constexpr int64_t kRunningFreshnessSeconds = 6;

// Running, Stopped or Unknown (the file lacks one of the uptime keys); a
// missing active profile or an unreadable file is Stopped.
int checkServiceRunning();

// "service status": the running state, and for a daemon up for more than 4
// seconds the state of its management connection ("ostrel") and of its
// tunnels. An active profile's file without the uptime keys is an
// "application error".
FileResult& readServiceStatus(FileResult& status, int& running, int& ostrel, int& tunnel);
