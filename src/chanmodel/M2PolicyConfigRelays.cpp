// Relay sets of a configuration: which relays each device may use and, on a
// relay, between which HIT sets it may relay.
#include "chanmodel/M2PolicyConfig.h"

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "device/DeviceUtils.h"

QVR_FILE_LOGGER("plugin")

std::map<std::string, std::string> M2PolicyConfig::collectPeerHits() const
{
    std::map<std::string, std::string> hits;
    // Maps the id field of each peer channel name (for "peer:12:attributes", "12") to that peer's
    // HIT. A peer with neither HIT gets an empty HIT, which is stored anyway after the warning.
    for (const auto& [name, data] : peerChannels) {
        const JsonNode* shared = data->getPath("ha/hit");
        // A shared HA HIT that is no text names no HIT: fall back to "hit".
        std::string hit = shared && shared->asString() ? shared->stringValue() : data->getString("hit");
        if (hit.empty())
            QVR_LOG_WARNING(logger(), "HIT not available").addParam("name", data->getString("name"));
        hits[M2Utils::channelId(name)] = hit;
    }
    QVR_LOG_TRACE(logger(), "calculateRelays() - collected peer HITs").addLong("count", long(hits.size()));
    return hits;
}

// True, with uid set, only when the peer id has a known uid and that uid is one of the values
// under this device's own entry in underlayPolicies; otherwise uid is left untouched.
bool M2PolicyConfig::isPolicyPeer(const std::string& peerId, std::string& uid) const
{
    auto known = peerUids.find(peerId);
    if (known == peerUids.end())
        return false;
    auto own = underlayPolicies.find(DeviceUtils::getBHI_UID());
    if (own == underlayPolicies.end())
        return false;
    for (const auto& [ovlId, other] : own->second) {
        if (other == known->second) {
            uid = known->second;
            return true;
        }
    }
    return false;
}

void M2PolicyConfig::calculateRelays()
{
    // An error from an earlier step stops the calculation; every failure below sets it too, so
    // later steps see it.
    if (error)
        return;
    const JsonNode* attributes = channel(M2Utils::deviceChannel("attributes"));
    if (!attributes) {
        QVR_LOG_ERROR(logger(), "configureRelays() - no local attributes channel found in config");
        error = true;
        return;
    }
    relayFlag = attributes->getBool("relay");
    QVR_LOG_TRACE(logger(), "calculateRelays").addBool("relay", relayFlag);

    // HITs are only needed to build relay policies, which this device keeps only when it relays.
    std::map<std::string, std::string> peerHits;
    if (relayFlag)
        peerHits = collectPeerHits();

    // Selects channels named "relay:<id>:attributes"; each one gives two device groups and the
    // relays between them.
    JsonNode::ConstSelection channels = M2Utils::queryChannels(config, "relay:", "", ":attributes");
    QVR_LOG_TRACE(logger(), "calculateRelays() - #relay channels in config").addLong("count", long(channels.size()));

    auto ownUid = peerUids.find(ownPeerId);
    // When the own peer id has no uid, the probe list is kept under the empty key.
    const std::string ownRelayKey = ownUid == peerUids.end() ? std::string() : ownUid->second;
    for (const auto& [name, data] : channels) {
        const JsonArray* groups[2] = {data->getArray("group1"), data->getArray("group2")};
        // Both groups are required; one malformed relay channel aborts the whole calculation,
        // keeping what earlier channels already added.
        if (!groups[0] || !groups[1]) {
            QVR_LOG_ERROR(logger(), "missing group data in relay").addParam("value", data->toJson());
            error = true;
            return;
        }
        bool searchGroups[2] = {false, false};
        std::set<std::string> groupUids[2];
        for (int i = 0; i < 2; ++i) {
            for (const JsonNode* member : *groups[i]) {
                std::string peerId = M2Utils::peerIdText(member);
                std::string uid;
                // The own device is never added to a group's uids; it only marks which side it
                // stands on. An empty id, which peerIdText gives for an invalid one, cannot match
                // the own id.
                if (!peerId.empty() && peerId == ownPeerId)
                    searchGroups[i] = true;
                else if (isPolicyPeer(peerId, uid))
                    groupUids[i].insert(uid);
            }
        }
        QVR_LOG_TRACE(logger(), "calculateRelays() - ")
            .addParam("id", name)
            .addLong("group_uids0", long(groupUids[0].size()))
            .addLong("group_uids1", long(groupUids[1].size()))
            .addBool("search_groups0", searchGroups[0])
            .addBool("search_groups1", searchGroups[1]);

        const JsonArray* relays = data->getArray("relays");
        if (!relays) {
            QVR_LOG_ERROR(logger(), "missing relay IDs in relay channel").addParam("channel", data->toJson());
            error = true;
            return;
        }
        // Relay ids without a known uid are dropped.
        std::set<std::string> relayUids;
        for (const JsonNode* relay : *relays) {
            auto known = peerUids.find(M2Utils::peerIdText(relay));
            if (known != peerUids.end())
                relayUids.insert(known->second);
        }
        QVR_LOG_TRACE(logger(), "calculateRelays()")
            .addParam("id", name)
            .addLong("relay_uid_count", long(relayUids.size()));
        // The own entry lists every relay named, so that the device probes them.
        peer_relay_uids[ownRelayKey].insert(relayUids.begin(), relayUids.end());
        QVR_LOG_TRACE(logger(), "calculateRelays() for relay probes")
            .addLong("relay_uids_count", long(relayUids.size()))
            .addParam("relay_uids_str", [&relayUids] {
                std::string text;
                for (const std::string& uid : relayUids)
                    text += uid + " ";
                return text;
            }());
        // A group's peers learn the relays only when this device is in the opposite group. With
        // the own peer in group2, searchGroups[1] is set, so i = 0 adds the relays to group1's
        // uids; a device in both groups serves both sides.
        for (int i = 0; i < 2; ++i) {
            if (!searchGroups[1 - i])
                continue;
            for (const std::string& uid : groupUids[i]) {
                peer_relay_uids[uid].insert(relayUids.begin(), relayUids.end());
                QVR_LOG_TRACE(logger(), "calculateRelays() - adding  relay_uids to peer_relay_uids")
                    .addParam("uid", uid);
            }
        }
        // Members are looked up by their peer id text; one without a collected HIT goes into its
        // set as the empty string.
        if (relayFlag) {
            std::set<std::string> sets[2];
            for (int i = 0; i < 2; ++i) {
                for (const JsonNode* member : *groups[i]) {
                    auto hit = peerHits.find(M2Utils::peerIdText(member));
                    sets[i].insert(hit == peerHits.end() ? std::string() : hit->second);
                }
            }
            RelayPolicy policy(sets[0], sets[1]);
            // relay_policies orders by set1 then set2, so a policy with the same two sets as a
            // stored one is not added again; added tells which.
            bool added = relay_policies.insert(policy).second;
            QVR_LOG_TRACE(logger(), "calculateRelays() - adding  relay policy")
                .addParam("policy", policy.toString())
                .addLong("relay_policies", long(relay_policies.size()))
                .addBool("result", added);
        }
    }
    QVR_LOG_TRACE(logger(), "calculateRelays()")
        .addLong("peer_relay_count", long(peer_relay_uids.size()))
        .addLong("relay_policy_count", long(relay_policies.size()));
}
