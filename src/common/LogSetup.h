#pragma once

#include <cstdint>
#include <string>

#include "common/BasicLog.h"

// Log settings of the application configuration file (nodrik.conf):
//   log_level, log_dest, use_syslog  -- each overridden by "<app>.<key>"
//   max_log_size, max_log_backups    -- no overriding form
// log_dest is "none", "stdout", "stderr" or the name of a file in the current
// profile's directory; a name with a '/' (or "." / "..") is refused, so the
// root daemon never writes a log outside the profile.
struct LogConfig {
    static constexpr int32_t kDefaultMaxLogSize = 50000000;
    static constexpr int32_t kDefaultMaxLogBackups = 30;

    const BasicLog::LogLevel* level = BasicLog::INFO;
    std::string destination;
    bool useSyslog = false;
    int32_t maxLogSize = kDefaultMaxLogSize;
    int32_t maxLogBackups = kDefaultMaxLogBackups;

    void reset() { *this = LogConfig(); }
};

// Fills the settings from the file; true when it was read. Keys that are
// missing or do not parse keep their defaults. The first form uses the
// application name of the first initLogging.
bool readLogConfig(LogConfig& out, const std::string& path);
bool readLogConfig(LogConfig& out, const std::string& path, const std::string& appName);

// A log_dest that names a file inside the profile directory.
bool isPlainLogFileName(const std::string& name);

// Once per process, the first caller's name deciding: reads the settings from
// the application configuration file, sets the default level, installs the
// emitters and starts the thread "logging_output". Later calls do nothing.
void initLogging(const char* appName);

// Whether the common layer's logger "nkcommon" logs at the level; for callers
// that would build costly text.
bool logEnabled(const BasicLog::LogLevel* level);

// Called after each heartbeat of the engine's main loop; nothing to do here.
void logHeartbeatHook();
