/*
 * Translates the device-group policies after the base parse. For each policy whose pair holds a
 * group with a member on this device, that group's own members and the other group's non-own
 * members become items in the overlay or block map under their peer's uid, keyed by address and
 * overlay id. Each such uid is paired with this device's uid in the underlay map in both
 * directions. A malformed policy or a missing overlay channel sets error and stops with the maps
 * partly filled; the constructor then runs calculateRelays.
 */
#include "chanmodel/M2PolicyConfig.h"

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "device/DeviceUtils.h"

QVR_FILE_LOGGER("plugin")

M2PolicyConfig::M2PolicyConfig(const JsonNode& config) : M2Config(config)
{
    calculatePolicySets();
    calculateRelays();
}

void M2PolicyConfig::calculatePolicySets()
{
    // A failed base parse leaves nothing to translate.
    if (error)
        return;
    const JsonHash* policies = channelObject(M2Utils::deviceChannel("policy"));
    // A missing policy channel is not an error here: the maps stay empty and the view stays valid.
    if (!policies) {
        QVR_LOG_TRACE(logger(), "M2PolicyConfig::calculatePolicySets() - no policy channel data found in config");
        return;
    }
    // The base parse has already refused a configuration without this object.
    const JsonHash* localDevices = channelObject(M2Utils::deviceChannel("devices"));
    if (!localDevices)
        return;
    QVR_LOG_TRACE(logger(), "calculatePolicySets").addLong("local_device_count", long(localDevices->size()));
    // ownGroupSet may add an empty entry for this device.
    const std::set<std::string> own = ownGroupSet();
    QVR_LOG_TRACE(logger(), "calculatePolicySets").addLong("devicegroup_policy_count", long(policies->size()));

    for (const auto& [key, policy] : policies->entries()) {
        const JsonArray* groups = policy->getArray("device_groups");
        // Group ids are numbers; anything else is as bad as a wrong count.
        if (!groups || groups->size() != 2 || !groups->at(0)->asNum() || !groups->at(1)->asNum()) {
            QVR_LOG_ERROR(logger(), "M2PolicyConfig::calculatePolicySets() - bad policy channel data in config")
                .addParam("data", policy->toJson());
            error = true;
            return;
        }
        bool block = policy->getBool("block");
        std::string a = groups->at(0)->toString();
        std::string b = groups->at(1)->toString();
        // The overlay id is the policy's integer as text, and its overlay channel must exist or
        // the whole pass stops.
        std::string ovlId = std::to_string(policy->getInt("overlay"));
        const JsonNode* overlay = channel(M2Utils::overlayChannel(ovlId));
        if (!overlay) {
            QVR_LOG_ERROR(logger(), "M2PolicyConfig::calculatePolicySets() - no overlay channel data found")
                .addParam("network_id", ovlId);
            error = true;
            return;
        }
        QVR_LOG_TRACE(logger(), "processing policy")
            .addParam("dg1", a)
            .addParam("dg2", b)
            .addParam("OLN", ovlId)
            .addParam("network", overlay->getString("name"));
        if (own.count(a)) {
            QVR_LOG_TRACE(logger(), "group has local devices").addParam("dg", a);
            addGroupPolicies(*groups->at(0), *groups->at(1), *localDevices, ovlId, block);
        } else {
            QVR_LOG_TRACE(logger(), "skipping DG (no local devices)").addParam("dg1", a);
        }
        // Checked independently of a, so a policy pairing two own groups is expanded in both
        // directions.
        if (own.count(b)) {
            addGroupPolicies(*groups->at(1), *groups->at(0), *localDevices, ovlId, block);
        } else {
            QVR_LOG_TRACE(logger(), "skipping DG (no local devices)").addParam("dg2", b);
        }
    }
}

void M2PolicyConfig::addGroupPolicies(const JsonNode& localGroup, const JsonNode& otherGroup,
                                      const JsonHash& localDevices, const std::string& ovlId, bool block)
{
    // A static empty map lets an unknown group yield an empty loop without inserting into
    // groupMembers.
    static const MemberMap none;
    auto find = [&](const std::string& group) -> const MemberMap& {
        auto it = groupMembers.find(group);
        return it == groupMembers.end() ? none : it->second;
    };
    const MemberMap& local = find(localGroup.toString());
    const MemberMap& other = find(otherGroup.toString());
    int localId = localGroup.intValue();
    int otherId = otherGroup.intValue();
    // Take local group 3 {a own, b not own} and other group 7 {c not own, d own}. This adds a with
    // (3,7) and c with (7,3), and skips b and d. If no member of the local group is own, the other
    // group adds nothing.
    for (const auto& [key, member] : local) {
        if (!localDevices.get(key))
            continue;
        addPolicies(*member, localId, otherId, ovlId, block);
        // The other group is walked once per own local member; the (address, overlay) key keeps
        // each address to one item.
        for (const auto& [otherKey, otherMember] : other) {
            if (!localDevices.get(otherKey))
                addPolicies(*otherMember, otherId, localId, ovlId, block);
        }
    }
}

void M2PolicyConfig::addPolicies(const JsonNode& member, int srcGroup, int dstGroup, const std::string& ovlId,
                                 bool block)
{
    const std::string& ip = member.getString("ip");
    std::string peerId = M2Utils::peerIdText(member.get("peer_id"));
    const std::string& ownUid = DeviceUtils::getBHI_UID();
    std::string uid;
    // An empty peer id never matches, even when ownPeerId is empty.
    if (!peerId.empty() && peerId == ownPeerId) {
        uid = ownUid;
    } else {
        auto found = peerUids.find(peerId);
        if (found != peerUids.end())
            uid = found->second;
    }
    if (uid.empty()) {
        // Filed under no device id, the items would reach no device and the
        // underlay pairs would name none; the device waits for its peer.
        QVR_LOG_WARNING(logger(), "skipping a device whose peer is unknown")
            .addParam("peer", peerId)
            .addParam("ip", ip);
        return;
    }
    // operator[] creates the uid's item map on first use.
    PolicyItems& items = (block ? blockPolicies : overlayPolicies)[uid];
    QVR_LOG_TRACE(logger(), "M2PolicyConfig adding overlay policy")
        .addParam("peer", peerId)
        .addParam("ip", ip)
        .addParam("dg_src", std::to_string(srcGroup))
        .addParam("dg_dst", std::to_string(dstGroup));
    auto key = std::make_pair(ip, ovlId);
    auto existing = items.find(key);
    if (existing == items.end()) {
        // Only the first sighting of an (address, overlay) pair builds an item; later sightings
        // add their groups to it.
        OverlayPolicyItem item(ovlId, ip);
        if (!item.isValid()) {
            // One bad address must not widen or break the rest of the policy.
            QVR_LOG_ERROR(logger(), "M2PolicyConfig - bad device address in config").addParam("ip", ip);
            return;
        }
        existing = items.emplace(key, item).first;
    }
    existing->second.addDgSrc(srcGroup);
    existing->second.addDgDst(dstGroup);
    QVR_LOG_TRACE(logger(), "adding underlay policy for peer").addParam("peer", peerId).addParam("peer_uid", uid);
    // Stored both ways; the sets drop repeated pairs.
    underlayPolicies[ownUid].emplace(ovlId, uid);
    underlayPolicies[uid].emplace(ovlId, ownUid);
}
