#include "peeradm/ServiceStatus.h"

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "common/Clock.h"
#include "common/KeyValueFile.h"
#include "common/Profiles.h"

namespace {

// The one clock's wall time (common/Clock.h), which tests move.
int64_t wallClockSeconds()
{
    return Clock::wallMicros() / 1000000;
}

// The daemon's status variables; false when there is no active profile or the
// file cannot be read.
bool readStatusVariables(KeyValueMap& vars)
{
    std::string path;
    if (!profileCurrentDir(path))
        return false;
    path += "/hipvars.txt";
    std::ifstream in(path);
    return in.is_open() && parseKeyValueStream(in, vars, '=');
}

bool has(const KeyValueMap& vars, const char* key)
{
    return vars.find(key) != vars.end();
}

// Decimal seconds; text that is no number reads as 0, so it looks stale.
int64_t seconds(const KeyValueMap& vars, const char* key)
{
    return static_cast<int64_t>(std::strtod(vars.at(key).c_str(), nullptr));
}

} // namespace

int checkServiceRunning()
{
    KeyValueMap vars;
    if (!readStatusVariables(vars))
        return ServiceState::Stopped;
    if (!has(vars, "uptime.now") || !has(vars, "uptime.started"))
        return ServiceState::Unknown;
    const int64_t age = wallClockSeconds() - seconds(vars, "uptime.now");
    return age < kRunningFreshnessSeconds ? ServiceState::Running : ServiceState::Stopped;
}

FileResult& readServiceStatus(FileResult& status, int& running, int& ostrel, int& tunnel)
{
    ostrel = ServiceState::Unknown;
    tunnel = ServiceState::Unknown;
    running = checkServiceRunning();
    status = FileResult(FileStatus::Success);
    if (running != ServiceState::Running)
        return status;

    KeyValueMap vars;
    if (!readStatusVariables(vars)) {
        running = ServiceState::Stopped;
        return status;
    }
    if (!has(vars, "uptime.now") || !has(vars, "uptime.started")) {
        status = FileResult(FileStatus::ApplicationError);
        return status;
    }
    const int64_t now = seconds(vars, "uptime.now");
    const int64_t started = seconds(vars, "uptime.started");
    if (wallClockSeconds() - now >= kRunningFreshnessSeconds) {
        running = ServiceState::Stopped;
        return status;
    }
    running = ServiceState::Running;
    // In its first seconds the daemon has not yet tried to connect.
    if (now - started <= 4 || !has(vars, "hipd_state"))
        return status;
    if (has(vars, "peers.count"))
        tunnel = std::atoi(vars.at("peers.count").c_str()) < 1 ? ServiceState::Stopped : ServiceState::Running;
    if (has(vars, "ostrel.up"))
        ostrel = vars.at("ostrel.up") == "true" ? ServiceState::Running : ServiceState::Stopped;
    return status;
}
