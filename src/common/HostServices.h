#pragma once

#include <functional>
#include <string>

// The few operations of the device services that the foundation calls: paths,
// the application configuration file, the engine's run state, the daemon
// restart and the shell-command runner. The foundation sits below the device
// services, so they install their implementations at start-up
// (`installHostServices`); until then the foundation uses the fallbacks below,
// which read the same environment variables and the working directory.
struct HostServices {
    // Directory + name, plain concatenation. Fallback: $QVR_CONFIG_DIR, else the
    // working directory with a trailing "/".
    std::function<std::string(const std::string& name)> configPath;
    // As configPath, with $QVR_STATE_DIR.
    std::function<std::string(const std::string& name)> statePath;
    // The application's key=value configuration file. Fallback: configPath("nodrik.conf").
    std::function<std::string()> appConfPath;
    // Fixes every directory for the rest of the process. Fallback: nothing.
    std::function<void()> resolvePaths;
    // True while the HIP engine runs. Fallback: false.
    std::function<bool()> hipRunning;
    // Ends the process so that the init system starts it again; never returns.
    // Fallback: terminate_process(EXIT_RESTART).
    std::function<void()> restartDaemon;
    // Runs a shell command; true when it ran and exited with status 0.
    // Fallback: system().
    std::function<bool(const std::string& command, bool log)> runCmd;
};

// Replaces every operation that `services` sets; unset ones keep their fallback.
void installHostServices(const HostServices& services);
const HostServices& hostServices();
