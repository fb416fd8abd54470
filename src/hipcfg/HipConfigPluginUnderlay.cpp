// The devices' underlay addresses as the management client reports them.

#include <string>
#include <vector>

#include "common/BasicLog.h"
#include "common/RwLockGuard.h"
#include "hipcfg/HipConfigPlugin.h"

QVR_FILE_LOGGER("plugin")

std::string HipConfigPlugin::getOwnUnderlayIps()
{
    RwLockGuard hold(&hipCfgLock, false);
    auto own = nodrikConfigs.find(_nkuid);
    std::string text;
    if (own == nodrikConfigs.end())
        return text;
    for (const std::string& address : own->second.getUnderlayIps())
        text += (text.empty() ? "" : " ") + address;
    return text;
}

void HipConfigPlugin::setUnderlayIPs(const std::string& uid, const std::vector<std::string>& addresses)
{
    RwLockGuard hold(&hipCfgLock, true);
    NodrikConfig& device = nodrikConfigs[uid];
    if (device.getNkuid().empty()) {
        QVR_LOG_TRACE(logger(), "adding NodrikConfig").addParam("bhi", uid);
        device.setNkuid(uid);
    }
    device.setUnderlayIps(addresses);
    showNodrikConfig();
    updateHipConfig(device, false);
    configChanged = true;
}

void HipConfigPlugin::setPublicUnderlayIP(const std::string& uid, const std::string& address)
{
    QVR_LOG_TRACE(logger(), "setPublicUnderlayIP").addParam("bhi", uid).addParam("ip", address);
    RwLockGuard hold(&hipCfgLock, true);
    NodrikConfig& device = nodrikConfigs[uid];
    if (device.getNkuid().empty()) {
        QVR_LOG_TRACE(logger(), "adding NodrikConfig").addParam("bhi", uid);
        device.setNkuid(uid);
        configChanged = true;
    }
    if (device.getIpNat() == address)
        return;
    device.setIpNat(address);
    showNodrikConfig();
    updateHipConfig(device, true);
    configChanged = true;
}
