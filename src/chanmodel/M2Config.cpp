/*
 * Builds the base view in one pass at construction. parseConfig reads the device's own attributes
 * and peer channels, and indexes each device group's members both by group id and by the peer id
 * that hosts them. It then collects the device's own devices by address prefix and maps peer
 * channel ids to uids. A missing required channel sets error and returns at once, so the fields
 * filled after that point stay empty.
 */
#include "chanmodel/M2Config.h"

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"

QVR_FILE_LOGGER("nkcommon")

M2Config::M2Config(const JsonNode& config) : config(config)
{
    parseConfig();
}

std::set<std::string>& M2Config::ownGroupSet()
{
    // operator[] inserts an empty set when no group member names this device, which is why the
    // method is not const.
    return peerGroups[ownPeerId];
}

const JsonHash* M2Config::channelObject(const std::string& name) const
{
    const JsonNode* data = channel(name);
    return data ? data->asHash() : nullptr;
}

void M2Config::parseConfig()
{
    const JsonNode* attributes = channel(M2Utils::deviceChannel("attributes"));
    if (!attributes) {
        QVR_LOG_ERROR(logger(), "M2Config::parseConfig() - no local attributes channel found in config");
        error = true;
        return;
    }
    ownPeerId = M2Utils::peerIdText(attributes->get("peer_id"));

    const JsonNode* ownPeer = channel(M2Utils::peerChannel(ownPeerId));
    if (!ownPeer) {
        QVR_LOG_ERROR(logger(), "M2Config::parseConfig() - no local peer attributes channel found in config");
        error = true;
        return;
    }
    const JsonNode* ip = ownPeer->getPath("overlay_ip/ip");
    const JsonNode* netmask = ownPeer->getPath("overlay_ip/netmask");
    overlayIp = ip ? ip->stringValue() : std::string();
    overlayNetmask = netmask ? netmask->stringValue() : std::string();

    peerChannels = M2Utils::queryChannels(config, "device_group:", "", ":attributes");
    for (const auto& [name, data] : peerChannels) {
        // A group channel that is not an object has no members to take.
        const JsonHash* group = data->asHash();
        if (!group)
            continue;
        std::string groupId = M2Utils::channelId(name);
        // The entry is created before the loop, so a group object with no entries still appears
        // with an empty member map.
        MemberMap& members = groupMembers[groupId];
        for (const auto& [key, member] : group->entries()) {
            members[key] = member;
            peerGroups[M2Utils::peerIdText(member->get("peer_id"))].insert(groupId);
        }
    }

    const JsonHash* ownDevices = channelObject(M2Utils::deviceChannel("devices"));
    if (!ownDevices) {
        QVR_LOG_ERROR(logger(), "M2Config::parseConfig() - no local devices channel data found in config");
        error = true;
        return;
    }
    // emplace keeps the first device when two share a prefix.
    for (const auto& [key, device] : ownDevices->entries())
        devices.emplace(IpPrefix::fromString(device->getString("ip")), device);

    // peerChannels switches here from the group channels to the peer channels; only the latter
    // remain after a full parse.
    peerChannels = M2Utils::queryChannels(config, "peer:", "", ":attributes");
    // Looked up by peer id: a channel whose id is none names no peer.
    int64_t id = 0;
    for (const auto& [name, data] : peerChannels)
        if (M2Utils::peerIdOfChannel(name, id))
            peerUids[M2Utils::channelId(name)] = data->getString("nodrik_uid");
}
