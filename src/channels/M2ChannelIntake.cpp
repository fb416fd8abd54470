#include "channels/M2ChannelIntake.h"

#include <memory>

#include "chanmodel/M2Utils.h"
#include "channels/M2ChannelMetadata.h"
#include "common/BasicLog.h"
#include "common/StringUtils.h"

QVR_FILE_LOGGER("map2")

namespace M2 {

namespace {

// A member of the channels the plug-in applies, and the JSON type it reads.
struct MemberRule {
    const char* kind; // channel name prefix
    const char* suffix;
    const char* member;
    int type;
};

// Peer and overlay attributes as full and delta configurations read them,
// and the two own attributes the plug-in applies.
const MemberRule kRules[] = {
    {"peer:", ":attributes", "nodrik_uid", JSON_STRING},
    {"peer:", ":attributes", "enabled", JSON_BOOL},
    {"peer:", ":attributes", "underlay_ips", JSON_ARRAY},
    {"peer:", ":attributes", "underlay_ip", JSON_STRING},
    {"peer:", ":attributes", "overlay_ip", JSON_HASH},
    {"peer:", ":attributes", "hit", JSON_STRING},
    {"peer:", ":attributes", "lsi", JSON_STRING},
    {"peer:", ":attributes", "ha", JSON_HASH},
    {"peer:", ":attributes", "cert_digest", JSON_STRING},
    {"peer:", ":attributes", "ip_nat", JSON_STRING},
    {"peer:", ":attributes", "user_auth", JSON_HASH},
    {"overlay:", ":attributes", "name", JSON_STRING},
    {"overlay:", ":attributes", "enabled", JSON_BOOL},
    {"overlay:", ":attributes", "members", JSON_ARRAY},
    {"overlay:", ":attributes", "vlan_policy", JSON_HASH},
    {"nodrik:", ":attributes", "esp_encryption", JSON_STRING},
    {"nodrik:", ":attributes", "device_auto_detect", JSON_BOOL},
};

const char* typeName(int type)
{
    switch (type) {
    case JSON_HASH:
        return "object";
    case JSON_STRING:
        return "string";
    case JSON_ARRAY:
        return "array";
    case JSON_BOOL:
        return "bool";
    case JSON_NUM:
        return "number";
    default:
        return "null";
    }
}

// Why a member is refused, or null when it may pass.
const char* refusal(const JsonNode& value, int type)
{
    if (M2ChannelMetadata::isRemoval(value))
        return nullptr;
    if (value.type() != type)
        return "wrong type";
    if (type == JSON_STRING && hasControlCharacter(value.stringValue()))
        return "control character";
    return nullptr;
}

} // namespace

bool M2ChannelIntake::check(const std::string& channel, JsonHash& data)
{
    for (const MemberRule& rule : kRules) {
        if (!M2Utils::matchChannel(channel, rule.kind, "", rule.suffix))
            continue;
        const JsonNode* value = data.get(rule.member);
        const char* why = value ? refusal(*value, rule.type) : nullptr;
        if (why == nullptr)
            continue;
        const std::string member = rule.member;
        if (member == "nodrik_uid") {
            QVR_LOG_WARNING(logger(), "refusing a peer record with an unusable device id")
                .addParam("channel", channel)
                .addParam("member", member)
                .addParam("reason", why);
            return false;
        }
        QVR_LOG_WARNING(logger(), "refusing a configuration member")
            .addParam("channel", channel)
            .addParam("member", member)
            .addParam("reason", why)
            .addParam("expected", typeName(rule.type));
        std::unique_ptr<JsonNode> removed(data.remove(member));
    }
    return true;
}

} // namespace M2
