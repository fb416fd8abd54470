#pragma once

#include "chanmodel/VlanPolicy.h"
#include "common/JsonNode.h"

#include <set>
#include <string>

// One overlay: name, members, enabled flag and the VLAN tags it admits.
class OverlayNetwork {
public:
    // Device uids compare without regard to letter case.
    struct NoCase {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using Members = std::set<std::string, NoCase>;

    OverlayNetwork() = default;
    // From the overlay's attributes object.
    OverlayNetwork(const std::string& id, const JsonNode& attributes);
    virtual ~OverlayNetwork() = default;
    OverlayNetwork(const OverlayNetwork&) = default;
    OverlayNetwork& operator=(const OverlayNetwork&) = default;

    const std::string& getId() const { return id; }
    bool isEnabled() const { return enabled; }
    void setEnabled(bool value) { enabled = value; }
    const std::string& getName() const { return name; }
    void setName(const std::string& value) { name = value; }
    const Members& getMembers() const { return members; }
    void setMembers(const Members& value) { members = value; }
    const VlanPolicy& getVlanPolicy() const { return vlan_policy; }
    void setVlanPolicy(const VlanPolicy& value) { vlan_policy = value; }
    bool isMember(const std::string& uid) const { return members.count(uid) != 0; }

    // Members compare by their exact texts here, so a change of case in the
    // configuration still replaces the stored network.
    bool operator==(const OverlayNetwork& other) const;
    bool operator!=(const OverlayNetwork& other) const { return !(*this == other); }

private:
    std::string id;
    bool enabled = false;
    std::string name;
    Members members;
    VlanPolicy vlan_policy;
};
