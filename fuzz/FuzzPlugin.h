#pragma once

// The configuration plug-in as fuzz targets use it: no identity loaded, its
// folders in a fresh temporary one (left behind on exit), logging silenced.
#include <cstdlib>
#include <string>

#include "common/BasicLog.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigPlugin.h"

namespace fuzzsupport {

// A failed property ends the run as a crash.
inline void check(bool condition)
{
    if (!condition)
        std::abort();
}

// folderTemplate: a mkdtemp pattern such as "/tmp/name.XXXXXX".
inline HipConfigPlugin& plugin(const char* folderTemplate)
{
    static HipConfigPlugin& instance = [folderTemplate]() -> HipConfigPlugin& {
        setDefaultLogLevel(BasicLog::FATAL);
        DeviceUtils::installHostServices();
        std::string folder = folderTemplate;
        check(mkdtemp(folder.data()) != nullptr);
        for (const char* name : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
            setenv(name, (folder + "/").c_str(), 1);
        DeviceUtils::setDeviceIdentity("fuzz-device");
        return HipConfigPlugin::getInstance();
    }();
    return instance;
}

} // namespace fuzzsupport
