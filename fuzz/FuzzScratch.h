#pragma once

// What file-reading fuzz targets share: a property check and a scratch
// folder of their own that goes when the program ends, which may also serve
// as the device layer's folder.

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "common/FileUtils.h"
#include "device/DeviceUtils.h"

namespace fuzzscratch {

// A failed property ends the run as a crash.
inline void check(bool condition)
{
    if (!condition)
        std::abort();
}

// A new folder made from a mkdtemp pattern such as "/tmp/name.XXXXXX".
inline std::string makeFolder(const char* pattern)
{
    static std::string folder;
    folder = pattern;
    check(mkdtemp(folder.data()) != nullptr);
    std::atexit([] { FileUtils::removeTree(folder); });
    return folder;
}

// A new folder as makeFolder makes it, named by the device layer's four
// paths, with the host services installed and the device identity "dev1".
inline std::string deviceFolder(const char* pattern)
{
    std::string folder = makeFolder(pattern);
    for (const char* name : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
        setenv(name, (folder + "/").c_str(), 1);
    DeviceUtils::installHostServices();
    DeviceUtils::setDeviceIdentity("dev1");
    return folder;
}

} // namespace fuzzscratch
