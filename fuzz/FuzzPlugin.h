#pragma once

// The configuration plug-in as fuzz targets use it: no identity loaded, its
// folders in a fresh temporary one (left behind on exit), logging silenced,
// and its table and the policy check's installed for the engine, as the
// daemon does at start-up.
#include <cstdlib>
#include <string>

#include "common/BasicLog.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigPlugin.h"
#include "hipcfg/engine_services.h"
#include "policy/engine_services.h"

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
        hipcfg_install_engine_services();
        policy_install_engine_services();
        return HipConfigPlugin::getInstance();
    }();
    return instance;
}

} // namespace fuzzsupport
