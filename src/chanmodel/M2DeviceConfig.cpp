/*
 * Builds the device view after a successful base parse. Each non-blocked policy that pairs one of
 * this device's groups with another files the other group's members that are not own devices as
 * reachable addresses, under the LSI or HIT of the peer hosting them. It then records each own
 * device's private address and the static routes of the attributes channel. getLsi, getLocalLsi
 * and getNodrikAttribute answer single lookups against the same configuration, and a missing
 * required channel sets error and stops the build.
 */
#include "chanmodel/M2DeviceConfig.h"

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "device/DeviceUtils.h"
#include "netlink/IpAddr.h"

QVR_FILE_LOGGER("map2")

namespace {

// The text of a peer's address: the HA form when the peer has one.
std::string haOrPlain(const JsonNode& peer, const char* haPath, const char* key)
{
    // Only a string at the HA path counts; a missing value or any other type falls back to the
    // plain key, so {"ha":{"hit":5},"hit":"x"} gives "x".
    const JsonNode* ha = peer.getPath(haPath);
    if (ha && ha->asString())
        return ha->stringValue();
    return peer.getString(key);
}

// The LSI of a peer channel: the server's "lsi" (or the HA pair's) when it
// sends one, else the one the HIT gives, as the engine derives it.
std::string lsiOf(const JsonNode& peer)
{
    const std::string lsi = haOrPlain(peer, "ha/lsi", "lsi");
    return lsi.empty() ? DeviceUtils::lsiOfHit(haOrPlain(peer, "ha/hit", "hit")) : lsi;
}

} // namespace

M2DeviceConfig::M2DeviceConfig(const JsonNode& config) : M2Config(config)
{
    // buildConfig relies on ownPeerId and groupMembers, so it runs only after the base parse
    // succeeded.
    if (isValid())
        buildConfig();
}

void M2DeviceConfig::buildConfig()
{
    const JsonHash* policies = channelObject(M2Utils::deviceChannel("policy"));
    if (!policies) {
        QVR_LOG_ERROR(logger(), "M2DeviceConfig::buildConfig() - no policy channel data found in config!");
        error = true;
        return;
    }
    const JsonHash* ownDevices = channelObject(M2Utils::deviceChannel("devices"));
    for (const auto& [key, policy] : policies->entries()) {
        // Blocked pairs add no reachable addresses.
        if (policy->getBool("block"))
            continue;
        const JsonArray* groups = policy->getArray("device_groups");
        // Group ids are numbers; anything else is as bad as a wrong count.
        if (!groups || groups->size() != 2 || !groups->at(0)->asNum() || !groups->at(1)->asNum()) {
            QVR_LOG_ERROR(logger(), "M2DeviceConfig::buildConfig() - bad policy channel data in config")
                .addParam("cfg", policy->toJson());
            error = true;
            return;
        }
        std::string a = groups->at(0)->toString();
        std::string b = groups->at(1)->toString();
        const std::set<std::string>& own = ownGroupSet();
        bool ownA = own.count(a) != 0;
        bool ownB = own.count(b) != 0;
        // Both sides are checked. For policy [3,7] with own groups {3}, group 7's members are
        // added; with own groups {3,7}, both groups' members are added.
        if (ownA && ownDevices)
            addGroupMembers(b, *ownDevices);
        if (ownB && ownDevices)
            addGroupMembers(a, *ownDevices);
    }

    // Missing devices are reported only after the policy loop, so a malformed policy is logged
    // first; without devices the loop added nothing.
    if (!ownDevices) {
        QVR_LOG_ERROR(logger(), "M2DeviceConfig::buildConfig() - no local devices channel found!");
        error = true;
        return;
    }
    for (const auto& [key, device] : ownDevices->entries())
        privateAddresses.emplace(device->getString("ip"), device->getString("ip_priv"));

    const JsonHash* attributes = channelObject(M2Utils::deviceChannel("attributes"));
    if (!attributes) {
        QVR_LOG_ERROR(logger(), "M2DeviceConfig::buildConfig() - no local attributes channel found");
        error = true;
        return;
    }
    if (const JsonArray* staticRoutes = attributes->getArray("routes")) {
        for (const JsonNode* entry : *staticRoutes) {
            const std::string& network = entry->getString("network");
            Route route(network, entry->getString("gateway"), overlayIp, 0, "");
            routes.emplace(network.substr(0, network.find('/')), route);
        }
    }
}

void M2DeviceConfig::addGroupMembers(const std::string& groupId, const JsonHash& ownDevices)
{
    auto group = groupMembers.find(groupId);
    if (group == groupMembers.end())
        return;
    for (const auto& [key, member] : group->second) {
        // Members whose key is also a key of the own devices channel belong to this device and are
        // skipped.
        if (ownDevices.get(key))
            continue;
        const std::string& ip = member->getString("ip");
        // Any family other than AF_INET goes to the IPv6 map, and a member whose peer cannot be
        // resolved is filed under an empty key.
        if (addressFamilyOfText(ip) == AF_INET)
            remoteSubnets4[getLsi(*member, AF_INET)].insert(ip);
        else
            remoteSubnets6[getLsi(*member, AF_INET6)].insert(ip);
    }
}

std::string M2DeviceConfig::getLsi(const JsonNode& member, int family) const
{
    std::string peerId = M2Utils::peerIdText(member.get("peer_id"));
    if (peerId.empty()) {
        QVR_LOG_ERROR(logger(), "no peer_id found in device node").addParam("node", member.toJson());
        return std::string();
    }
    const JsonNode* peer = channel(M2Utils::peerChannel(peerId));
    if (!peer) {
        QVR_LOG_ERROR(logger(), "no peer attributes found").addParam("peer_id", peerId);
        return std::string();
    }
    return family == AF_INET ? lsiOf(*peer) : haOrPlain(*peer, "ha/hit", "hit");
}

std::string M2DeviceConfig::getLocalLsi(int family) const
{
    const JsonNode* peer = channel(M2Utils::peerChannel(ownPeerId));
    if (!peer) {
        QVR_LOG_ERROR(logger(), "no local peer attributes found");
        return std::string();
    }
    // Unlike getLsi, only AF_INET6 selects the HIT here; every other family gets the LSI.
    if (family == AF_INET6)
        return haOrPlain(*peer, "ha/hit", "hit");
    // Without the server's LSI and HIT: the one the plug-in derived from
    // the device's own identity.
    const std::string lsi = lsiOf(*peer);
    return lsi.empty() ? DeviceUtils::getLocalLsi() : lsi;
}

std::string M2DeviceConfig::getNodrikAttribute(const std::string& path) const
{
    std::string name = M2Utils::deviceChannel("attributes");
    const JsonNode* attributes = channel(name);
    if (!attributes) {
        QVR_LOG_ERROR(logger(), "channel attributes not found in config").addParam("attributes", name);
        return std::string();
    }
    const JsonNode* value = attributes->getPath(path);
    // A missing or null value gives empty text; anything else is rendered by toString.
    if (!value || value->isNull())
        return std::string();
    return value->toString();
}
