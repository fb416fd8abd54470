// Status texts of user authentication: the own device's and every peer's.
#include "hipcfg/SerializebleUAuthToken.h"

#include <sstream>
#include <vector>

#include "common/JsonNode.h"
#include "common/RwLockGuard.h"
#include "hipcfg/HipConfigPlugin.h"

namespace {

// The ids of the overlays (but an entry under the own uid) the device's user
// may use, as a JSON array text; the caller holds the lock.
std::string authorizedOverlays(const HipConfigPlugin& plugin, const std::string& uid)
{
    std::vector<std::string> ids;
    // Overlay entries keyed by the own uid are skipped. Each other overlay is listed when
    // isUserAuthorizedOnOverlay holds for the uid.
    for (const auto& [id, overlay] : plugin.getOverlayNetworks()) {
        if (id != plugin.getOwnUid() && SerializebleUAuthToken::isUserAuthorizedOnOverlay(uid, overlay))
            ids.push_back(id);
    }
    return JsonArray(ids).toJson();
}

} // namespace

std::string SerializebleUAuthToken::getOwnUAuthStatusJson()
{
    HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
    // The shared hold covers the whole text, so the configuration, the own token and the overlay
    // checks are read under one lock.
    RwLockGuard hold(&hipCfgLock, false);
    auto own = plugin.getNodrikConfigs().find(plugin.getOwnUid());
    bool enabled = own != plugin.getNodrikConfigs().end() && own->second.isUAuthEnabled();
    const Ptr& token = ownToken();
    std::ostringstream out;
    // uauth_enabled is a quoted "0" or "1". uauth_info is the token text inserted unquoted, or {}
    // when there is no token or it failed.
    out << "{\"uauth_enabled\": \"" << (enabled ? 1 : 0)
        << "\", \"uauth_info\": " << (token && token->success ? token->token : std::string("{}"))
        << ", \"uauth_username\": \"" << (token ? token->username : std::string())
        << "\", \"authorized_ovls\": " << authorizedOverlays(plugin, plugin.getOwnUid()) << "}";
    return out.str();
}

std::string SerializebleUAuthToken::getPeersAuthStatusListJson()
{
    HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
    RwLockGuard hold(&hipCfgLock, false);
    std::vector<std::string> peers;
    for (const auto& [uid, device] : plugin.getNodrikConfigs()) {
        if (uid == plugin.getOwnUid())
            continue;
        std::ostringstream out;
        // Unlike the own status, uauth_info here comes from the device configuration and not from
        // the stored peer token.
        out << "{ \"bhi_uid\": \"" << uid << "\", \"uauth_enabled\": \"" << (device.isUAuthEnabled() ? 1 : 0)
            << "\", \"uauth_info\": " << device.getUAuthInfo()
            << ", \"authorized_ovls\": " << authorizedOverlays(plugin, uid) << "}";
        peers.push_back(out.str());
    }
    return JsonArray(peers).toJson();
}
