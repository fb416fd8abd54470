#include "policy/PluginPolicyModel.h"

#include <sys/socket.h>

#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigPlugin.h"
#include "hipcfg/hipcfg_identity.h"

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
    sockaddr_storage storage {};
    address.toSockaddr(reinterpret_cast<sockaddr*>(&storage));
    RwLockGuard hold(&hipCfgLock, false);
    return plugin.getHitForDeviceAddress(reinterpret_cast<const sockaddr*>(&storage), &out) == 0;
}

bool PluginPolicyModel::ownHit(hip_hit& out)
{
    RwLockGuard hold(&hipCfgLock, false);
    const std::string& text = plugin.getHIT();
    return !text.empty() && text_to_hit(&out, text.c_str()) >= 0;
}

void PluginPolicyModel::discoveredLegacyNode(const PolicyCacheKey&)
{
    // LAN device discovery is not kept yet.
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
    // The device table comes with the configuration model; until the
    // plug-in keeps it, no own device means no policy matches.
    return nullptr;
}

const NodrikConfig* PluginPolicyModel::device(const std::string&) const
{
    return nullptr;
}

const OverlayNetwork* PluginPolicyModel::overlay(const std::string&) const
{
    return nullptr;
}

size_t PluginPolicyModel::portGroupCount() const
{
    return 0;
}

int32_t PluginPolicyModel::portGroupId(size_t) const
{
    return -1;
}

void PluginPolicyModel::getPortGroupsForAddress(const IpAddr&, std::vector<int32_t>& out) const
{
    out.clear();
}

bool PluginPolicyModel::isUAuthAllowed(const NodrikConfig&, const OverlayNetwork&) const
{
    return false;
}
