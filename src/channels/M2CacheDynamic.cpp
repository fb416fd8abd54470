// The channels the device's own configuration names: its peer channel, its
// monitors, relays and Wi-Fi configurations, the overlays and device groups
// of its policy and the peers it may reach through them, and in an HA pair
// the partner's channels. Everything here reads server data, so a value of
// the wrong kind, an id that cannot name a channel or a missing member adds
// nothing rather than a wrong channel.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chanmodel/M2Utils.h"
#include "channels/M2Cache.h"
#include "channels/M2CacheTables.h"
#include "common/BasicLog.h"
#include "common/RwLockGuard.h"
#include "common/StringUtils.h"

QVR_FILE_LOGGER("map2")

namespace M2 {

namespace {

// A string's value or a number's digits; "" for any other value.
std::string idText(const JsonNode* node)
{
    if (!node)
        return std::string();
    if (const JsonString* text = node->asString())
        return text->value();
    if (const JsonNum* number = node->asNum())
        return number->text();
    return std::string();
}

// An id can name a channel when it is not empty and holds no colon, which
// would move the name's parts, and no control character: the name goes into
// state files of one line per key.
bool usableId(const std::string& id)
{
    // For example "17" passes, while "", "a:b" and a name holding a newline are all rejected.
    return !id.empty() && id.find(':') == std::string::npos && !hasControlCharacter(id);
}

void addChannel(std::set<std::string>& wanted, const std::string& kind, const std::string& id)
{
    // An unusable id adds nothing and logs nothing; the channel name is made from the kind, the id
    // and "attributes".
    if (usableId(id))
        wanted.insert(M2Utils::makeChannel(kind, id, "attributes"));
}

void addPeer(std::set<std::string>& wanted, const std::string& peerId)
{
    int64_t value = 0;
    // The parsed value is thrown away: the parse only decides whether the id counts, and the
    // channel name is built from the original text.
    if (M2Utils::parsePeerId(peerId, value))
        wanted.insert(M2Utils::peerChannel(peerId));
}

// The kind's channel of each id in the array under `key`; without an array
// the trace line.
void addListed(std::set<std::string>& wanted, const M2ChannelMetadata* attributes, const char* key, const char* kind,
               const char* missing)
{
    const JsonArray* ids = attributes ? attributes->getArray(key) : nullptr;
    if (!ids) {
        QVR_LOG_TRACE(logger(), missing);
        return;
    }
    // Elements that are neither strings nor numbers become "" through idText and are then dropped
    // by usableId.
    for (const JsonNode* id : *ids)
        addChannel(wanted, kind, idText(id));
}

const M2ChannelMetadata* fresh(const M2MetadataStore& store, const std::string& channel)
{
    const M2ChannelMetadata* found = store.find(channel);
    // A stale channel counts as absent, so configuration left over from before a reset or
    // reconnect adds no channels.
    return found && !found->isStale() ? found : nullptr;
}

// The first two elements of a policy member's "device_groups" when both are
// integers; the member joins no groups otherwise.
bool groupPair(const JsonNode& member, std::string& first, std::string& second)
{
    const JsonArray* groups = member.getArray("device_groups");
    // Elements after the second are ignored, and fewer than two means no groups at all.
    if (!groups || groups->size() < 2)
        return false;
    int64_t value = 0;
    for (size_t i = 0; i < 2; ++i) {
        const JsonNum* number = groups->at(i)->asNum();
        // The parsed value is only a check; the ids handed back are the numbers' own texts,
        // matched against the channel ids gathered in localGroups.
        if (!number || !number->integerValue(value))
            return false;
    }
    first = groups->at(0)->asNum()->text();
    second = groups->at(1)->asNum()->text();
    return true;
}

} // namespace

void M2Cache::calculateDynamicChannels(std::set<std::string>& wanted)
{
    // The lock is taken for writing because setHAVars changes the pairing fields that every later
    // step reads.
    RwLockGuard guard(&lock_, true);
    const std::string ownAttributes = M2Utils::deviceChannel("attributes");
    const std::string peerId = storedPeerId();
    // These early returns leave `wanted` untouched, without even the static channels, and they
    // keep the HA pairing fields as they were.
    if (peerId.empty() || store_.isStale(ownAttributes)) {
        QVR_LOG_TRACE(logger(), "M2Cache::calculateDynamicChannels() no local peer ID available yet");
        return;
    }
    if (!store_.getBool(ownAttributes, "managed"))
        return;
    wanted.insert(M2Utils::peerChannel(peerId));
    const std::shared_ptr<const M2CacheTables> tables = M2CacheTables::current();
    wanted.insert(tables->staticChannels.begin(), tables->staticChannels.end());
    // This must come before the steps below, because they choose between the own device and the HA
    // primary through haPrimaryUid_.
    setHAVars();
    calculateMonitorChannels(wanted);
    calculateRelayChannels(wanted);
    calculatePeerPolicyChannels(wanted);
    calculateRelayPolicyChannels(wanted);
    calculateHAChannels(wanted);
    calculateWifiChannels(wanted);
}

void M2Cache::calculateMonitorChannels(std::set<std::string>& wanted) const
{
    // When haPrimaryUid_ is set, the monitor list comes from that device's attributes, so a
    // secondary follows its primary's monitors.
    addListed(wanted, store_.find(M2Utils::deviceChannel("attributes", haPrimaryUid_)), "monitors", "monitor",
              "M2Cache::calculateMonitorChannels - no monitor ids in local attributes");
}

void M2Cache::calculateRelayChannels(std::set<std::string>& wanted) const
{
    addListed(wanted, store_.find(M2Utils::deviceChannel("attributes", haPrimaryUid_)), "relays", "relay",
              "M2Cache::calculateSubscriptions - no relay ids in local attributes");
}

void M2Cache::calculateWifiChannels(std::set<std::string>& wanted) const
{
    // Always the device's own: Wi-Fi is not taken over from an HA primary.
    addListed(wanted, store_.find(M2Utils::deviceChannel("attributes")), "wifi_configs", "wifi",
              "M2Cache::calculateWifiChannels - no wifi ids in local attributes");
}

void M2Cache::calculateHAChannels(std::set<std::string>& wanted) const
{
    // This is the secondary test of HaPairing: both primary variables are set. An unusable primary
    // uid still gets the primary's peer channel.
    if (!haPrimaryUid_.empty() && !haPrimaryPeerId_.empty()) {
        if (usableId(haPrimaryUid_))
            for (const char* suffix : {"attributes", "devices", "policy", "monitors"})
                wanted.insert(M2Utils::deviceChannel(suffix, haPrimaryUid_));
        addPeer(wanted, haPrimaryPeerId_);
    } else if (!haSecondaryPeerId_.empty()) {
        addPeer(wanted, haSecondaryPeerId_);
    }
}

void M2Cache::calculatePeerPolicyChannels(std::set<std::string>& wanted) const
{
    const M2ChannelMetadata* devices = fresh(store_, M2Utils::deviceChannel("devices", haPrimaryUid_));
    if (!devices) {
        QVR_LOG_TRACE(logger(), "M2Cache::calculateSubscriptions - no local devices channel available");
        return;
    }
    std::set<std::string> localGroups;
    // A group is local when any of its member keys is also a key of the devices channel. For
    // example, if device_group 12 holds "devA" and devices holds "devA", then "12" is added.
    for (const auto& [name, channel] : store_.channels()) {
        if (channel->isStale() || !M2Utils::matchChannel(name, "device_group:", "", ":attributes"))
            continue;
        for (const auto& [device, value] : channel->values()) {
            if (devices->values().count(device) != 0) {
                localGroups.insert(M2Utils::channelId(name));
                break;
            }
        }
    }
    // Without a fresh policy, no overlay or group channels are added, even though localGroups was
    // already built.
    const M2ChannelMetadata* policy = fresh(store_, M2Utils::deviceChannel("policy", haPrimaryUid_));
    if (!policy) {
        QVR_LOG_TRACE(logger(), "M2Cache::calculateSubscriptions - missing policy channel");
        return;
    }
    std::set<std::string> visited;
    auto addGroupPeers = [&](const std::string& groupId) {
        // visited makes each group's peers be added only once, however many policy members name
        // that group.
        if (!visited.insert(groupId).second)
            return;
        const M2ChannelMetadata* group = fresh(store_, M2Utils::makeChannel("device_group", groupId, "attributes"));
        if (!group) {
            QVR_LOG_TRACE(logger(), "M2Cache::calculatePeerPolicyChannels - missing device group channel")
                .addParam("dg_id", groupId);
            return;
        }
        for (const auto& [device, member] : group->values())
            addPeer(wanted, M2Utils::peerIdText(member->get("peer_id")));
    };
    for (const auto& [key, member] : policy->values()) {
        // The overlay is added even when the member's device_groups turn out to be unusable.
        addChannel(wanted, "overlay", idText(member->get("overlay")));
        std::string first, second;
        if (!groupPair(*member, first, second))
            continue;
        addChannel(wanted, "device_group", first);
        addChannel(wanted, "device_group", second);
        // Both groups are subscribed in every case, but peers come only from the side opposite a
        // local group. For example, with groups [3, 8] and local group 3, the peers of group 8 are
        // added; if both are local, both sides' peers are added.
        if (localGroups.count(first) != 0)
            addGroupPeers(second);
        if (localGroups.count(second) != 0)
            addGroupPeers(first);
    }
}

void M2Cache::calculateRelayPolicyChannels(std::set<std::string>& wanted) const
{
    const M2ChannelMetadata* source = store_.find(M2Utils::deviceChannel("attributes", haPrimaryUid_));
    const JsonNode* relayFlag = source ? source->getNode("relay") : nullptr;
    const JsonBool* isRelayNode = relayFlag ? relayFlag->asBool() : nullptr;
    // A "relay" value that is missing or not a JSON bool stops this step.
    if (!isRelayNode) {
        QVR_LOG_TRACE(logger(), "M2Cache::calculateRelayPolicyChannels - missing local relay attribute");
        return;
    }
    const bool isRelay = isRelayNode->getValue();
    std::set<std::string> ownRelays;
    // Relay entries that are neither strings nor numbers become "" here and never match a usable
    // relay id.
    if (const JsonArray* relays = source->getArray("relays"))
        for (const JsonNode* relay : *relays)
            ownRelays.insert(idText(relay));
    // The peer id comes from the same attributes as the relay flag, which are the primary's when
    // haPrimaryUid_ is set.
    const std::string ownPeerId = M2Utils::peerIdText(source->getNode("peer_id"));
    if (ownPeerId.empty()) {
        QVR_LOG_TRACE(logger(), "M2Cache::calculateRelayPolicyChannels - missing peer_id");
        return;
    }
    for (const auto& [name, channel] : store_.channels()) {
        if (!M2Utils::matchChannel(name, "relay", "", "attributes"))
            continue;
        const std::string relayId = M2Utils::channelId(name);
        // Only relay channels that this device's own "relays" list names are considered.
        if (!usableId(relayId) || ownRelays.count(relayId) == 0)
            continue;
        const JsonArray* relays = channel->getArray("relays");
        // A plain device reaches every peer on the relay's "relays" list. A missing list is
        // logged, and the loop moves on to the next relay channel.
        if (!isRelay) {
            if (!relays) {
                QVR_LOG_ERROR(logger(), "missing relay list in relay ID")
                    .addParam("channel", relayId)
                    .addParam("json", channel->toString());
                continue;
            }
            for (const JsonNode* relay : *relays)
                addPeer(wanted, M2Utils::peerIdText(relay));
            continue;
        }
        const JsonArray* group1 = channel->getArray("group1");
        const JsonArray* group2 = channel->getArray("group2");
        if (!group1 || !group2) {
            QVR_LOG_ERROR(logger(), "M2Cache::calculateRelayPolicyChannels - bad relay group data")
                .addParam("channel", channel->toString());
            // This return ends the whole step, so relay channels walked after this one add
            // nothing.
            return;
        }
        bool groupMember = false;
        bool listedRelay = false;
        std::set<std::string> groupPeers;
        std::set<std::string> relayPeers;
        for (const JsonArray* group : {group1, group2}) {
            for (const JsonNode* element : *group) {
                const std::string peer = M2Utils::peerIdText(element);
                // The own peer id may stand in either group. Unparsable elements become "" and are
                // later dropped by addPeer.
                if (peer == ownPeerId)
                    groupMember = true;
                else
                    groupPeers.insert(peer);
            }
        }
        if (relays) {
            for (const JsonNode* element : *relays) {
                const std::string peer = M2Utils::peerIdText(element);
                if (peer == ownPeerId)
                    listedRelay = true;
                else
                    relayPeers.insert(peer);
            }
        }
        // A device listed as a relay reaches every group member; a group member reaches every
        // other listed relay. For example, if the own id is in group1 and the relays are [own,
        // 40], it adds 40 and all the other group peers.
        if (listedRelay)
            for (const std::string& peer : groupPeers)
                addPeer(wanted, peer);
        if (groupMember)
            for (const std::string& peer : relayPeers)
                addPeer(wanted, peer);
    }
}

void M2Cache::purgeDynamicChannels(const std::set<std::string>& wanted)
{
    QVR_LOG_TRACE(logger(), "purgeDynamicChannels()");
    RwLockGuard guard(&lock_, true);
    std::vector<std::string> unwanted;
    // Names are collected first, so the store is not changed while its channels are being walked.
    for (const auto& [name, channel] : store_.channels())
        if (wanted.count(name) == 0 && isDynamicChannel(name, managed_))
            unwanted.push_back(name);
    for (const std::string& name : unwanted) {
        QVR_LOG_TRACE(logger(), "M2Cache::purgeDynamicChannels deleting channel").addParam("name", name);
        store_.remove(name);
    }
}

} // namespace M2
