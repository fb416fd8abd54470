// Operations of the plug-in that other work provides; until it lands each one
// answers nothing, so the message handler can already dispatch to it.

#include "common/BasicLog.h"
#include "hipcfg/HipConfigPlugin.h"

QVR_FILE_LOGGER("plugin")

void HipConfigPlugin::handleConfig(const JsonNode*)
{
    QVR_LOG_TRACE(logger(), "HipConfigPlugin::handleConfig()");
}

void HipConfigPlugin::updateHipConfig(NodrikConfig&, bool) {}
void HipConfigPlugin::showNodrikConfig() {}
void HipConfigPlugin::showHipConfig() {}
void HipConfigPlugin::writePeerStatus() {}
void HipConfigPlugin::writeHipState() {}
void HipConfigPlugin::selectUnderlay(const JsonArray&) {}
void HipConfigPlugin::deactivateHAConfig(const std::string&) {}
void HipConfigPlugin::setHAMode(bool) {}
void HipConfigPlugin::bridgeUp(const JsonArray*) {}
void HipConfigPlugin::setPortGroupMapping(const JsonArray*) {}
void HipConfigPlugin::managed() {}
void HipConfigPlugin::unmanaged() {}
void HipConfigPlugin::setOruVersion(const std::string&) {}
bool HipConfigPlugin::setRelayEnabled(bool)
{
    return false;
}
void HipConfigPlugin::setDeviceDiscoveryEnabled(bool) {}
void HipConfigPlugin::updateCurrentUAuthToken(const JsonHash&, bool) {}
void HipConfigPlugin::uauthHouseKeeping() {}
void HipConfigPlugin::uauthNotifyStatusChanges() {}
void HipConfigPlugin::uauthPoliciesChanged() {}
void HipConfigPlugin::policyCacheClear() {}
void HipConfigPlugin::policyCacheDump() {}
