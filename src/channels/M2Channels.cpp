/*
 * Derives from a policy entry or a device's data the names of the channels it refers to, building
 * every name through M2Utils, and walks an object's members for a visitor. It keeps no state
 * between calls.
 */
#include "channels/M2Channels.h"

#include <vector>

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"

QVR_FILE_LOGGER("map2")

namespace M2 {

namespace {

const std::string kAttributes = "attributes";

// Ids name channels exactly as the data writes them.
bool numberText(const JsonNode* node, std::string& text)
{
    // Only a JSON number names a channel; a string such as "12" is refused, and in
    // collectPolicyRelations logged.
    if (node == nullptr || node->type() != JSON_NUM)
        return false;
    text = node->toString();
    return true;
}

} // namespace

void M2Channels::collectPolicyRelations(const JsonNode& policy, std::set<std::string>& out) const
{
    const JsonHash* entry = policy.asHashConst();
    if (entry == nullptr)
        return;
    // The overlay channel is added even when the entry has no device_groups array.
    out.insert(M2Utils::makeChannel("overlay", std::to_string(entry->getInt("overlay")), kAttributes));
    const JsonArray* groups = entry->getArray("device_groups");
    if (groups == nullptr)
        return;
    // A bad element is logged and skipped; the remaining groups are still collected.
    for (const JsonNode* group : *groups) {
        std::string id;
        if (numberText(group, id))
            out.insert(M2Utils::makeChannel("device_group", id, kAttributes));
        else
            QVR_LOG_ERROR(logger(), "collectPolicyRelations() - unexpected value in policy tuple")
                .addParam("value", group->toJson());
    }
}

void M2Channels::collectDeviceRelations(const JsonHash& data, std::set<std::string>& out) const
{
    const JsonNode* peer = data.get("peer_id");
    if (peer == nullptr)
        return;
    // A peer id by the one rule, the same as the cache subscribes by.
    if (const std::string id = M2Utils::peerIdText(peer); !id.empty())
        out.insert(M2Utils::peerChannel(id));
    else
        QVR_LOG_ERROR(logger(), "collectDeviceRelations() - unexpected peer_id in channel data")
            .addParam("peer_id", peer->toJson());
}

void M2Channels::forEachMember(const JsonHash& object, const Visitor& visit) const
{
    // Keys are taken first and each is looked up again; a key whose lookup gives null is not
    // visited.
    std::vector<std::string> keys;
    object.keys(keys);
    for (const std::string& key : keys) {
        if (const JsonNode* value = object.get(key))
            visit(key, *value);
    }
}

} // namespace M2
