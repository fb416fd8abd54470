#pragma once

// The device layer's four paths in a scratch folder of the benchmark's own,
// made on first use for device "dev1" and removed at exit.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "device/DeviceUtils.h"

namespace benchpaths {

// pattern: a mkdtemp pattern such as "/tmp/name.XXXXXX".
inline const std::string& scratchDir(const char* pattern)
{
    static const std::string dir = [pattern] {
        std::string made = pattern;
        if (mkdtemp(made.data()) == nullptr)
            made = "/tmp";
        for (const char* name : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
            setenv(name, (made + "/").c_str(), 1);
        DeviceUtils::installHostServices();
        DeviceUtils::setDeviceIdentity("dev1");
        if (made != "/tmp")
            std::atexit([] { std::filesystem::remove_all(dir); });
        return made;
    }();
    return dir;
}

} // namespace benchpaths
