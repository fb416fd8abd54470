#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hip/hip_types.h"
#include "netlink/IpAddr.h"

class NodrikConfig;
class OverlayNetwork;
struct PolicyCacheKey;

// What the per-frame policy check reads of the device model. The plug-in
// implements it over its tables (PluginPolicyModel); tests fill a small one
// by hand. Keeping the check on this view lets it run without a kernel, a
// certificate or a management server.
class PolicyModel {
public:
    virtual ~PolicyModel() = default;

    // The read-write lock that guards the model (the plug-in's hipCfgLock).
    virtual pthread_rwlock_t* lock() = 0;

    // ---- Called without the model lock; each takes it as it needs.

    virtual bool policyDebug() const = 0;
    // An HA member that is not the active one.
    virtual bool isHAStandby() = 0;
    // The HIT of the device, own or peer, whose mapping holds the address.
    virtual bool hitForAddress(const IpAddr& address, hip_hit& out) = 0;
    virtual bool ownHit(hip_hit& out) = 0;
    // An unmapped or foreign source seen on a local port group.
    virtual void discoveredLegacyNode(const PolicyCacheKey& key) = 0;
    // "platform.json" exists in the configuration directory.
    virtual bool platformConfigExists() = 0;
    // Sets the plug-in's flag that asks its tick for a cache dump.
    virtual void setPolicyCacheDirty() = 0;

    // ---- Called with the model lock held shared.

    // The own LSI text, possibly with a "/len" suffix.
    virtual std::string ownLsiText() const = 0;
    virtual const NodrikConfig* ownDevice() const = 0;
    virtual const NodrikConfig* device(const std::string& uid) const = 0;
    virtual const OverlayNetwork* overlay(const std::string& id) const = 0;
    // The local port groups in their configured order.
    virtual size_t portGroupCount() const = 0;
    virtual int32_t portGroupId(size_t index) const = 0;
    // The ids of the port groups whose mapped subnet holds the address.
    virtual void getPortGroupsForAddress(const IpAddr& address, std::vector<int32_t>& out) const = 0;
    // The device (own or peer) has a valid user-auth token for the overlay.
    virtual bool isUAuthAllowed(const NodrikConfig& device, const OverlayNetwork& overlay) const = 0;
};
