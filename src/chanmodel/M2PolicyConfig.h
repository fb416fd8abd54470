#pragma once

#include "chanmodel/M2Config.h"
#include "chanmodel/OverlayPolicyItem.h"
#include "chanmodel/RelayPolicy.h"

#include <map>
#include <set>
#include <string>
#include <utility>

// Translates the device-group policies of one configuration into policies per
// device: for every device uid its overlay items, its block items and the
// (overlay, peer uid) pairs it must reach. An invalid view (see isValid) must
// not be applied.
class M2PolicyConfig : public M2Config {
public:
    // (address text, overlay id) -> item
    using PolicyItems = std::map<std::pair<std::string, std::string>, OverlayPolicyItem>;
    using PolicyMap = std::map<std::string, PolicyItems>;
    using UnderlayMap = std::map<std::string, std::set<std::pair<std::string, std::string>>>;

    explicit M2PolicyConfig(const JsonNode& config);
    ~M2PolicyConfig() override = default;

    const PolicyMap& getOverlayPolicies() const { return overlayPolicies; }
    const PolicyMap& getBlockPolicies() const { return blockPolicies; }
    const UnderlayMap& getUnderlayPolicies() const { return underlayPolicies; }

    void calculatePolicySets();
    void calculateRelays();
    void addPolicies(const JsonNode& member, int srcGroup, int dstGroup, const std::string& ovlId, bool block);

private:
    void addGroupPolicies(const JsonNode& localGroup, const JsonNode& otherGroup, const JsonHash& localDevices,
                          const std::string& ovlId, bool block);

    PolicyMap overlayPolicies;
    PolicyMap blockPolicies;
    UnderlayMap underlayPolicies;

    // ---- Relays: whether this device relays, the relays each device may
    // use, and the relay policies this device enforces.
public:
    using RelayUidMap = std::map<std::string, std::set<std::string>>;
    bool isRelay() const { return relayFlag; }
    const RelayUidMap& getPeerRelayUids() const { return peer_relay_uids; }
    const std::set<RelayPolicy>& getRelayPolicies() const { return relay_policies; }

private:
    std::map<std::string, std::string> collectPeerHits() const;
    bool isPolicyPeer(const std::string& peerId, std::string& uid) const;
    bool relayFlag = false;
    RelayUidMap peer_relay_uids;
    std::set<RelayPolicy> relay_policies;
};
