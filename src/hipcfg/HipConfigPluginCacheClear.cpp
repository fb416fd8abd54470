// Clearing the policy cache: until the cache exists there is nothing to clear
// beyond saying so. The policy cache's own work replaces this file.
#include "hipcfg/HipConfigPlugin.h"

#include "common/BasicLog.h"
#include "hipcfg/SerializebleUAuthToken.h"

QVR_FILE_LOGGER("plugin")

void HipConfigPlugin::clearPolicyCache()
{
    QVR_LOG_DEBUG(logger(), "HipConfigPlugin::clearPolicyCache()");
    // Changed policies make the next user-auth housekeeping re-decide tokens.
    SerializebleUAuthToken::policiesChanged();
}
