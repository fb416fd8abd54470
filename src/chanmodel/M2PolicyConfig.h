#pragma once

#include "chanmodel/M2Config.h"
#include "chanmodel/OverlayPolicyItem.h"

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
    // Relay sets are not derived yet: no device gets relays from a configuration.
    void calculateRelays() {}
    void addPolicies(const JsonNode& member, int srcGroup, int dstGroup, const std::string& ovlId, bool block);

private:
    void addGroupPolicies(const JsonNode& localGroup, const JsonNode& otherGroup, const JsonHash& localDevices,
                          const std::string& ovlId, bool block);

    PolicyMap overlayPolicies;
    PolicyMap blockPolicies;
    UnderlayMap underlayPolicies;
};
