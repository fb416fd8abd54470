// The HA pairing as the cache's own "ha" channel describes it, and the
// rewriting of the configuration that leaves the cache for the device's role
// in the pair: the secondary stands in for the primary under its own
// identity, the primary leaves its partner out of its peers.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chanmodel/M2Utils.h"
#include "channels/M2Cache.h"
#include "common/BasicLog.h"
#include "device/DeviceUtils.h"

QVR_FILE_LOGGER("map2")

namespace M2 {

// Works out this device's role from the "ha" channel in store_ and sets the three pairing fields
// that haPairing() later reads. If the channel is missing or empty, all three fields are cleared.
// If the role is known but its peer id is not there yet, or the device is neither uid, the fields
// keep their previous values.
void M2Cache::setHAVars()
{
    const M2ChannelMetadata* ha = store_.find(M2Utils::deviceChannel("ha"));
    // Clearing all three leaves a pairing with no primary uid and no peer ids, which is the
    // unpaired state.
    if (!ha || ha->isEmpty()) {
        QVR_LOG_TRACE(logger(), "M2Cache::setHAVars - no ha::attributes channel data");
        haPrimaryUid_.clear();
        haPrimaryPeerId_.clear();
        haSecondaryPeerId_.clear();
        return;
    }
    const std::string secondary = ha->getValueText("secondary");
    const std::string primary = ha->getValueText("primary");
    const std::string& ownUid = DeviceUtils::getBHI_UID();
    // The secondary is tested first, so a uid named as both secondary and primary is treated as
    // secondary. An empty secondary never matches.
    if (!secondary.empty() && secondary == ownUid) {
        QVR_LOG_TRACE(logger(), "M2Cache::setHAVars - local is secondary in HA pairing")
            .addParam("uid", ha->getValueText("ha_uid"));
        const std::string primaryPeerId = M2Utils::peerIdText(ha->getNode("primary_peer_id"));
        // An early return here keeps the pairing that was last complete, so a half-filled channel
        // does not wipe it.
        if (primary.empty() || primaryPeerId.empty()) {
            QVR_LOG_TRACE(logger(), "M2Cache::setHAVars - primary nodrik_uid not yet available");
            return;
        }
        haPrimaryUid_ = primary;
        haPrimaryPeerId_ = primaryPeerId;
        haSecondaryPeerId_.clear();
    } else if (!primary.empty() && primary == ownUid) {
        QVR_LOG_TRACE(logger(), "M2Cache::setHAVars - local is primary in HA pairing")
            .addParam("uid", ha->getValueText("ha_uid"));
        const std::string secondaryPeerId = M2Utils::peerIdText(ha->getNode("secondary_peer_id"));
        if (secondaryPeerId.empty()) {
            QVR_LOG_TRACE(logger(), "M2Cache::setHAVars - secondary_peer_id not yet available");
            return;
        }
        // On the primary, only the partner's peer id is needed: transformHA drops that peer
        // channel.
        haPrimaryUid_.clear();
        haPrimaryPeerId_.clear();
        haSecondaryPeerId_ = secondaryPeerId;
    } else {
        QVR_LOG_TRACE(logger(), "M2Cache::setHAVars - ha::attributes channel data incomplete");
    }
}

} // namespace M2

namespace M2 {

namespace {

// What stays the secondary's own when it takes over the primary's attributes
// or peer channel.
const std::set<std::string>& identityKeys()
{
    // The set is built once, on first use. It serves both the full take-over and the peer-channel
    // deltas.
    static const std::set<std::string> keys {"peer_id", "nodrik_uid", "hit", "lsi", "cert_hash", "dn", "wifi_configs"};
    return keys;
}

bool equalsPeerId(const JsonNode& node, int32_t peerId)
{
    // Only numbers are rewritten; 17.0, 1.7e1 and -0 are no peer id.
    return node.asNum() && M2Utils::peerIdText(&node) == std::to_string(peerId);
}

// Lets replaceGroupPeerId recurse only into objects and arrays and skip scalars.
bool isContainer(const JsonNode& node)
{
    return node.asHash() != nullptr || node.asArray() != nullptr;
}

// One own member and the primary's member that takes its place.
struct TakeOver {
    std::string own;
    std::string primary;
    // Keys of the own member that keep their own values. A null pointer keeps none, so the
    // primary's data replaces everything.
    const std::set<std::string>* keep;
    const char* missing;
    const char* param;
};

// Both members are removed from root first. Only when both are objects does the own one go back,
// filled with the primary's data. Otherwise both are deleted, so neither name remains in root. The
// primary's member never goes back.
void takeOver(JsonHash& root, const TakeOver& pair)
{
    // With equal names, the first remove would take the only member and leave none for the second,
    // so the channel is left untouched.
    if (pair.own == pair.primary)
        return;
    std::unique_ptr<JsonNode> own(root.remove(pair.own));
    std::unique_ptr<JsonNode> primary(root.remove(pair.primary));
    JsonHash* ownData = own ? own->asHash() : nullptr;
    JsonHash* primaryData = primary ? primary->asHash() : nullptr;
    if (ownData && primaryData) {
        M2Cache::mergePrimaryData(*primaryData, *ownData, pair.keep);
        // The primary's emptied member is freed when its unique_ptr leaves scope.
        root.set(pair.own, own.release());
    } else {
        QVR_LOG_ERROR(logger(), pair.missing);
    }
    const JsonNode* kept = root.get(pair.own);
    QVR_LOG_TRACE(logger(), "M2Cache::transformHA")
        .addParam(pair.param, pair.own)
        .addParam("dest", kept ? kept->toJson() : std::string());
}

void transformSecondary(JsonHash& root, const HaPairing& pairing)
{
    QVR_LOG_TRACE(logger(), "M2Cache::transformHA for secondary HA role");
    // Attributes and the peer channel keep the identity keys. Devices and policy pass a null keep,
    // so they are taken over whole.
    const TakeOver pairs[] = {
        {M2Utils::deviceChannel("attributes"), M2Utils::deviceChannel("attributes", pairing.primaryUid),
         &identityKeys(), "M2Cache::transformHA() - missing nodrik::attributes", "channel"},
        {M2Utils::peerChannel(pairing.ownPeerId), M2Utils::peerChannel(pairing.primaryPeerId), &identityKeys(),
         "M2Cache::transformHA() - missing peer::attributes", "channel"},
        {M2Utils::deviceChannel("devices"), M2Utils::deviceChannel("devices", pairing.primaryUid), nullptr,
         "M2Cache::transformHA() - missing nodrik::devices ", "channel"},
        {M2Utils::deviceChannel("policy"), M2Utils::deviceChannel("policy", pairing.primaryUid), nullptr,
         "M2Cache::transformHA() - missing nodrik::policy ", "policy"},
    };
    for (const TakeOver& pair : pairs)
        takeOver(root, pair);

    int64_t primaryPeerId = 0;
    int64_t ownPeerId = 0;
    // If either id is not an integer, the take-overs above still stand; only the peer-id rewriting
    // below is skipped.
    if (!M2Utils::parsePeerId(pairing.primaryPeerId, primaryPeerId) ||
        !M2Utils::parsePeerId(pairing.ownPeerId, ownPeerId)) {
        QVR_LOG_WARNING(logger(), "M2Cache::transformHA() - peer ids of the pair are not integers")
            .addParam("primary", pairing.primaryPeerId)
            .addParam("own", pairing.ownPeerId);
        return;
    }
    // In device groups, only members named "peer_id" are rewritten, at any depth. In relays, any
    // numeric value equal to the primary's id is rewritten.
    for (auto& [name, value] : M2Utils::queryChannels(root, "device_group", "", "attributes")) {
        M2Cache::replaceGroupPeerId(*value, int32_t(primaryPeerId), int32_t(ownPeerId));
        QVR_LOG_TRACE(logger(), "M2Cache::transformHA").addParam("channel", name).addParam("dest", value->toJson());
    }
    for (auto& [name, value] : M2Utils::queryChannels(root, "relay", "", "attributes")) {
        M2Cache::replaceRelayPeerId(*value, int32_t(primaryPeerId), int32_t(ownPeerId));
        QVR_LOG_TRACE(logger(), "M2Cache::transformHA").addParam("channel", name).addParam("dest", value->toJson());
    }
}

void logDroppedDelta(const std::string& channel)
{
    QVR_LOG_TRACE(logger(), "M2Cache::transformHADeltaUpdate - dropping update").addParam("channel", channel);
}

// Puts the delta's member for `channel` back under `replacement`, without
// the keys that stay the device's own.
void renameDelta(JsonHash& delta, const std::string& channel, const std::string& replacement,
                 const std::set<std::string>& dropped)
{
    QVR_LOG_TRACE(logger(), "M2Cache::transformHADeltaUpdate - replacing primary ID")
        .addParam("channel", channel)
        .addParam("replacement", replacement);
    // A delta without this channel is left as it is, and no replacement member is added.
    std::unique_ptr<JsonNode> member(delta.remove(channel));
    if (!member)
        return;
    // A member that is not an object is moved whole, dropping nothing.
    if (JsonHash* data = member->asHash())
        for (const std::string& key : dropped)
            delete data->remove(key);
    delta.set(replacement, member.release());
}

} // namespace

// Empties own of every key that is not kept, then moves every other key out of primary into own.
// For example, with identity keys kept, own {peer_id:5, name:"a"} and primary {peer_id:9,
// name:"b", x:1} give own {peer_id:5, name:"b", x:1}. The primary keeps only its peer_id. The keys
// are copied out before any removal.
void M2Cache::mergePrimaryData(JsonHash& primary, JsonHash& own, const std::set<std::string>* keep)
{
    auto kept = [keep](const std::string& key) { return keep && keep->count(key) != 0; };
    std::vector<std::string> keys;
    own.keys(keys);
    for (const std::string& key : keys)
        if (!kept(key))
            delete own.remove(key);
    keys.clear();
    primary.keys(keys);
    for (const std::string& key : keys)
        if (!kept(key))
            own.set(key, primary.remove(key));
}

// Only members with the key "peer_id" are changed. Scalar array elements are never compared. For
// example, with primary 17 and own 42, {"devs":[{"peer_id":17}]} becomes
// {"devs":[{"peer_id":42}]}.
void M2Cache::replaceGroupPeerId(JsonNode& value, int32_t primaryPeerId, int32_t ownPeerId)
{
    if (JsonHash* object = value.asHash()) {
        for (const auto& [key, member] : object->entries()) {
            if (key == "peer_id" && equalsPeerId(*member, primaryPeerId))
                member->asNum()->set(ownPeerId);
            else if (isContainer(*member))
                replaceGroupPeerId(*member, primaryPeerId, ownPeerId);
        }
    } else if (JsonArray* array = value.asArray()) {
        for (JsonNode* element : *array)
            if (isContainer(*element))
                replaceGroupPeerId(*element, primaryPeerId, ownPeerId);
    }
}

// Compares every node regardless of its key. For example, with primary 17 and own 42,
// {"hops":[17,5]} becomes {"hops":[42,5]}.
void M2Cache::replaceRelayPeerId(JsonNode& value, int32_t primaryPeerId, int32_t ownPeerId)
{
    if (equalsPeerId(value, primaryPeerId)) {
        value.asNum()->set(ownPeerId);
    } else if (JsonHash* object = value.asHash()) {
        for (const auto& [key, member] : object->entries())
            replaceRelayPeerId(*member, primaryPeerId, ownPeerId);
    } else if (JsonArray* array = value.asArray()) {
        for (JsonNode* element : *array)
            replaceRelayPeerId(*element, primaryPeerId, ownPeerId);
    }
}

// A device that is neither secondary nor primary leaves root unchanged.
void M2Cache::transformHA(JsonHash& root, const HaPairing& pairing)
{
    if (pairing.isSecondary()) {
        transformSecondary(root, pairing);
    } else if (pairing.isPrimary()) {
        const std::string partner = M2Utils::peerChannel(pairing.secondaryPeerId);
        delete root.remove(partner);
        QVR_LOG_TRACE(logger(), "M2Cache::transformHA for primary HA role - dropping ").addParam("channel", partner);
    }
}

// The own peer id is read from the store at each call. The other three values come from the last
// setHAVars.
HaPairing M2Cache::haPairing(const M2MetadataStore& store) const
{
    return HaPairing {haPrimaryUid_, haPrimaryPeerId_, haSecondaryPeerId_,
                      M2Utils::peerIdText(store.getNode(M2Utils::deviceChannel("attributes"), "peer_id"))};
}

// Returns false when the delta must be dropped and true when it may be applied. A true result can
// follow a rename inside delta. The rules mirror transformHA, so deltas do not undo the full
// configuration's take-over.
bool M2Cache::transformHADeltaUpdate(JsonHash& delta, const std::string& channel, const HaPairing& pairing)
{
    const std::string& ownUid = DeviceUtils::getBHI_UID();
    if (pairing.isSecondary()) {
        std::string kind, id, suffix;
        M2Utils::parseChannel(channel, kind, id, suffix);
        if (kind == "nodrik" && id == pairing.primaryUid) {
            // Unlike the full take-over, only peer_id is kept out here: the primary's other
            // identity keys overwrite the own ones.
            renameDelta(delta, channel, M2Utils::makeChannel("nodrik", ownUid, suffix), {"peer_id"});
            return true;
        }
        // The primary's peer channel stands for the own one, as in the full
        // configuration: the own identity keys are not overwritten.
        if (channel == M2Utils::peerChannel(pairing.primaryPeerId) && !pairing.ownPeerId.empty()) {
            renameDelta(delta, channel, M2Utils::peerChannel(pairing.ownPeerId), identityKeys());
            return true;
        }
        // The own configuration channels now come from the primary, so own updates to them are
        // dropped. The ha, publish and notify channels still pass.
        if (kind == "nodrik" && id == ownUid) {
            if (suffix == "ha" || suffix == "publish" || suffix == "notify")
                return true;
            logDroppedDelta(channel);
            return false;
        }
        if (channel == M2Utils::peerChannel(pairing.ownPeerId)) {
            logDroppedDelta(channel);
            return false;
        }
        return true;
    }
    // The primary, like the full transformHA, never applies its secondary's peer channel. The
    // emptiness check stops a match against a channel built from an empty id.
    if (!pairing.secondaryPeerId.empty() && channel == M2Utils::peerChannel(pairing.secondaryPeerId)) {
        logDroppedDelta(channel);
        return false;
    }
    return true;
}

bool M2Cache::transformHADeltaUpdate(JsonHash& delta, const std::string& channel) const
{
    const HaPairing pairing {getHaPrimaryUid(), getHaPrimaryPeerId(), getHaSecondaryPeerId(), getLocalPeerId()};
    return transformHADeltaUpdate(delta, channel, pairing);
}

} // namespace M2
