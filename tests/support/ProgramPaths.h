#pragma once

// The one folder the device layer's four paths (QVR_CONFIG_DIR, QVR_STATE_DIR,
// QVR_RUN_DIR, QVR_HIP_DIR) name for a whole test program. The device layer
// resolves them once per process, so test files of one program that each
// pointed them at a folder of their own would all get the folder of whichever
// test happened to run first.

#include <cstdlib>
#include <string>

#include "device/DeviceUtils.h"
#include "support/TempDir.h"

namespace testsupport {

// Points the four paths at dir and forgets what the device layer resolved
// before, for a test file whose own folder replaces that of an earlier file
// of its program.
inline void pointPathsAt(const std::string& dir)
{
    for (const char* name : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
        setenv(name, (dir + "/").c_str(), 1);
    DeviceUtils::forgetPaths();
}

// Installs the device layer's host services too; the folder goes when the
// program ends.
inline TempDir& programPaths()
{
    static TempDir dir;
    static const bool set = [] {
        DeviceUtils::installHostServices();
        pointPathsAt(dir.path());
        return true;
    }();
    (void)set;
    return dir;
}

} // namespace testsupport
