// Operations of the plug-in that other work provides; until it lands each one
// answers nothing, so the message handler can already dispatch to it.

#include "common/BasicLog.h"
#include "hipcfg/HipConfigPlugin.h"

QVR_FILE_LOGGER("plugin")

void HipConfigPlugin::selectUnderlay(const JsonArray&) {}
void HipConfigPlugin::deactivateHAConfig(const std::string&) {}
void HipConfigPlugin::setHAMode(bool) {}
void HipConfigPlugin::bridgeUp(const JsonArray*) {}
void HipConfigPlugin::setPortGroupMapping(const JsonArray*) {}
void HipConfigPlugin::managed() {}
void HipConfigPlugin::unmanaged() {}
void HipConfigPlugin::setOruVersion(const std::string&) {}
void HipConfigPlugin::setDeviceDiscoveryEnabled(bool) {}
