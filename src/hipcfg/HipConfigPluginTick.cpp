// The plug-in's periodic tick, the configuration reset and the policy-cache
// clear and dump, all run by "plugin-mh". (hipd requests: HipConfigPlugin.cpp.)

#include <ctime>
#include <string>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigPlugin.h"

QVR_FILE_LOGGER("plugin")

namespace {

constexpr time_t kTickSeconds = 10;

} // namespace

void HipConfigPlugin::tick()
{
    {
        RwLockGuard hold(&hipCfgLock, true);
        auto now = static_cast<time_t>(Clock::wallMicros() / 1'000'000);
        // A clock set back must not stop the tick until it catches up.
        if (now < lastTickTime)
            lastTickTime = now;
        if (now - lastTickTime <= kTickSeconds)
            return;
        lastTickTime = now;
        if (configChanged) {
            // A file that could not be written (a full disk, say) is tried
            // again at the next tick, not only at the next change.
            bool peersWritten = writePeerStatus();
            bool stateWritten = writeHipState();
            configChanged = !(peersWritten && stateWritten);
        }
        uauthHouseKeeping();
        if (policyDebug && policyCacheDirty) {
            policyCacheDump();
            policyCacheDirty = false;
        }
    }
    uauthNotifyStatusChanges();
}

time_t HipConfigPlugin::getLastTickTime()
{
    RwLockGuard hold(&hipCfgLock, false);
    return lastTickTime;
}

void HipConfigPlugin::resetDevicePolicies()
{
    for (auto& [uid, device] : nodrikConfigs)
        device.resetPolicies();
}

void HipConfigPlugin::resetConfig()
{
    QVR_LOG_DEBUG(logger(), "resetting HIP configuration");
    RwLockGuard hold(&hipCfgLock, true);
    NodrikConfig previous = nodrikConfigs[_nkuid];
    resetDevicePolicies();
    overlayNetworks.clear();
    clearPolicyCache();
    _device_map_v6.clear();
    _device_map_v4.clear();
    _allowed_peers.clear();
    hit_to_peers.clear();

    NodrikConfig own(_nkuid);
    own.setHit(_HIT);
    own.setCert(_localCert);
    own.setUnderlayIps(previous.getUnderlayIps());
    own.setHaActiveHit(previous.getHaActiveHit());
    own.setHaPubkey(previous.getHaPubkey());
    NodrikConfig& stored = nodrikConfigs[_nkuid] = own;
    showNodrikConfig();

    std::string dir = DeviceUtils::getCaCertDir();
    QVR_LOG_DEBUG(logger(), "Loading CA cert");
    // No store before the identity was loaded: nothing to reload into.
    if (_certStore == nullptr || getCACert(dir.c_str()) != 0)
        QVR_LOG_ERROR(logger(), "could not re-initialize nodrik config - failed to load CA certificates")
            .addParam("path", dir);
    updateHipConfig(stored, true);
    configChanged = true;
}

void HipConfigPlugin::clearPolicyCache()
{
    QVR_LOG_DEBUG(logger(), "HipConfigPlugin::clearPolicyCache()");
    policyCacheClear();
    uauthPoliciesChanged();
}

void HipConfigPlugin::dumpPolicyCache()
{
    policyCacheDump();
}
