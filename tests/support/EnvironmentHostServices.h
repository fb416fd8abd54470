#pragma once

#include <cstdlib>
#include <string>

#include "common/HostServices.h"

namespace testsupport {

// Path services for the foundation's own tests, which run without the device
// layer: a configuration or state file lies in the directory that
// QVR_CONFIG_DIR or QVR_STATE_DIR names at the moment it is asked for (with its
// trailing "/"), the application configuration is "nodrik.conf" there.
inline void installEnvironmentHostServices()
{
    auto in = [](const char* variable, const std::string& name) {
        const char* dir = std::getenv(variable);
        return std::string(dir != nullptr ? dir : "") + name;
    };
    HostServices services;
    services.configPath = [in](const std::string& name) { return in("QVR_CONFIG_DIR", name); };
    services.statePath = [in](const std::string& name) { return in("QVR_STATE_DIR", name); };
    services.appConfPath = [in] { return in("QVR_CONFIG_DIR", "nodrik.conf"); };
    services.resolvePaths = [] {};
    installHostServices(services);
}

} // namespace testsupport
