// The dispatcher's handlers of local commands and of server requests from
// the device's own channels: blink, status lights, Wi-Fi scans, cloud
// attributes, user authentication, advanced networking, packet capture and
// support requests.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "features/FeatureBase.h"
#include "features/FeatureInterfaces.h"
#include "features/JobQueue.h"
#include "mgmt/M2Client.h"
#include "mgmt/M2MsgHandler.h"
#include "netlink/Netlink.h"

QVR_FILE_LOGGER("map2")

namespace {

// runCmd runs this script with its stderr sent to /dev/null. getCloudAttributes reads the
// attributes only after the script has run.
const char* const kCloudScript = "/etc/init.d/rc.cloud-metadata start 2>/dev/null";

// Scans the host's wireless interface on the application product, elsewhere
// the one the request names.
void startWifiScan(const std::string& named, const char* missing)
{
    // On the APPkv model the interface named in the request is dropped and replaced by the one
    // Netlink reports. If that lookup fills nothing in, the name stays empty.
    std::string interfaceName = named;
    if (DeviceUtils::getProductModel() == "APPkv") {
        interfaceName.clear();
        Netlink().getWirelessInterface(interfaceName);
    }
    // An empty name, whether the request gave none or the lookup found none, only logs the
    // caller's `missing` text.
    if (interfaceName.empty())
        QVR_LOG_ERROR(logger(), missing);
    else
        FeatureCall {&WifiFeatureInterface::wifiScanAsync}(interfaceName);
}

bool isKind(const JsonNode* node, int kind)
{
    // A missing member (null from get) counts as not of the kind, so a caller can test a node and
    // dereference it in one condition.
    return node != nullptr && node->type() == kind;
}

// What the cloud-attributes job publishes: the attributes, {} without any,
// and an empty set when the scripts or the attributes fail.
JsonHash* cloudAttributes()
{
    QVR_LOG_INFO(logger(), "M2MsgHandler::handleCloudAttributesRequest run cloud attributes scripts");
    // The unique_ptr guards the hash on every return path until release hands out the raw pointer.
    auto data = std::make_unique<JsonHash>();
    int status = 0;
    // If the script cannot run, the result still carries an empty cloud_attributes_data hash, so
    // something is always published.
    if (!DeviceUtils::runCmd(kCloudScript, status, true)) {
        QVR_LOG_ERROR(logger(), "Can't run cloud attributes scripts").addLong("rc", status);
        data->set("cloud_attributes_data", new JsonHash());
        return data.release();
    }
    std::string text;
    // If getCloudAttributes returns false, the cloud_attributes_data key is left out. The two
    // failure paths set that key to an empty hash instead.
    if (DeviceUtils::getCloudAttributes(text)) {
        JsonNode* attributes = JsonUtil::parse(text);
        // Any parsed JSON type is accepted, not only an object. Only a failed parse, which returns
        // null, is refused.
        if (attributes == nullptr) {
            QVR_LOG_ERROR(logger(), "Can't parse cloud attributes").addParam("attributes", text);
            data->set("cloud_attributes_data", new JsonHash());
            return data.release();
        }
        data->set("cloud_attributes_data", attributes);
    }
    return data.release();
}

} // namespace

void M2MsgHandler::handleBlink(const std::string& duration, const std::string& color, const std::string& times)
{
    // The duration falls back to 300 seconds only when it is empty. Non-numeric text such as "abc"
    // becomes 0 through strtol.
    const int32_t seconds = duration.empty() ? 300 : static_cast<int32_t>(std::strtol(duration.c_str(), nullptr, 10));
    // A colour together with a count wins and ignores the duration. Example: color "red" and times
    // "3" call blinkColor("red", 3). Only when either is missing does the identify blink run for
    // `seconds`, and only on devices with the blink capability.
    if (!color.empty() && !times.empty()) {
        // "forever" is passed as -99. Any other text is parsed by strtol and cut to 16 bits, so
        // "70000" becomes 4464.
        const int16_t count =
            times == "forever" ? int16_t(-99) : static_cast<int16_t>(std::strtol(times.c_str(), nullptr, 10));
        FeatureCall {&SystemStatusFeatureInterface::blinkColor}(color, count);
    } else if (DeviceUtils::hasCapability("blink")) {
        FeatureCall {&SystemStatusFeatureInterface::blinkIdentify}(true, seconds);
    }
}

void M2MsgHandler::handleStatus(const JsonMessage& message)
{
    // Any op other than "set", including a missing one, passes false.
    const bool set = message.getString("op") == "set";
    // An error status is reported with its source. Every other status text is forwarded as it is.
    if (message.getString("status") == "error")
        FeatureCall {&SystemStatusFeatureInterface::reportError}(message.getString("source"), set);
    else
        FeatureCall {&SystemStatusFeatureInterface::reportStatus}(message.getString("status"), set);
}

void M2MsgHandler::handleWifiScan(const JsonMessage& message)
{
    // The local command and the server request share startWifiScan. They differ only in where the
    // interface name comes from and in the log text.
    startWifiScan(message.getString("interface"), "M2MsgHandler::handleWifiScan() - no wifi interface found");
}

void M2MsgHandler::handleWifiScanRequest(const JsonHash& request)
{
    startWifiScan(request.getString("interface"), "M2MsgHandler::handleWifiScanRequest() - no wifi interface found");
}

void M2MsgHandler::handleCloudAttributesRequest(const JsonHash&)
{
    // The job captures only the client's address, not this handler. The script and the file read
    // then run on the job queue instead of the dispatcher's thread.
    M2Client* owner = &client;
    // The job is labelled "cloud_attributes". Its result goes to the device's oru_publish channel
    // with the same two flags as the terminate-session notice.
    JobQueue::getInstance().postJob(new AsyncJob(
        [owner](AsyncJob*) { owner->publish(M2Utils::deviceChannel("oru_publish"), cloudAttributes(), false, true); },
        "cloud_attributes"));
}

bool M2MsgHandler::handleUserAuthResponse(const JsonHash* response)
{
    // A null response gives false, and so does one without a usid, before the feature is called.
    if (response == nullptr)
        return false;
    const bool success = response->getBool("success");
    const std::string& usid = response->getString("usid");
    if (usid.empty()) {
        QVR_LOG_ERROR(logger(), "No usid set in user authentication response").addParam("msg", response->toJson());
        return false;
    }
    // Only a successful response object is handed to the feature, together with a fixed message. A
    // failure passes the server's status text and null instead.
    if (success)
        FeatureCall {&UAuthFeatureInterface::handleAuthResponse}(true, usid, "User authenticated!", response);
    else
        FeatureCall {&UAuthFeatureInterface::handleAuthResponse}(false, usid, response->getString("status"), nullptr);
    // True once the response has been handed on, whichever way the authentication went.
    return true;
}

bool M2MsgHandler::handleAdvancedNetworking(const JsonNode* node)
{
    // Each setting is applied on its own, and only when it is present with the expected type;
    // other keys are skipped here. Any non-null node returns true.
    if (node == nullptr)
        return false;
    if (const JsonNode* stp = node->get("stp"); isKind(stp, JSON_BOOL)) {
        QVR_LOG_INFO(logger(), "Configuring spanning tree protocol").addBool("enabled", stp->boolValue());
        FeatureCall {&AdvancedNetworkingFeatureInterface::configureStp}(stp->boolValue());
    }
    if (const JsonNode* pathMtu = node->get("path_mtu"); isKind(pathMtu, JSON_BOOL)) {
        QVR_LOG_INFO(logger(), "Configuring path MTU").addBool("enabled", pathMtu->boolValue());
        FeatureCall {&AdvancedNetworkingFeatureInterface::configurePathMtu}(pathMtu->boolValue());
    }
    // hip.conf keeps the MTU as an unsigned 16-bit number.
    if (int64_t mtu = 0; serverInteger(*node, "overlay_mtu", 0, UINT16_MAX, mtu)) {
        QVR_LOG_INFO(logger(), "Configuring overlay MTU").addLong("MTU", mtu);
        FeatureCall {&AdvancedNetworkingFeatureInterface::configureOverlayMtu}(int32_t(mtu));
    }
    // Source NAT is taken from this message only while the server lacks the platform_config
    // capability. Otherwise the key is ignored here.
    if (const JsonNode* nat = node->get("source_nat");
        isKind(nat, JSON_BOOL) && !client.hasServerCapability("platform_config")) {
        QVR_LOG_INFO(logger(), "Configuring source NAT").addBool("enabled", nat->boolValue());
        FeatureCall {&PlatformFeatureInterface::setSourceNat}(nat->boolValue());
    }
    // 1 to 5 are in range here: the feature refuses them with its own ERROR.
    if (int64_t interval = 0; serverInteger(*node, "relay_probe_interval", 0, INT32_MAX, interval)) {
        QVR_LOG_INFO(logger(), "Configuring relay probe interval").addLong("interval", interval);
        FeatureCall {&HipConfigFeatureInterface::configureRelayProbeInterval}(int32_t(interval));
    }
    return true;
}

void M2MsgHandler::handlePacketCaptureRequest(const JsonHash& request)
{
    // "start" also passes the options hash; "stop" needs only the key. Any other value is only
    // logged.
    const std::string& control = request.getString("control");
    if (control == "start")
        FeatureCall {&PacketCaptureFeatureInterface::startPacketCapture}(request.getString("key"),
                                                                         request.getHash("options"));
    else if (control == "stop")
        FeatureCall {&PacketCaptureFeatureInterface::stopPacketCapture}(request.getString("key"));
    else
        QVR_LOG_ERROR(logger(), "unexpected control command in pcap_capture message").addParam("control", control);
}

void M2MsgHandler::handlePacketCaptureEvent(const std::string& event)
{
    // Only capture_limit_reached is acted on. Any other event name is logged and dropped.
    if (event == "capture_limit_reached")
        FeatureCall {&PacketCaptureFeatureInterface::captureLimitExceeded}();
    else
        QVR_LOG_ERROR(logger(), "unexpected capture event notification").addParam("event", event);
}

void M2MsgHandler::handleSupportRequest(const JsonHash& request)
{
    using Operation = void (SupportFeatureInterface::*)(const std::string&, const JsonHash*);
    // The static table maps names to operations that share the (key, options) signature. It is
    // searched in order, and the first exact match is called and ends the method.
    static const std::pair<const char*, Operation> kSupportRows[] = {
        {"ping_ovl", &SupportFeatureInterface::pingOverlay},
        {"ping_ul", &SupportFeatureInterface::pingUnderlay},
        {"check_sas", &SupportFeatureInterface::checkSas},
        {"iperf_srv", &SupportFeatureInterface::iperfServer},
        {"iperf_cli", &SupportFeatureInterface::iperfClient},
        {"trace_route", &SupportFeatureInterface::traceRoute},
        {"sig_strength", &SupportFeatureInterface::signalStrength},
        {"ifconfig_set", &SupportFeatureInterface::ifconfigSet},
    };
    const std::string& name = request.getString("request");
    const std::string& key = request.getString("key");
    const JsonHash* options = request.getHash("options");
    for (const auto& [row, operation] : kSupportRows) {
        if (name == row) {
            FeatureCall {operation}(key, options);
            return;
        }
    }
    // Names outside the table go to targets with other signatures. check_relay_connections is
    // forwarded by the client; the two platform names go to PlatformFeatureInterface. Anything
    // else, an empty name included, is logged.
    if (name == "check_relay_connections")
        client.forwardHipdRequest(name, key, options);
    else if (name == "platform_config")
        FeatureCall {&PlatformFeatureInterface::handlePlatformConfigRequest}(key, options);
    else if (name == "portconfig_set")
        FeatureCall {&PlatformFeatureInterface::handlePortConfigSet}(key, options);
    else
        QVR_LOG_ERROR(logger(), "unsupported support request").addParam("request", name);
}

bool M2MsgHandler::handleTerminateRemoteSession()
{
    QVR_LOG_INFO(logger(), "User Authentication session terminated from Ostrel!");
    // The feature's session ends before the user_auth_terminated notice is published. The notice
    // is sent with the same channel and flags as the cloud attributes, and the method always
    // returns true.
    FeatureCall {&UAuthFeatureInterface::terminateSession}();
    auto* data = new JsonHash();
    data->setBool("user_auth_terminated", true);
    client.publish(M2Utils::deviceChannel("oru_publish"), data, false, true);
    return true;
}
