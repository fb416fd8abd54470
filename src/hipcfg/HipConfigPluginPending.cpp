// Operations of the plug-in that other work provides; until it lands each one
// answers nothing, so the message handler can already dispatch to it.

#include "common/BasicLog.h"
#include "hipcfg/HipConfigPlugin.h"

QVR_FILE_LOGGER("plugin")

void HipConfigPlugin::unmanaged() {}
void HipConfigPlugin::setOruVersion(const std::string&) {}
