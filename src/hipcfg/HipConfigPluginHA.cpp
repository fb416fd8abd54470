// HA mode changes from the management client and the deactivation of an HA
// configuration.
#include "common/BasicLog.h"
#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigPlugin.h"

QVR_FILE_LOGGER("plugin")

void HipConfigPlugin::setHAMode(bool active)
{
    {
        RwLockGuard hold(&hipCfgLock, true);
        if (_ha_mode == HA_MODE_NONE) {
            QVR_LOG_WARNING(logger(),
                            "HipConfigPlugin::setHAMode() - this HIP instance is not configured to run in HA mode "
                            "(ignored)");
            return;
        }
        if (active == _ha_active)
            return;
        QVR_LOG_DEBUG(logger(), "setting HA mode").addParam("value", active ? "active" : "standby");
        _ha_active = active;
        configChanged = true;
    }
    // Verdicts cached while standby (all DROP) must not outlive the change.
    clearPolicyCache();
}

void HipConfigPlugin::deactivateHAConfig(const std::string& primaryUid)
{
    {
        RwLockGuard hold(&hipCfgLock, true);
        if (primaryUid.empty()) {
            QVR_LOG_INFO(logger(), "closing all existing HIP associations");
            closeHit = "all";
        } else {
            auto primary = nodrikConfigs.find(primaryUid);
            if (primary != nodrikConfigs.end() && !primary->second.getHaActiveHit().empty()) {
                QVR_LOG_INFO(logger(), "closing existing HIP associations").addParam("bhi", primaryUid);
                closeHit = primary->second.getHaActiveHit();
            }
        }
    }
    // Peers' neighbour entries still point at the HA pair's floating address.
    DeviceUtils::runCmd("ip -s -s neighbor flush all", true);
}
