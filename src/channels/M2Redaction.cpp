/*
 * Walks a JSON tree and overwrites secret values in place: members named shared_key or csr, any
 * string that holds a PEM "-----BEGIN" header, and "key" members inside Wi-Fi data. The Wi-Fi flag
 * is passed down to children, so once a subtree is known to be Wi-Fi data, every nested "key" is
 * redacted. redactedJson runs the same walk on a clone, so the caller's node keeps its values.
 */
#include "channels/M2Redaction.h"

#include <memory>
#include <vector>

#include "chanmodel/M2Utils.h"
#include "common/JsonNode.h"

namespace {

const char* const kRedacted = "<redacted>";

bool isSecretKey(const std::string& key, bool wifiData)
{
    return key == "shared_key" || key == "csr" || (wifiData && key == "key");
}

bool isCertificateText(const JsonNode* node)
{
    return node && node->type() == JSON_STRING && node->toString().find("-----BEGIN") != std::string::npos;
}

} // namespace

bool isWifiChannel(const std::string& name)
{
    return M2Utils::matchChannel(name, "wifi", "", "") || name == "wireless::attributes";
}

void redactSecrets(JsonNode& node, bool wifiData)
{
    if (JsonHash* hash = node.asHash()) {
        const JsonNode* channel = hash->get("channel");
        // namesWifi affects only the members' subtrees, not this hash's own keys: in
        // {"channel":"wifi:1:attributes","data":{"key":..}} the key inside data is redacted.
        const bool namesWifi = channel && channel->type() == JSON_STRING && isWifiChannel(channel->toString());
        std::vector<std::string> keys;
        hash->keys(keys);
        for (const std::string& key : keys) {
            JsonNode* member = hash->get(key);
            if (isSecretKey(key, wifiData) || isCertificateText(member))
                hash->setString(key, kRedacted);
            else if (member)
                redactSecrets(*member, wifiData || namesWifi || isWifiChannel(key));
        }
    } else if (JsonArray* array = node.asArray()) {
        for (size_t i = 0; i < array->size(); ++i) {
            JsonNode* element = array->at(i);
            if (isCertificateText(element))
                array->setAt(i, new JsonString(kRedacted));
            else if (element)
                redactSecrets(*element, wifiData);
        }
    }
}

std::string redactedJson(const JsonNode& node, bool wifiData)
{
    std::unique_ptr<JsonNode> copy(node.clone());
    redactSecrets(*copy, wifiData);
    return copy->toJson();
}
