// The device record's relay policies and user-auth answers.
#include "hipcfg/NodrikConfig.h"

#include "hipcfg/SerializebleUAuthToken.h"

// False when there are no relay policies; otherwise true on the first policy that matches the
// pair.
bool NodrikConfig::relayPolicyAllows(const std::string& hitA, const std::string& hitB) const
{
    for (const RelayPolicy& policy : relay_policies) {
        if (policy.matches(hitA, hitB))
            return true;
    }
    return false;
}

// True if any relay policy contains the HIT text.
bool NodrikConfig::inRelayPolicy(const std::string& hitText) const
{
    for (const RelayPolicy& policy : relay_policies) {
        if (policy.contains(hitText))
            return true;
    }
    return false;
}

bool NodrikConfig::isUAuthAllowed(const OverlayNetwork& overlay) const
{
    // The token lookup runs only when user authentication is enabled.
    return !uauth_enabled || SerializebleUAuthToken::isUserAuthorizedOnOverlay(nkuid, overlay);
}

std::string NodrikConfig::getUAuthInfo() const
{
    // The token is looked up by the device uid.
    return SerializebleUAuthToken::getPeerUAuthInfo(nkuid);
}
