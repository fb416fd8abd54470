#include "peeradm/ServiceStatus.h"

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "common/KeyValueFile.h"
#include "common/Profiles.h"

namespace {

int64_t wallClockSeconds()
{
    return static_cast<int64_t>(time(nullptr));
}

ServiceClock g_clock = wallClockSeconds;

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

// Whole decimal seconds; false for any other text ("nan", "1e300", a
// fraction, a number past the 64-bit range).
bool seconds(const KeyValueMap& vars, const char* key, int64_t& value)
{
    const std::string& text = vars.at(key);
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && stop == end;
}

// Refreshed at most 5 s before now. A stamp from the future is a stale file
// (the clock went back), not a daemon that runs. No subtraction involves the
// file's value, so no value of it can overflow.
bool isFresh(const KeyValueMap& vars, int64_t now)
{
    int64_t stamp = 0;
    return seconds(vars, "uptime.now", stamp) && stamp <= now && stamp > now - kRunningFreshnessSeconds;
}

} // namespace

void setServiceClock(ServiceClock clock)
{
    g_clock = clock ? clock : wallClockSeconds;
}

int checkServiceRunning()
{
    KeyValueMap vars;
    if (!readStatusVariables(vars))
        return ServiceState::Stopped;
    if (!has(vars, "uptime.now") || !has(vars, "uptime.started"))
        return ServiceState::Unknown;
    return isFresh(vars, g_clock()) ? ServiceState::Running : ServiceState::Stopped;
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
    if (!isFresh(vars, g_clock())) {
        running = ServiceState::Stopped;
        return status;
    }
    running = ServiceState::Running;
    // In its first seconds the daemon has not yet tried to connect.
    int64_t now = 0;
    int64_t started = 0;
    seconds(vars, "uptime.now", now);
    if (!seconds(vars, "uptime.started", started) || started >= now - 4 || !has(vars, "hipd_state"))
        return status;
    if (has(vars, "peers.count"))
        tunnel = std::atoi(vars.at("peers.count").c_str()) < 1 ? ServiceState::Stopped : ServiceState::Running;
    if (has(vars, "ostrel.up"))
        ostrel = vars.at("ostrel.up") == "true" ? ServiceState::Running : ServiceState::Stopped;
    return status;
}
