/*
 * Puts the device into diagnostic mode by stopping the health monitor, asking for a daemon
 * restart, tearing the platform configuration down and then spawning the diagnostic script
 * detached. Heartbeats between the steps keep the calling thread counted alive through the slow
 * calls.
 */
#include "services/DiagnosticModeFeature.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/BasicLog.h"
#include "common/ProcessRunner.h"
#include "device/DeviceUtils.h"
#include "services/ApplianceEnvironment.h"

extern char** environ;

QVR_FILE_LOGGER("map2")

namespace {

DiagnosticModeFeaturePluggableImpl instance;

// Starts the script in a new session with none of the daemon's descriptors
// above 2, and does not wait for it.
void startDetached(const std::string& name)
{
    const std::string program = findProgram(name);
    if (program.empty()) {
        QVR_LOG_ERROR(logger(), "program not found").addParam("program", name);
        return;
    }
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    // POSIX_SPAWN_SETSID starts the child in a new session, apart from the daemon's process group
    // and controlling terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_init(&actions);
    // Every descriptor from 3 up is closed in the child; stdin, stdout and stderr are inherited.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string argv0 = name;
    char* argv[] = {argv0.data(), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        // posix_spawn returns its error instead of setting errno, so it is copied for addErrno().
        errno = error;
        QVR_LOG_ERROR(logger(), "cannot start diagnostic mode script").addParam("program", program).addErrno();
        return;
    }
    // The pid is only logged; nothing here waits for the child.
    QVR_LOG_INFO(logger(), "diagnostic mode script started").addLong("pid", pid);
}

} // namespace

DiagnosticModeFeaturePluggableImpl& diagnosticModeFeature()
{
    return instance;
}

void DiagnosticModeFeaturePluggableImpl::diagnosticMode()
{
    QVR_LOG_INFO(logger(), "setting device in diagnostic mode");
    runApplianceScript(kHealthMonitor, {"stop"});
    DeviceUtils::restartHip();
    applianceHeartbeat();
    FeatureCall {&PlatformFeatureInterface::platformTeardown}();
    applianceHeartbeat();
    startDetached(kScript);
}
