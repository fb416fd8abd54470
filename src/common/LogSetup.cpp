/*
 * Turns the settings of the application configuration file into installed log emitters, once per
 * process. initLogging claims a one-shot flag, resolves the host paths and keeps the application
 * name and configuration path in one process-wide state. It then reads the settings, sets the
 * default level, adds syslog and the destination emitter, and only after that starts output.
 * readLogConfig resets its output before reading, so any failure leaves the defaults. Its
 * one-argument form reads the stored name, which stays empty until initLogging has run.
 */
#include "common/LogSetup.h"

#include <atomic>
#include <cstdio>

#include "common/Emitters.h"
#include "common/FileUtils.h"
#include "common/HostServices.h"
#include "common/KeyValueFile.h"
#include "common/LogOutput.h"
#include "common/LoggerLogOstreamEmitter.h"
#include "common/Profiles.h"
#include "common/StringUtils.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

struct SetupState {
    std::atomic<bool> done {false};
    std::string appName;
    std::string appConfPath;
};

SetupState& setupState()
{
    // Never deleted, so the state stays usable by code that runs during static destruction.
    static SetupState* const state = new SetupState;
    return *state;
}

// The plain key's value, then the application's own "<app>.<key>", which wins.
bool lookupWithOverride(const KeyValueMap& map, const std::string& appName, const std::string& key, std::string& value)
{
    bool found = false;
    auto plain = map.find(key);
    if (plain != map.end()) {
        value = plain->second;
        found = true;
    }
    // For appName "vpnd" and key "log_level" this looks up "vpnd.log_level"; with an empty name it
    // looks up ".log_level".
    auto own = map.find(appName + "." + key);
    if (own != map.end()) {
        value = own->second;
        found = true;
    }
    return found;
}

// The current profile's directory; when there is none (or it is gone), the
// configuration directory the settings came from, never the root directory.
std::string logFilePath(const std::string& name)
{
    std::string dir;
    // A failed profile lookup, or a path that is not a directory, falls back to the configuration
    // path.
    if (profileCurrentDir(dir) && FileUtils::isDirectory(dir))
        return dir + "/" + name;
    return hostServices().configPath(name);
}

void installDestination(const LogConfig& config)
{
    const std::string& destination = config.destination;
    // An empty destination is the default, so a file without log_dest installs no destination
    // emitter.
    if (destination.empty() || destination == "none")
        return;
    if (destination == "stdout") {
        addLogEmitter(new BasicLog::StdoutEmitter);
    } else if (destination == "stderr") {
        addLogEmitter(new BasicLog::StderrEmitter);
    } else if (isPlainLogFileName(destination)) {
        addLogEmitter(new LoggerLogOstreamEmitter(logFilePath(destination), config.maxLogSize, config.maxLogBackups));
    } else {
        fprintf(stderr, "log_dest must name a file in the profile directory, ignored: %s\n", destination.c_str());
        QVR_LOG_ERROR(logger(), "log_dest must name a file in the profile directory, ignored")
            .addParam("log_dest", destination);
    }
}

} // namespace

bool isPlainLogFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool readLogConfig(LogConfig& out, const std::string& path)
{
    return readLogConfig(out, path, setupState().appName);
}

bool readLogConfig(LogConfig& out, const std::string& path, const std::string& appName)
{
    out.reset();
    // A missing path, a directory or any other non-regular file returns false with the defaults
    // just restored.
    if (path.empty() || !FileUtils::isRegularFile(path))
        return false;
    KeyValueMap map;
    if (!readKeyValueFile(path, map, '='))
        return false;

    std::string level;
    lookupWithOverride(map, appName, "log_level", level);
    out.level = loglevelFromText(level.c_str());

    std::string destination;
    if (lookupWithOverride(map, appName, "log_dest", destination) && !destination.empty())
        out.destination = destination;

    std::string syslog;
    bool useSyslog = false;
    if (lookupWithOverride(map, appName, "use_syslog", syslog) && parseBoolArg(syslog, useSyslog))
        out.useSyslog = useSyslog;

    int32_t number = 0;
    auto size = map.find("max_log_size");
    // Only positive sizes count: "0" or "-5" keep 50000000, while zero backups, below, are
    // accepted.
    if (size != map.end() && !size->second.empty() && parseIntArg(size->second, number) && number > 0)
        out.maxLogSize = number;
    auto backups = map.find("max_log_backups");
    if (backups != map.end() && !backups->second.empty() && parseIntArg(backups->second, number) && number >= 0)
        out.maxLogBackups = number;
    return true;
}

void initLogging(const char* appName)
{
    SetupState& state = setupState();
    // exchange returns the earlier value, so only the first caller sees false and goes on; any
    // later or concurrent caller returns at once, without waiting for the first to finish.
    if (state.done.exchange(true))
        return;
    const HostServices& host = hostServices();
    host.resolvePaths();
    state.appName = appName != nullptr ? appName : "";
    state.appConfPath = host.appConfPath();

    LogConfig config;
    readLogConfig(config, state.appConfPath, state.appName);
    setDefaultLogLevel(config.level);

    if (config.useSyslog)
        setSyncLogEmitter(new BasicLog::SyslogEmitter(state.appName.c_str()));

    installDestination(config);
    startLogOutput();
}

bool logEnabled(const BasicLog::LogLevel* level)
{
    return logger()->isEnabled(level);
}

void logHeartbeatHook() {}
