// Tokens received from peers and the overlay membership they are checked
// against.
#include "hipcfg/HipConfigPlugin.h"

#include <memory>

#include "common/BasicLog.h"
#include "common/RwLockGuard.h"
#include "hipcfg/HitText.h"
#include "hipcfg/SerializebleUAuthToken.h"

QVR_FILE_LOGGER("plugin")

int HipConfigPlugin::validateReceivedUauthToken(const hip_hit& peer, const char* payload, int length)
{
    // Parsing and the signature check (a certificate read) stay outside the lock.
    auto token = std::make_shared<SerializebleUAuthToken>();
    // The result of the check is kept. An unverified token still reaches the lock below, where it
    // is recorded as no token.
    bool verified = SerializebleUAuthToken::verifyPeerUAuthToken(*token, payload, length);

    bool allowed = false;
    {
        RwLockGuard hold(&hipCfgLock, true);
        std::string peerHit = hitText(peer);
        // A sender that matches no device returns 0 without touching the stored tokens or the
        // policy cache.
        auto device = nodrikConfigs.find(hitToPeerId(peerHit));
        if (device == nodrikConfigs.end()) {
            QVR_LOG_ERROR(logger(), "Uauth: Received token from unknown peer").addParam("HIT", peerHit);
            return 0;
        }
        const std::string& uid = device->first;
        SerializebleUAuthToken::Ptr entry;
        if (verified) {
            // A token is only good for the device it was issued for.
            if (token->getHit() != peerHit) {
                QVR_LOG_ERROR(logger(), "Uauth token HIT mismatch: received token")
                    .addParam("HIT", token->getHit())
                    .addParam("peer_hit", peerHit);
                return 0;
            }
            QVR_LOG_TRACE(logger(), "Uauth token status").addParam("bhi", uid).addBool("valid", verified);
            // try_emplace builds the own record from _nkuid when it is missing, rather than
            // leaving a record without a uid.
            const NodrikConfig& own = nodrikConfigs.try_emplace(_nkuid, _nkuid).first->second;
            allowed = SerializebleUAuthToken::isAllowedOnCommonOverlay(*token, own, device->second);
            if (!allowed)
                QVR_LOG_ERROR(logger(), "Despite that the uauth token is valid, there is no info that it is allowed "
                                        "on any common overlay network")
                    .addParam("peer_bhi", uid);
            entry = token;
        }
        // An unverified token stores an empty entry with state false and replaces any earlier
        // token for the uid. A HIT mismatch returns before this point, so the earlier token stays.
        SerializebleUAuthToken::setPeerToken(uid, entry);
        SerializebleUAuthToken::setPeerTokenState(uid, allowed);
    }
    // Runs outside the lock after every recorded outcome, since the allowed set of peers may have
    // changed.
    clearPolicyCache();
    return allowed ? 1 : 0;
}

// False for an unknown overlay and for a disabled one, whatever the membership.
bool HipConfigPlugin::isOverlayMember(const std::string& member, const std::string& ovlId) const
{
    auto overlay = overlayNetworks.find(ovlId);
    return overlay != overlayNetworks.end() && overlay->second.isEnabled() && overlay->second.isMember(member);
}

void HipConfigPlugin::updateCurrentUAuthToken(const JsonHash& data, bool takeLock)
{
    SerializebleUAuthToken::updateCurrentUAuthToken(data, takeLock);
}

void HipConfigPlugin::uauthHouseKeeping()
{
    // Same as in token validation: the own record is created with its uid if it is missing.
    const NodrikConfig& own = nodrikConfigs.try_emplace(_nkuid, _nkuid).first->second;
    SerializebleUAuthToken::houseKeeping(own, nodrikConfigs);
}

void HipConfigPlugin::uauthNotifyStatusChanges()
{
    SerializebleUAuthToken::notifyStatusChanges();
}

void HipConfigPlugin::uauthPoliciesChanged()
{
    SerializebleUAuthToken::policiesChanged();
}
