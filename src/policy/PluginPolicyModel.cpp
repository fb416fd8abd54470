/*
 * Serves the policy check's model queries from HipConfigPlugin, forwarding almost every call to
 * the plug-in. Only isHAStandby, hitForAddress and ownHit hold hipCfgLock themselves. lock()
 * exposes that same lock so callers can hold it around the other reads. The device and overlay
 * look-ups return pointers into the plug-in's own tables, not copies.
 */
#include "policy/PluginPolicyModel.h"

#include <sys/socket.h>

#include <set>

#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigPlugin.h"
#include "hipcfg/hipcfg_identity.h"
#include "policy/PolicyCacheKey.h"

pthread_rwlock_t* PluginPolicyModel::lock()
{
    return &hipCfgLock;
}

bool PluginPolicyModel::policyDebug() const
{
    return plugin.policyDebugEnabled();
}

bool PluginPolicyModel::isHAStandby()
{
    RwLockGuard hold(&hipCfgLock, false);
    return plugin.isHAStandby();
}

bool PluginPolicyModel::hitForAddress(const IpAddr& address, hip_hit& out)
{
    // The address is converted before the lock is taken. A plug-in result of 0 means a HIT was
    // found.
    sockaddr_storage storage {};
    address.toSockaddr(reinterpret_cast<sockaddr*>(&storage));
    RwLockGuard hold(&hipCfgLock, false);
    return plugin.getHitForDeviceAddress(reinterpret_cast<const sockaddr*>(&storage), &out) == 0;
}

bool PluginPolicyModel::ownHit(hip_hit& out)
{
    RwLockGuard hold(&hipCfgLock, false);
    const std::string& text = plugin.getHIT();
    // `text` refers to the plug-in's string, so it is parsed while the lock is still held. An
    // empty HIT gives false without parsing.
    return !text.empty() && text_to_hit(&out, text.c_str()) >= 0;
}

void PluginPolicyModel::discoveredLegacyNode(const PolicyCacheKey& key)
{
    plugin.discoveredLegacyNode(key.portGroup, key.srcIp, key.srcMac);
}

bool PluginPolicyModel::platformConfigExists()
{
    return DeviceUtils::platformConfigExists();
}

void PluginPolicyModel::setPolicyCacheDirty()
{
    plugin.setPolicyCacheDirty();
}

std::string PluginPolicyModel::ownLsiText() const
{
    return plugin.getLSI();
}

const NodrikConfig* PluginPolicyModel::ownDevice() const
{
    // The same table as device(), keyed by the plug-in's own nkuid. Returns nullptr when that uid
    // is absent.
    return device(plugin.getNkuid());
}

const NodrikConfig* PluginPolicyModel::device(const std::string& uid) const
{
    const auto& devices = plugin.getNodrikConfigs();
    auto it = devices.find(uid);
    return it == devices.end() ? nullptr : &it->second;
}

const OverlayNetwork* PluginPolicyModel::overlay(const std::string& id) const
{
    const auto& overlays = plugin.getOverlayNetworks();
    auto it = overlays.find(id);
    return it == overlays.end() ? nullptr : &it->second;
}

size_t PluginPolicyModel::portGroupCount() const
{
    return plugin.getBridgePortGroups().size();
}

int32_t PluginPolicyModel::portGroupId(size_t index) const
{
    const auto& groups = plugin.getBridgePortGroups();
    // Returns -1 for an index past the end, including when there are no groups.
    return index < groups.size() ? groups[index].index : -1;
}

void PluginPolicyModel::getPortGroupsForAddress(const IpAddr& address, std::vector<int32_t>& out) const
{
    std::set<int> ids;
    plugin.getPortGroupsForAddress(address, ids);
    // The set leaves the ids sorted and without duplicates. assign replaces whatever `out` held.
    out.assign(ids.begin(), ids.end());
}

bool PluginPolicyModel::isUAuthAllowed(const NodrikConfig&, const OverlayNetwork&) const
{
    // User-auth tokens are not kept yet: no device counts as authenticated.
    return false;
}
