// What the client tells the server about the device (its description, a
// certificate request, alerts, packet-capture status, the HA pairing, health
// events) and the settings of an HTTPS request to the connected server.
#include <netinet/in.h>

#include <cstdio>
#include <ctime>

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/JsonUtil.h"
#include "common/KeyValueFile.h"
#include "device/DeviceUtils.h"
#include "device/HAConfig.h"
#include "features/FeatureBase.h"
#include "features/FeatureInterfaces.h"
#include "hipcfg/HipConfigFifoWriter.h"
#include "mgmt/M2Client.h"
#include "netlink/IpAddr.h"
#include "netlink/Netlink.h"

QVR_FILE_LOGGER("map2")

namespace {

// Used when nodrik.conf has no manufacturer value.
const char* const kDefaultManufacturer = "Corvane Networks";

// Drops the first element that is the given text.
void removeFirst(JsonArray& array, const std::string& text)
{
    // Only the first matching string element is erased, and the function returns at once, so the
    // iterator is never used after the erase. Non-string elements are skipped.
    for (auto it = array.begin(); it != array.end(); ++it) {
        const JsonString* value = (*it)->asStringConst();
        if (value != nullptr && value->stringValue() == text) {
            array.erase(it, true);
            return;
        }
    }
}

JsonArray* oneElement(const std::string& text)
{
    // The new array passes to whichever hash it is set into.
    auto* array = new JsonArray();
    array->append(text);
    return array;
}

} // namespace

void M2Client::publishNodrikInfo()
{
    QVR_LOG_DEBUG(logger(), "Publishing nodrik information");
    // The description is filled in order: fixed device fields, capabilities and hotfixes, then
    // optional hostname, serial, device addresses, cloud attributes, HIP options, Wi-Fi and the
    // managed-only details. It is then trimmed to what the connected server understands.
    auto info = std::make_unique<JsonHash>();
    std::string manufacturer = getKeyValue(DeviceUtils::getConfigPath("nodrik.conf"), "manufacturer");
    info->setString("mfg", manufacturer.empty() ? kDefaultManufacturer : manufacturer);
    const std::string& productModel = DeviceUtils::getProductModel();
    info->setString("product_model", productModel);
    info->setString("model", DeviceUtils::getDisplayProductModel());
    info->setString("platform", DeviceUtils::getPlatform());
    info->setString("fw_rev", DeviceUtils::getFirmwareRev());
    info->setString("version", DeviceUtils::getVersion());
    info->setString("map_ip", DeviceUtils::getMapHost());
    info->setString("fw_install_date", DeviceUtils::getFirmwareInstallDate());
    // Only the APPkv model starts an asynchronous Wi-Fi scan, and only when a wireless interface
    // is found.
    if (productModel == "APPkv") {
        std::string wireless;
        if (Netlink().getWirelessInterface(wireless))
            FeatureCall {&WifiFeatureInterface::wifiScanAsync}(wireless);
    }
    std::unique_ptr<JsonArray> capabilities = DeviceUtils::getCapabilitiesJson();
    // The raw pointer is kept after ownership moves to info, so the trimming below edits the
    // published array in place.
    JsonArray* capabilityList = capabilities.get();
    info->set("capabilities", capabilities.release());
    info->set("hotfix_list", DeviceUtils::getHotfixListJson().release());
    std::string hostname = FeatureCall {&SystemFeatureInterface::getHostname}();
    if (!hostname.empty())
        info->setString("hostname", hostname);
    std::string serial = DeviceUtils::getSerialNumber();
    if (!serial.empty())
        info->setString("serial_number", serial);
    else
        QVR_LOG_WARNING(logger(), "no serial number found");
    QVR_LOG_TRACE(logger(), "publishing capabilities").addParam("details", capabilityList->toJson());
    if (DeviceUtils::hasCapability("devices_basic")) {
        std::string deviceIp = DeviceUtils::getAppConfValue("device_ip");
        // The configured device_ip is preferred; when it is empty, the local LSI fills the
        // one-element list.
        info->set("device_ip_list", oneElement(deviceIp.empty() ? DeviceUtils::getLocalLsi() : deviceIp));
    }
    bool cloud = false;
    std::string cloudText;
    // Attributes that fail to parse are only logged, and product_type then falls back to the
    // device's own type.
    if (DeviceUtils::getCloudAttributes(cloudText)) {
        std::unique_ptr<JsonNode> attributes(JsonUtil::parse(cloudText));
        if (attributes) {
            info->set("cloud_attributes", attributes.release());
            cloud = true;
        } else {
            QVR_LOG_ERROR(logger(), "Can't parse cloud attributes").addParam("attributes", cloudText);
        }
    }
    info->setString("product_type", cloud ? "nodrik_cloud" : DeviceUtils::getProductType());
    DeviceUtils::getHipOptions(*info);
    if (DeviceUtils::hasCapability("wifi")) {
        auto* wifi = new JsonArray();
        info->set("wifi", wifi);
        FeatureCall {&WifiFeatureInterface::listWifiConfigs}(*wifi);
    }
    if (isManaged()) {
        FeatureCall {&StatsReportingFeatureInterface::getPortConfiguration}(*info);
        FeatureCall {&SystemFeatureInterface::addDeviceDetails}(*info);
    }

    // What the connected server understands.
    if (!hasServerCapability("oru_publish/nodrik_info/ports/priority")) {
        // Without the priority capability, priority is removed from each port entry and the
        // removed node is deleted.
        if (JsonArray* ports = info->getArray("ports")) {
            for (JsonNode* port : *ports) {
                if (JsonHash* entry = port->asHash())
                    delete entry->remove("priority");
            }
        }
    }
    // diag is dropped when the server supports support_diag_caps, and platform_config is dropped
    // when no platform configuration exists.
    if (hasServerCapability("support_diag_caps"))
        removeFirst(*capabilityList, "diag");
    if (!DeviceUtils::platformConfigExists())
        removeFirst(*capabilityList, "platform_config");
    // For servers older than 2.1.3, the APPq and APPkv models get an extra data capability.
    if (!DeviceUtils::versionAtLeast(getServerVersion(), "2.1.3") &&
        (productModel == "APPq" || productModel == "APPkv"))
        capabilityList->append("data");

    auto* data = new JsonHash();
    data->set("nodrik_info", info.release());
    publishOn("oru_publish", data, false, true);
    // getUnderlayIp is called on the HIP writer only after the description has been published.
    HipConfigFifoWriter::getInstance()->getUnderlayIp();
}

void M2Client::publishNodrikCertRequest()
{
    auto* data = new JsonHash();
    data->set("nodrik_cert", new JsonHash());
    publishOn("oru_publish", data, false, true);
}

bool M2Client::publishAlert(JsonHash* alert)
{
    auto* data = new JsonHash();
    // The alert pointer becomes part of the published data.
    data->set("nodrik_alert", alert);
    return publishOn("oru_publish", data, false, true);
}

void M2Client::publishPcapStatus(const std::string& key, const std::string& status, const std::string& message)
{
    auto* capture = new JsonHash();
    // Carries the device's UID, the status and the capture key; message is added only when it is
    // non-empty.
    capture->setString("nkuid", getBHI_UID());
    capture->setString("status", status);
    capture->setString("key", key);
    if (!message.empty())
        capture->setString("message", message);
    auto* data = new JsonHash();
    data->set("pcap_capture", capture);
    publishOn("oru_publish", data, false, true);
}

bool M2Client::publishHaConfig(const HAConfig& config, const std::string& sha1, const std::string& sha512)
{
    auto* ha = new JsonHash();
    ha->setString("ha_id", config.getHaId());
    ha->setString("pubkey", config.getPubkey());
    ha->setString("signature_sha1", sha1);
    ha->setString("signature_sha512", sha512);
    auto* data = new JsonHash();
    data->set("ha_config", ha);
    // Unlike the other publications here, the HA pairing is sent blocking, with 30 as the wait
    // argument.
    return sendBlockingM2(devicePublish("oru_publish", data), 30);
}

void M2Client::publishHealthEvent(const std::string& value, const std::string& key, const std::string& level)
{
    // For example, micros 1700000000123456 gives seconds 1700000000 and a fraction of 123456 *
    // 1000 = 123456000, printed as .123456000. If gmtimeSafe fails, ts stays empty.
    const int64_t micros = Clock::wallMicros();
    const time_t seconds = static_cast<time_t>(micros / 1000000);
    struct tm utc {};
    char stamp[64] = "";
    if (gmtimeSafe(&seconds, &utc)) {
        size_t length = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
        snprintf(stamp + length, sizeof stamp - length, ".%09lld", static_cast<long long>(micros % 1000000) * 1000);
    }
    auto* record = new JsonHash();
    record->setString("ts", stamp);
    // An empty level becomes info.
    record->setString("level", level.empty() ? "info" : level);
    record->setString(key, value);
    JsonArray records;
    // The array holds a single record and is sent as JSON text of type health_data.
    records.append(record);
    publishRequest(records.toJson(), "health_data", true, true);
}

std::unique_ptr<JsonHash> M2Client::makeAuthenticatedCurlConfig(const std::string& path)
{
    // Returns null when there is no session, no local connection address or no server address; a
    // missing interface only logs a warning.
    if (!hasSession()) {
        QVR_LOG_WARNING(logger(), "M2Client::makeAuthenticatedCurlConfig() - not connected to Ostrel");
        return nullptr;
    }
    IpAddr local;
    std::string interfaceName;
    getConnectionInfo(local, interfaceName);
    if (!local.isSet()) {
        QVR_LOG_WARNING(logger(), "No active Ostrel connection info available");
        return nullptr;
    }
    const IpAddr server = getServerAddress();
    if (!server.isSet()) {
        QVR_LOG_WARNING(logger(), "No remote Ostrel connection IP available");
        return nullptr;
    }
    const bool proxy = httpsProxyEnabled();

    auto options = std::make_unique<JsonHash>();
    if (interfaceName.empty())
        QVR_LOG_WARNING(logger(), "No active Ostrel connection interface set");
    else
        options->setString("interface", "if!" + interfaceName);
    // The URL names the server as the session did, so that its certificate is
    // checked against that name; the name is pinned to the address the session
    // reached, so the request goes where the session went.
    std::string address = server.toString();
    if (server.family() == AF_INET6)
        address = "[" + address + "]";
    std::string host = getServerHost();
    in6_addr parsed {};
    // A host that is empty, already bracketed, or an IPv4 or IPv6 literal is replaced by the
    // session's address text, with IPv6 addresses in brackets.
    if (host.empty() || host[0] == '[' || parseAddressText(AF_INET, host, &parsed) == 1 ||
        parseAddressText(AF_INET6, host, &parsed) == 1)
        host = address;
    const std::string port = getHttpsPort();
    // The port appears in the URL only when the proxy is enabled, while the resolve entry always
    // carries it. For example, host h, port p and address A give the entry h:p:A.
    options->setString("url", "https://" + host + (proxy ? ":" + port : std::string()) + path);
    auto* resolve = new JsonArray();
    resolve->append(host + ":" + port + ":" + address);
    options->set("resolve", resolve);
    options->set("headers", oneElement("X-QVR-Proxy: 1"));
    options->setBool("ssl_verifypeer", true);
    {
        // verifyServerName is read under the connection's mutex.
        std::lock_guard<std::mutex> guard(mutex);
        options->setBool("ssl_verifyhost", verifyServerName);
    }
    // The client certificate, its key and the key's passphrase authenticate the request, and
    // ca_path sets the CA directory for checking the server.
    options->setString("sslcert", DeviceUtils::getCertificatePath());
    options->setString("sslkey", DeviceUtils::getPrivateKeyPath());
    options->setString("keypasswd", DeviceUtils::getKeyPassphrase());
    options->setString("ca_path", DeviceUtils::getConfigPath("ca-certs"));
    return options;
}
