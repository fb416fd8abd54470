/*
 * Builds one overlay from its attributes object and compares two overlays field by field. Members
 * are held in a set ordered case-insensitively by strcasecmp, so "AB" and "ab" count as one member
 * and isMember ignores case.
 */
#include "chanmodel/OverlayNetwork.h"

#include <algorithm>
#include <strings.h>

bool OverlayNetwork::NoCase::operator()(const std::string& a, const std::string& b) const
{
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

OverlayNetwork::OverlayNetwork(const std::string& id, const JsonNode& attributes)
    : id(id), enabled(attributes.getBool("enabled")), name(attributes.getString("name"))
{
    if (const JsonArray* list = attributes.getArray("members")) {
        // Only texts name devices; other elements are skipped.
        for (const JsonNode* member : *list) {
            if (member->asString())
                members.insert(member->stringValue());
        }
    }
    if (const JsonHash* vlan = attributes.getHash("vlan_policy"))
        vlan_policy.setFrom(id, *vlan);
}

bool OverlayNetwork::operator==(const OverlayNetwork& other) const
{
    // std::equal walks both sets pairwise in set order, and sets of different size are unequal.
    return id == other.id && enabled == other.enabled && name == other.name && vlan_policy == other.vlan_policy &&
           std::equal(members.begin(), members.end(), other.members.begin(), other.members.end());
}
