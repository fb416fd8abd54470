#pragma once

#include <functional>
#include <string>

// The few operations of the device services that the foundation calls: paths,
// the application configuration file, the engine's run state and the daemon
// restart. The foundation sits below the device services, so they install
// their implementations at start-up (`DeviceUtils::installHostServices`, before
// logging starts). There are no fallbacks: an operation called before it was
// installed writes "host services not installed: <operation>" on standard
// error and aborts, so a program that forgets the installation stops at its
// first start-up step instead of running with paths of its own.
struct HostServices {
    // Directory + name, plain concatenation.
    std::function<std::string(const std::string& name)> configPath;
    std::function<std::string(const std::string& name)> statePath;
    // The application's key=value configuration file.
    std::function<std::string()> appConfPath;
    // Fixes every directory for the rest of the process.
    std::function<void()> resolvePaths;
    // True while the HIP engine runs.
    std::function<bool()> hipRunning;
    // Ends the process so that the init system starts it again; never returns.
    std::function<void()> restartDaemon;
};

// Replaces every operation that `services` sets; the others stay as they were.
void installHostServices(const HostServices& services);
const HostServices& hostServices();
