// The device layer's side of the foundation's host services.
#include "device/DeviceUtils.h"

#include "common/HostServices.h"
#include "device/nk_bridge.h"

void DeviceUtils::installHostServices()
{
    // Each callback forwards to a DeviceUtils static, and the filled struct is passed on to the
    // global ::installHostServices.
    HostServices services;
    services.configPath = [](const std::string& name) { return getConfigPath(name); };
    services.statePath = [](const std::string& name) { return getStatePath(name); };
    services.appConfPath = [] { return getAppConfPath(); };
    services.resolvePaths = [] { resolvePaths(); };
    services.hipRunning = [] { return nk_hip_running() != 0; };
    services.restartDaemon = [] { restartDaemon(); };
    ::installHostServices(services);
}
