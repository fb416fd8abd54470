// The device's reports on its own channels "nodrik:<uid>:<suffix>".
#include <sstream>

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/JsonUtil.h"
#include "mgmt/M2ClientBase.h"
#include "netlink/UnderlayIP.h"

QVR_FILE_LOGGER("map2")

namespace {

JsonHash* deviceEvent(const std::string& type, const std::string& json)
{
    // The event's details travel as JSON text under json, not as a nested object. The returned
    // hash is new and passes to the publish call that receives it.
    auto* data = new JsonHash();
    data->setString("event", "device_event");
    data->setString("type", type);
    data->setString("json", json);
    return data;
}

std::string addressText(const std::string& ip, const std::string& mac)
{
    JsonHash address;
    address.setString("ip", ip);
    address.setString("mac", mac);
    // Returns a text such as {"ip":…,"mac":…}, which deviceEvent then embeds as a string.
    return address.toJson();
}

} // namespace

M2Message* M2ClientBase::devicePublish(const std::string& suffix, JsonNode* data)
{
    // Builds the message by hand for callers that send it themselves, stamped with the current
    // session id. The data pointer is placed in the body.
    auto* body = new JsonHash();
    body->setString("channel", M2Utils::deviceChannel(suffix));
    body->set("data", data);
    return new M2Message(M2Message::PUBLISH, getSessionId(), body);
}

bool M2ClientBase::publishOn(const std::string& suffix, JsonNode* data, bool resend, bool wantStatus)
{
    return publish(M2Utils::deviceChannel(suffix), data, resend, wantStatus);
}

bool M2ClientBase::publishFactoryReset(bool blocking)
{
    auto* data = new JsonHash();
    data->set("factory_reset", new JsonHash());
    M2Message* message = devicePublish("oru_publish", data);
    // The blocking path uses sendBlockingM2; the other uses sendM2.
    if (blocking)
        return sendBlockingM2(message, 3);
    return sendM2(message, true, 0, false);
}

bool M2ClientBase::publishUnderlayAddresses(const UnderlayIPs& addresses)
{
    auto* ips = new JsonHash();
    ips->set("ips", addresses.toJson());
    auto* data = new JsonHash();
    data->set("underlay_ips", ips);
    return publishOn("oru_publish", data, false, true);
}

void M2ClientBase::publishBHIAddress(const std::string& ip)
{
    QVR_LOG_DEBUG(logger(), "Publishing bhi-address").addParam("ip", ip);
    auto* data = new JsonHash();
    data->setString("underlay_ip", ip);
    publishOn("oru_publish", data, false, true);
}

void M2ClientBase::publishDeviceEvent(const std::string& ip, const std::string& mac)
{
    // Sent only while the cache is managed and an address is known. publishMacChanged below makes
    // neither check.
    if (!isManaged() || ip.empty())
        return;
    publishOn("oru_fasttrack", deviceEvent("send_data", addressText(ip, mac)), false, true);
}

void M2ClientBase::publishMacChanged(const std::string& ip, const std::string& mac)
{
    publishOn("oru_fasttrack", deviceEvent("mac_changed", addressText(ip, mac)), false, true);
}

void M2ClientBase::publishDeviceEventObject(const JsonHash& event)
{
    if (!isManaged())
        return;
    // The event's event_type becomes the type, and the whole event is serialized as the json text.
    publishOn("oru_fasttrack", deviceEvent(event.getString("event_type"), event.toJson()), false, true);
}

bool M2ClientBase::publishRequest(const std::string& json, const std::string& type, bool resend, bool wantStatus)
{
    auto* data = new JsonHash();
    data->setString("event", "oru_request");
    data->setString("type", type);
    data->setString("json", json);
    return publishOn("oru_fasttrack", data, resend, wantStatus);
}

bool M2ClientBase::publishStatusRequest(const std::string& type, const std::string& key, const JsonNode& options)
{
    // The server echoes its own key back: escaped, it can never add members.
    std::ostringstream text;
    text << R"({"request":"status","key":")";
    JsonUtil::escape(key, text);
    // The key is escaped into a string literal, while options is inserted as its own JSON text.
    text << R"(","options":)" << options.toJson() << "}";
    // Status requests are sent with resend and a status answer both set.
    return publishRequest(text.str(), type, true, true);
}

bool M2ClientBase::publishSupportStatus(const std::string& key, const JsonNode& options)
{
    return publishStatusRequest("support", key, options);
}

void M2ClientBase::publishPeerNotify(const JsonHash& value, const std::string& key)
{
    // The caller's hash is cloned and left unchanged. The clone gets hit from the local peer's
    // channel and is published under key on oru_notify.
    auto* data = value.clone();
    data->setString("hit", cache.getString(M2Utils::peerChannel(cache.getLocalPeerId()), "hit"));
    auto* notify = new JsonHash();
    notify->set(key, data);
    publishOn("oru_notify", notify, true, true);
}
