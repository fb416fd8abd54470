#pragma once

// A scratch folder for the device layer's four paths, made on first use from
// a mkdtemp pattern such as "/tmp/name.XXXXXX" and removed at exit, with the
// host services installed and the device identity "dev1".

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "device/DeviceUtils.h"

namespace benchscratch {

inline const std::string& deviceFolder(const char* pattern)
{
    // Never destroyed: the exit handler registered while it is made runs
    // after the destructor of a static made at the same time.
    static const std::string& dir = *new std::string([pattern] {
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
    }());
    return dir;
}

} // namespace benchscratch
