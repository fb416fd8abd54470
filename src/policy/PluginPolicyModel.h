#pragma once

#include "policy/PolicyModel.h"

class HipConfigPlugin;

// The policy check's view of the plug-in's model. The device, overlay and
// port-group tables are read here as the plug-in holds them; the user-auth
// tokens and LAN discovery are not kept yet, so a device with user
// authentication is never taken as authenticated and discoveries are dropped.
class PluginPolicyModel : public PolicyModel {
public:
    explicit PluginPolicyModel(HipConfigPlugin& plugin) : plugin(plugin) {}

    pthread_rwlock_t* lock() override;
    bool policyDebug() const override;
    bool isHAStandby() override;
    bool hitForAddress(const IpAddr& address, hip_hit& out) override;
    bool ownHit(hip_hit& out) override;
    void discoveredLegacyNode(const PolicyCacheKey& key) override;
    bool platformConfigExists() override;
    void setPolicyCacheDirty() override;

    std::string ownLsiText() const override;
    const NodrikConfig* ownDevice() const override;
    const NodrikConfig* device(const std::string& uid) const override;
    const OverlayNetwork* overlay(const std::string& id) const override;
    size_t portGroupCount() const override;
    int32_t portGroupId(size_t index) const override;
    void getPortGroupsForAddress(const IpAddr& address, std::vector<int32_t>& out) const override;
    bool isUAuthAllowed(const NodrikConfig& device, const OverlayNetwork& overlay) const override;

private:
    HipConfigPlugin& plugin;
};
