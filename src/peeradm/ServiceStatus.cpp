#include "peeradm/ServiceStatus.h"

#include <charconv>
#include <cstdlib>
#include <ctime>

#include "common/Clock.h"
#include "common/HipPidFile.h"
#include "common/Profiles.h"
#include "peeradm/KeyValueList.h"

namespace {

// The one clock's wall time (common/Clock.h), which tests move.
int64_t wallClockSeconds()
{
    return Clock::wallMicros() / 1000000;
}

// The daemon's status variables; false when there is no active profile or the
// file cannot be read.
bool readStatusVariables(KeyValueList& vars)
{
    std::string path;
    return profileCurrentDir(path) && vars.read(path + "/hipvars.txt", '=');
}

// Whole decimal seconds; false for any other text ("nan", "1e300", a
// fraction, a number past the 64-bit range).
bool seconds(const KeyValueList& vars, const char* key, int64_t& value)
{
    const std::string& text = vars.value(key);
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && stop == end;
}

// Refreshed at most 5 s before now. A stamp from the future is a stale file
// (the clock went back), not a daemon that runs. No subtraction involves the
// file's value, so no value of it can overflow.
bool isFresh(const KeyValueList& vars, int64_t now)
{
    int64_t stamp = 0;
    return seconds(vars, "uptime.now", stamp) && stamp <= now && stamp > now - kRunningFreshnessSeconds;
}

// The daemon said its last word, or the process its pid file names is gone
// (or is another program now): the file's stamp may still be seconds young.
// Without a readable pid file only the file's own word counts.
bool hasEnded(const KeyValueList& vars)
{
    if (vars.value("hipd_state") == "finished")
        return true;
    pid_t pid = 0;
    return readTrustedPid(kHipPidFile, pid) && !isHipProcess(pid);
}

bool isRunning(const KeyValueList& vars)
{
    return isFresh(vars, wallClockSeconds()) && !hasEnded(vars);
}

} // namespace

int checkServiceRunning()
{
    KeyValueList vars;
    if (!readStatusVariables(vars))
        return ServiceState::Stopped;
    if (!vars.has("uptime.now") || !vars.has("uptime.started"))
        return ServiceState::Unknown;
    return isRunning(vars) ? ServiceState::Running : ServiceState::Stopped;
}

FileResult& readServiceStatus(FileResult& status, int& running, int& ostrel, int& tunnel)
{
    ostrel = ServiceState::Unknown;
    tunnel = ServiceState::Unknown;
    running = checkServiceRunning();
    status = FileResult(FileStatus::Success);
    if (running != ServiceState::Running)
        return status;

    KeyValueList vars;
    if (!readStatusVariables(vars)) {
        running = ServiceState::Stopped;
        return status;
    }
    if (!vars.has("uptime.now") || !vars.has("uptime.started")) {
        status = FileResult(FileStatus::ApplicationError);
        return status;
    }
    if (!isRunning(vars)) {
        running = ServiceState::Stopped;
        return status;
    }
    running = ServiceState::Running;
    // In its first seconds the daemon has not yet tried to connect.
    int64_t now = 0;
    int64_t started = 0;
    seconds(vars, "uptime.now", now);
    if (!seconds(vars, "uptime.started", started) || started >= now - 4 || !vars.has("hipd_state"))
        return status;
    if (vars.has("peers.count"))
        tunnel = std::atoi(vars.value("peers.count").c_str()) < 1 ? ServiceState::Stopped : ServiceState::Running;
    if (vars.has("ostrel.up"))
        ostrel = vars.value("ostrel.up") == "true" ? ServiceState::Running : ServiceState::Stopped;
    return status;
}
