#include "channels/M2ChannelIntake.h"

#include <memory>
#include <vector>

#include "chanmodel/M2Utils.h"
#include "channels/M2ChannelMetadata.h"
#include "common/BasicLog.h"
#include "common/StringUtils.h"
#include "device/OSUtils.h"
#include "netlink/IpAddr.h"

QVR_FILE_LOGGER("map2")

namespace M2 {

namespace {

using Device = M2ChannelIntake::Device;

// Why a value of the right type has an unusable form, or null.
using FormCheck = const char* (*)(const JsonNode& value, const Device& device);

bool isPeerId(const JsonNode& value)
{
    const JsonNum* number = value.asNum();
    int64_t id = 0;
    return number && number->integerValue(id) && id >= 0 && id <= M2ChannelIntake::kMaxPeerId;
}

// An empty HIT or LSI is none: the plug-in then takes the HIT from the
// certificate and the LSI from the HIT.
const char* hitForm(const JsonNode& value, const Device&)
{
    const std::string text = value.stringValue();
    in6_addr address {};
    if (text.empty() || (parseAddressText(AF_INET6, text, &address) == 1 && isHitAddress(AF_INET6, address)))
        return nullptr;
    return "not a HIT";
}

const char* lsiForm(const JsonNode& value, const Device& device)
{
    const std::string text = value.stringValue();
    uint8_t address[4];
    if (text.empty())
        return nullptr;
    if (parseAddressText(AF_INET, text, address) != 1)
        return "not an LSI";
    // Only the first octet of the prefix counts, as the engine reads it; a
    // setting that is no address leaves nothing to compare with.
    uint8_t prefix[4];
    if (parseAddressText(AF_INET, device.lsiPrefix, prefix) == 1 && address[0] != prefix[0])
        return "not an LSI";
    return nullptr;
}

const char* peerIdForm(const JsonNode& value, const Device&)
{
    return isPeerId(value) ? nullptr : "not a whole number in range";
}

const char* underlayForm(const JsonNode& value, const Device&)
{
    for (const JsonNode* element : *value.asArray()) {
        const JsonNode* ip = element->asHash() ? element->get("ip") : nullptr;
        const JsonString* text = ip ? ip->asString() : nullptr;
        in6_addr address {};
        if (!text || (parseAddressText(AF_INET, text->value(), &address) != 1 &&
                      parseAddressText(AF_INET6, text->value(), &address) != 1))
            return "element without an address";
    }
    return nullptr;
}

constexpr const char* kPeerIdRange = "integer 0..2147483647";

// A member of the channels the plug-in applies, the JSON type it reads, and
// the form its value must have beyond that.
struct MemberRule {
    const char* kind; // channel name prefix
    const char* suffix;
    const char* member;
    int type;
    FormCheck form = nullptr;
    const char* expected = nullptr; // the form, for the log
};

// Peer and overlay attributes as full and delta configurations read them,
// and the own attributes the plug-in and the policy model apply. A peer's
// "nodrik_uid" is checked first, with the whole record at stake.
const MemberRule kRules[] = {
    {"peer:", ":attributes", "enabled", JSON_BOOL},
    {"peer:", ":attributes", "underlay_ips", JSON_ARRAY, underlayForm, "array of objects with an ip address"},
    {"peer:", ":attributes", "underlay_ip", JSON_STRING},
    {"peer:", ":attributes", "overlay_ip", JSON_HASH},
    {"peer:", ":attributes", "hit", JSON_STRING, hitForm, "IPv6 address in 2001:10::/28"},
    {"peer:", ":attributes", "lsi", JSON_STRING, lsiForm, "IPv4 address in the LSI prefix"},
    {"peer:", ":attributes", "ha", JSON_HASH},
    {"peer:", ":attributes", "cert_digest", JSON_STRING},
    {"peer:", ":attributes", "ip_nat", JSON_STRING},
    {"peer:", ":attributes", "user_auth", JSON_HASH},
    {"overlay:", ":attributes", "name", JSON_STRING},
    {"overlay:", ":attributes", "enabled", JSON_BOOL},
    {"overlay:", ":attributes", "members", JSON_ARRAY},
    {"overlay:", ":attributes", "vlan_policy", JSON_HASH},
    {"nodrik:", ":attributes", "peer_id", JSON_NUM, peerIdForm, kPeerIdRange},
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

// Why a member is refused, or null when it may pass; `expected` is what it
// should have been: the type, or the form when only that is wrong.
const char* refusal(const JsonNode& value, const MemberRule& rule, const Device& device, const char*& expected)
{
    expected = typeName(rule.type);
    if (M2ChannelMetadata::isRemoval(value))
        return nullptr;
    if (value.type() != rule.type)
        return "wrong type";
    if (rule.type == JSON_STRING && hasControlCharacter(value.stringValue()))
        return "control character";
    expected = rule.expected;
    return rule.form ? rule.form(value, device) : nullptr;
}

void warnMember(const std::string& channel, const std::string& member, const char* why, const char* expected)
{
    QVR_LOG_WARNING(logger(), "refusing a configuration member")
        .addParam("channel", channel)
        .addParam("member", member)
        .addParam("reason", why)
        .addParam("expected", expected);
}

// Why a peer record's device id makes the record unusable, or null. The own
// id belongs on the own peer channel, and that channel to the own id alone:
// a peer id that changes comes with a new subscription of every channel.
const char* deviceIdRefusal(const std::string& channel, const JsonNode& value, const Device& device)
{
    if (M2ChannelMetadata::isRemoval(value))
        return nullptr;
    if (value.type() != JSON_STRING)
        return "wrong type";
    const std::string& uid = value.stringValue();
    if (hasControlCharacter(uid))
        return "control character";
    if (uid.empty())
        return "empty";
    const bool ownChannel = !device.peerId.empty() && M2Utils::channelId(channel) == device.peerId;
    if (uid == device.uid && !ownChannel)
        return "own device id";
    if (uid != device.uid && ownChannel)
        return "another device's id on the own channel";
    return nullptr;
}

// The device records of a device group: each an object whose peer id, when
// it has one, names a peer channel. A bad record goes alone; the others stay.
void checkDeviceRecords(const std::string& channel, JsonHash& data)
{
    std::vector<std::string> refused;
    for (const auto& [key, record] : data.entries()) {
        if (M2ChannelMetadata::isRemoval(*record))
            continue;
        if (record->type() != JSON_HASH) {
            warnMember(channel, key, "wrong type", "object");
            refused.push_back(key);
        } else if (const JsonNode* peerId = record->get("peer_id"); peerId && !isPeerId(*peerId)) {
            warnMember(channel, key, "peer_id not a whole number in range", kPeerIdRange);
            refused.push_back(key);
        }
    }
    for (const std::string& key : refused)
        std::unique_ptr<JsonNode> removed(data.remove(key));
}

} // namespace

bool M2ChannelIntake::check(const std::string& channel, JsonHash& data, const Device& device)
{
    if (M2Utils::matchChannel(channel, "peer:", "", ":attributes")) {
        if (const JsonNode* uid = data.get("nodrik_uid")) {
            if (const char* why = deviceIdRefusal(channel, *uid, device)) {
                QVR_LOG_WARNING(logger(), "refusing a peer record with an unusable device id")
                    .addParam("channel", channel)
                    .addParam("member", "nodrik_uid")
                    .addParam("reason", why);
                return false;
            }
        }
    }
    if (M2Utils::matchChannel(channel, "device_group:", "", ":attributes"))
        checkDeviceRecords(channel, data);
    for (const MemberRule& rule : kRules) {
        if (!M2Utils::matchChannel(channel, rule.kind, "", rule.suffix))
            continue;
        const JsonNode* value = data.get(rule.member);
        const char* expected = nullptr;
        const char* why = value ? refusal(*value, rule, device, expected) : nullptr;
        if (why == nullptr)
            continue;
        warnMember(channel, rule.member, why, expected);
        std::unique_ptr<JsonNode> removed(data.remove(rule.member));
    }
    return true;
}

} // namespace M2
