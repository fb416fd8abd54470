#include "channels/M2ChannelIntake.h"

#include <arpa/inet.h>

#include <cstddef>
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

// Why a value of the right type has an unusable form, or null. A usable
// value may be rewritten into the one form its readers compare.
using FormCheck = const char* (*)(JsonNode& value, const Device& device);

bool isPeerId(const JsonNode& value)
{
    return !M2Utils::peerIdText(&value).empty();
}

// HITs and LSIs are compared as text down to the engine's tables, which
// hold the text inet_ntop writes: a value is stored in that form.
void putCanonical(JsonNode& value, int family, const void* address)
{
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(family, address, text, sizeof text))
        value.asString()->assign(JsonString(text));
}

// An empty HIT or LSI is none: the plug-in then takes the HIT from the
// certificate and the LSI from the HIT.
const char* hitForm(JsonNode& value, const Device&)
{
    const std::string text = value.stringValue();
    in6_addr address {};
    if (text.empty())
        return nullptr;
    if (parseAddressText(AF_INET6, text, &address) != 1 || !isHitAddress(AF_INET6, address))
        return "not a HIT";
    putCanonical(value, AF_INET6, &address);
    return nullptr;
}

const char* lsiForm(JsonNode& value, const Device& device)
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
    putCanonical(value, AF_INET, address);
    return nullptr;
}

// The HA pair's HIT and LSI stand for the device's own wherever it is
// looked up, so they are held to the same forms.
const char* haForm(JsonNode& value, const Device& device)
{
    struct Inner {
        const char* member;
        FormCheck form;
        const char* refusal;
    };
    for (const Inner& inner : {Inner {"hit", hitForm, "hit not a HIT"}, Inner {"lsi", lsiForm, "lsi not an LSI"}}) {
        JsonNode* member = value.get(inner.member);
        if (member &&
            (!member->asString() || hasControlCharacter(member->stringValue()) || inner.form(*member, device)))
            return inner.refusal;
    }
    return nullptr;
}

const char* peerIdForm(JsonNode& value, const Device&)
{
    return isPeerId(value) ? nullptr : "not a peer id";
}

// An element with an empty address is one the plug-in skips: it goes here,
// so that every reader of the list (a delta too) sees the same addresses.
const char* underlayForm(JsonNode& value, const Device&)
{
    JsonArray& list = *value.asArray();
    for (const JsonNode* element : list) {
        const JsonNode* ip = element->asHash() ? element->get("ip") : nullptr;
        const JsonString* text = ip ? ip->asString() : nullptr;
        in6_addr address {};
        if (!text || (!text->value().empty() && parseAddressText(AF_INET, text->value(), &address) != 1 &&
                      parseAddressText(AF_INET6, text->value(), &address) != 1))
            return "element without an address";
    }
    for (size_t i = 0; i < list.size();) {
        if (list.at(i)->getString("ip").empty())
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i), true);
        else
            ++i;
    }
    return nullptr;
}

constexpr const char* kPeerIdRange = "digits 0..2147483647, a number or a string";

// The type of a member whose form alone decides: a peer id is a number or
// a string.
constexpr int kAnyType = -1;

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
    {"peer:", ":attributes", "ha", JSON_HASH, haForm, "object whose hit and lsi are a HIT and an LSI"},
    {"peer:", ":attributes", "cert_digest", JSON_STRING},
    {"peer:", ":attributes", "ip_nat", JSON_STRING},
    {"peer:", ":attributes", "user_auth", JSON_HASH},
    {"overlay:", ":attributes", "name", JSON_STRING},
    {"overlay:", ":attributes", "enabled", JSON_BOOL},
    {"overlay:", ":attributes", "members", JSON_ARRAY},
    {"overlay:", ":attributes", "vlan_policy", JSON_HASH},
    {"nodrik:", ":attributes", "peer_id", kAnyType, peerIdForm, kPeerIdRange},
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
const char* refusal(JsonNode& value, const MemberRule& rule, const Device& device, const char*& expected)
{
    expected = typeName(rule.type);
    if (M2ChannelMetadata::isRemoval(value))
        return nullptr;
    if (rule.type != kAnyType && value.type() != rule.type)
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
            warnMember(channel, key, "peer_id not a peer id", kPeerIdRange);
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
        // Devices are kept by this id: a record that lost it would drop the
        // device at the next full configuration, so it keeps the last one.
        if (const JsonNode* uid = data.get("nodrik_uid"); uid && M2ChannelMetadata::isRemoval(*uid)) {
            warnMember(channel, "nodrik_uid", "removal", "string");
            std::unique_ptr<JsonNode> removed(data.remove("nodrik_uid"));
        }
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
        JsonNode* value = data.get(rule.member);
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
