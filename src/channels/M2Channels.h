#pragma once

// The channels that channel data refers to: the overlay and device groups of
// a policy entry, the peer of a device. The cache derives its dynamic
// channels itself; these serve callers that need the relations alone.

#include <functional>
#include <set>
#include <string>

#include "common/JsonNode.h"

namespace M2 {

class M2Channels {
public:
    using Visitor = std::function<void(const std::string& key, const JsonNode& value)>;

    virtual ~M2Channels() = default;

    // "overlay:<overlay>:attributes" (overlay -1 when absent) and
    // "device_group:<id>:attributes" for each number in "device_groups";
    // nothing for a policy that is not an object.
    void collectPolicyRelations(const JsonNode& policy, std::set<std::string>& out) const;
    // "peer:<peer_id>:attributes" when "peer_id" is a number.
    void collectDeviceRelations(const JsonHash& data, std::set<std::string>& out) const;
    // Every member with a value, in ascending key order.
    void forEachMember(const JsonHash& object, const Visitor& visit) const;
};

} // namespace M2
