// The server's configuration to the features: the whole configuration for
// "initial" and "full", then channel by channel and key by key. A missing
// channel skips its section, and a value of the wrong kind its key, silently;
// a number the server sets is taken only as a whole JSON integer in its
// field's range, anything else is refused with a WARNING.
#include <cstdint>
#include <string>

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "device/DeviceUtils.h"
#include "features/FeatureBase.h"
#include "features/FeatureInterfaces.h"
#include "features/HipService.h"
#include "mgmt/M2Client.h"
#include "mgmt/M2MsgHandler.h"

// The server's configuration is handed to the features here. handleConfig gives the whole tree to
// four features. handleDeltaConfig reads, in a fixed order, the device's "attributes", "publish"
// and "notify" channels, the peer channels, "system::attributes", "wireless::attributes" and the
// monitor channels, and passes each recognised key through FeatureCall or to another dispatcher
// method. The order matters because the peer channels read the local peer id that the "peer_id"
// key may have just set in the client's cache. handleWifiConfig and handleWirelessAttributes both
// end in the Wi-Fi feature's configureWifi with the same three fields.
QVR_FILE_LOGGER("map2")

namespace {

// Null-tolerant, so the result of get() can be passed straight in; an absent member and a member
// of the wrong kind both give false.
bool isString(const JsonNode* node)
{
    return node && node->type() == JSON_STRING;
}

bool isBool(const JsonNode* node)
{
    return node && node->type() == JSON_BOOL;
}

// The WARNING text shared by "hip_port" and "map_port".
const char* const kPortRefusal = "refusing a port from the server";

// A missing or non-object node becomes the shared empty hash, so the feature is still called, with
// no members; the result refers either to that static or into `node`, and must not outlive `node`.
const JsonHash& objectOrEmpty(const JsonNode* node)
{
    const JsonHash* hash = node ? node->asHash() : nullptr;
    return hash ? *hash : JsonHash::EMPTY;
}

} // namespace

// The member is read twice: get() separates absence (false, no log) from refusal, then
// getIntegerIn checks kind and range. For example, "hip_port": 70000 with [1, 65535] logs the
// refusal with value 70000, and configureHipPort is not called.
bool M2MsgHandler::serverInteger(const JsonNode& section, const char* field, int64_t low, int64_t high, int64_t& out,
                                 const char* refusal)
{
    const JsonNode* value = section.get(field);
    if (value == nullptr)
        return false;
    if (!section.getIntegerIn(field, low, high, out)) {
        QVR_LOG_WARNING(logger(), refusal).addParam("field", field).addParam("value", value->toJson());
        return false;
    }
    return true;
}

// Each feature receives the same whole tree, in this order; nothing here checks its kind or
// content.
void M2MsgHandler::handleConfig(const JsonNode& config)
{
    FeatureCall {&DevicesBasicFeatureInterface::handleDevicesConfig}(config);
    FeatureCall {&PlatformFeatureInterface::configurePlatform}(config);
    FeatureCall {&HAFeatureInterface::configureHA}(config);
    FeatureCall {&SnortFeatureInterface::configureSnortConfig}(config);
}

void M2MsgHandler::handleManagedAttribute(const JsonNode* node)
{
    // Only a JSON true means managed; a string "true", the number 1 or a JSON null all mean
    // unmanaged.
    const bool managed = node != nullptr && isBool(node) && node->isTrue();
    client.handleManaged(managed, true, true);
}

// A channel that is absent or not an object is skipped. Within each channel, the keys are applied
// in the order written below, not in the order the server sent them.
void M2MsgHandler::handleDeltaConfig(const JsonNode& config)
{
    M2::M2Cache& cache = client.getCache();

    const JsonNode* ownNode = config.get(M2Utils::deviceChannel("attributes"));
    if (const JsonHash* own = ownNode ? ownNode->asHash() : nullptr) {
        // A present but null "managed" still calls handleManagedAttribute, which treats it as
        // unmanaged.
        if (const JsonNode* managed = own->get("managed"))
            handleManagedAttribute(managed);
        // A number and a string of its digits are the same id.
        if (const std::string text = M2Utils::peerIdText(own->get("peer_id")); !text.empty()) {
            const std::string current = cache.getLocalPeerId();
            // The first id is only stored. A different id later resubscribes with an empty
            // instance id, and an equal id does nothing.
            if (current.empty()) {
                cache.setLocalPeerId(text);
            } else if (current != text) {
                QVR_LOG_INFO(logger(), "local peer_id change detected - will reset cache and reconnect");
                client.resubscribe("");
            }
        }
        if (const JsonNode* node = own->get("transparent_mode"); isBool(node))
            FeatureCall {&PlatformFeatureInterface::setTransparentMode}(node->isTrue());
        if (const JsonArray* soip = own->getArray("soip"))
            FeatureCall {&SerialOverIpFeatureInterface::configureSerialOverIp}(*soip);
        if (const JsonHash* activity = own->getHash("device_activity"))
            FeatureCall {&HealthReportingFeatureInterface::configureHealthReporting}(*activity);
        if (const JsonHash* stats = own->getHash("port_stats"))
            FeatureCall {&StatsReportingFeatureInterface::configurePortStats}(*stats);
        if (const JsonHash* firewall = own->getHash("firewall"))
            FeatureCall {&OverlayFirewallFeatureInterface::updateFirewallConfig}(*firewall);
        // "dhcp_settings" wins over "dhcp" when both are present; whichever is used goes to the
        // DHCP feature whatever its JSON kind.
        const JsonNode* dhcp = own->get("dhcp_settings");
        if (dhcp == nullptr)
            dhcp = own->get("dhcp");
        if (dhcp != nullptr)
            FeatureCall {&DhcpFeatureInterface::configure}(*dhcp);
        // The range [0, INT32_MAX] makes the int32_t cast exact; 4294967306 is refused instead of
        // becoming 10.
        if (int64_t seconds = 0; serverInteger(*own, "peer_autoconnect_interval", 0, INT32_MAX, seconds))
            FeatureCall {&HipConfigFeatureInterface::configurePeerAutoconnectInterval}(int32_t(seconds));
        if (const JsonNode* node = own->get("advanced_networking"))
            handleAdvancedNetworking(node);
        if (const JsonNode* node = own->get("esp_encryption"); isString(node))
            FeatureCall {&HipConfigFeatureInterface::setEspEncryption}(node->toString());
        if (const JsonNode* node = own->get("relay"); isBool(node))
            FeatureCall {&HipConfigFeatureInterface::configureRelay}(node->isTrue());
        if (const JsonArray* monitors = own->getArray("monitors")) {
            // The same list goes to both features, the generic monitors first, then Snort's.
            FeatureCall {&MonitorFeatureInterface::removeMonitors}(*monitors);
            FeatureCall {&SnortFeatureInterface::removeSnortMonitors}(*monitors);
        }
        // The three link manager sections share one entry point and are told apart by the name
        // passed with them; they are applied in this order.
        if (const JsonArray* section = own->getArray("lm_configs"))
            FeatureCall {&LinkManagerFeatureInterface::applyConfig}(std::string("lm_configs"), section);
        if (const JsonHash* section = own->getHash("lm_global"))
            FeatureCall {&LinkManagerFeatureInterface::applyConfig}(std::string("lm_global"), section);
        if (const JsonHash* section = own->getHash("link_manager"))
            FeatureCall {&LinkManagerFeatureInterface::applyConfig}(std::string("link_manager"), section);
        if (const JsonHash* stats = own->getHash("sa_stats"))
            FeatureCall {&StatsReportingFeatureInterface::configureSaStats}(*stats);
        if (const JsonHash* snort = own->getHash("snort"))
            FeatureCall {&SnortFeatureInterface::configureSnort}(*snort);
    }

    if (const JsonNode* node = config.get(M2Utils::deviceChannel("publish")); node && node->asHash()) {
        const JsonHash& publish = *node->asHash();
        if (const JsonHash* upgrade = publish.getHash("fwupgrade"))
            FeatureCall {&FirmwareFeatureInterface::firmwareUpgrade}(*upgrade, 0);
        if (const JsonNode* dn = publish.get("ccert_dn"); isString(dn))
            FeatureCall {&CustomerPkiFeatureInterface::createCSR}(dn->toString());
        if (const JsonNode* cert = publish.get("ccert"); isString(cert))
            FeatureCall {&CustomerPkiFeatureInterface::installCert}(cert->toString());
        // For these three keys, their presence alone triggers the action; the value may be of any
        // kind, even null.
        if (publish.get("ccert_clear") != nullptr)
            FeatureCall {&CustomerPkiFeatureInterface::clearCustomerCertificate}();
        if (publish.get("user_auth_terminate") != nullptr)
            handleTerminateRemoteSession();
        if (publish.get("restart_nkm2") != nullptr)
            DeviceUtils::restartDaemon();
    }

    // After "peer_id" above: the peer channels of this same update follow
    // the new local peer id.
    if (!client.hasServerCapability("platform_config")) {
        // Peer channels are read here only when the server lacks the "platform_config" capability.
        // A non-object peer channel is skipped. A non-string "ip_nat" is passed on as an empty
        // string.
        for (const auto& [name, node] : M2Utils::queryChannels(config, "peer", cache.getLocalPeerId(), "attributes")) {
            const JsonHash* peer = node->asHash();
            if (peer == nullptr)
                continue;
            if (const JsonHash* overlayIp = peer->getHash("overlay_ip"))
                FeatureCall {&PlatformFeatureInterface::setOverlayIp}(overlayIp->getString("ip"),
                                                                      overlayIp->getString("netmask"));
            if (const JsonNode* ipNat = peer->get("ip_nat"))
                FeatureCall {&PlatformFeatureInterface::setIpNat}(isString(ipNat) ? ipNat->toString() : std::string());
        }
    }

    if (const JsonNode* node = config.get(M2Utils::deviceChannel("notify")); node && node->asHash()) {
        const JsonHash& notify = *node->asHash();
        // Presence of "blink" alone triggers it; the three settings are passed as empty strings.
        if (notify.get("blink") != nullptr)
            handleBlink("", "", "");
        if (const JsonHash* request = notify.getHash("cloud_attributes"))
            handleCloudAttributesRequest(*request);
        if (const JsonHash* request = notify.getHash("wifi_scan"))
            handleWifiScanRequest(*request);
        if (const JsonHash* request = notify.getHash("pcap_capture"))
            handlePacketCaptureRequest(*request);
        if (const JsonHash* request = notify.getHash("diag_info"))
            FeatureCall {&SupportFeatureInterface::createDiagnosticReport}(request->getString("type"),
                                                                           request->getString("key"));
        if (notify.getHash("device_discovery") != nullptr)
            FeatureCall {&SupportFeatureInterface::deviceDiscovery}();
        if (const JsonHash* request = notify.getHash("support"))
            handleSupportRequest(*request);
        // System state is set before the reboot. The keys after this one in "notify" run only if
        // reboot returns.
        if (notify.get("reboot") != nullptr) {
            FeatureCall {&SystemStatusFeatureInterface::setSystemState}(11, true);
            reboot("ostrel_reboot");
        }
        if (notify.get("check_online") != nullptr)
            handleCheckOnline();
        if (const JsonHash* response = notify.getHash("user_auth_response"))
            handleUserAuthResponse(response);
        if (const JsonHash* request = notify.getHash("resubscribe"))
            client.resubscribe(request->getString("instance_id"));
    }

    if (const JsonNode* node = config.get("system::attributes"); node && node->asHash()) {
        const JsonHash& system = *node->asHash();
        if (const JsonNode* version = system.get("version"); isString(version))
            handleServerVersion(version->toString());
        if (const JsonNode* digest = system.get("cert_digest"); isString(digest))
            handleServerCertificate(digest->toString());
        if (const JsonNode* digest = system.get("ccert_ca_digest"); isString(digest))
            handleCustomerCaChain(digest->toString());
        if (const JsonNode* syslog = system.get("syslog"))
            FeatureCall {&RemoteLoggingFeatureInterface::configureRemoteLogging}(objectOrEmpty(syslog));
        // Ports must lie in [1, 65535]; 0, a negative value, a fraction or a string is refused
        // with kPortRefusal.
        if (int64_t port = 0; serverInteger(system, "hip_port", 1, 65535, port, kPortRefusal))
            FeatureCall {&HipConfigFeatureInterface::configureHipPort}(int32_t(port));
        if (const JsonHash* dns = system.getHash("dns"))
            FeatureCall {&HipConfigFeatureInterface::configureDns}(*dns);
        // "map_port" is applied before "map_urls" in the same update.
        if (int64_t port = 0; serverInteger(system, "map_port", 1, 65535, port, kPortRefusal))
            configureMapPort(int32_t(port));
        if (const JsonArray* urls = system.getArray("map_urls"))
            handleMapUrls(urls);
        // The HA addresses are used only when the server lacks the "map_urls" capability; a
        // non-object value is passed on as an empty hash.
        if (const JsonNode* ha = system.get("ostrel_ha"); ha && !client.hasServerCapability("map_urls"))
            handleOstrelHA(objectOrEmpty(ha));
        if (const JsonArray* flags = system.getArray("feature_flags")) {
            // Feature flags are dropped silently when no HipService instance exists.
            if (HipService* host = HipService::instance())
                host->setFeatureFlags(flags);
        }
        if (const JsonNode* prefix = system.get("lsi_prefix"); isString(prefix))
            FeatureCall {&HipConfigFeatureInterface::setLsiPrefix}(prefix->toString());
    }

    // Read only on devices with the "wifi" capability; only the first member in name order is
    // used, and the rest are ignored.
    if (DeviceUtils::hasCapability("wifi")) {
        const JsonHash* wireless = config.getHash("wireless::attributes");
        // A first member that is not an object names no network: nothing to do.
        if (wireless && !wireless->isEmpty())
            if (const JsonHash* first = wireless->entries().begin()->second->asHash())
                handleWirelessAttributes(*first);
    }

    // Each monitor's id comes from its channel name. An "ident" of "snort" routes it to the Snort
    // feature, and any other ident to the generic monitor feature. A non-object channel is
    // skipped.
    for (const auto& [name, node] : M2Utils::queryChannels(config, "monitor", "", "attributes")) {
        const JsonHash* monitor = node->asHash();
        if (monitor == nullptr)
            continue;
        const std::string id = M2Utils::channelId(name);
        if (monitor->getString("ident") == "snort")
            FeatureCall {&SnortFeatureInterface::configureSnortMonitor}(id, *monitor);
        else
            FeatureCall {&MonitorFeatureInterface::configureMonitor}(id, *monitor);
    }
}

// "wifi_configs" must hold exactly one element, but that element's content is never read; the
// settings come from the first Wi-Fi channel instead. An absent list returns silently, while an
// empty or longer list returns with a WARNING.
void M2MsgHandler::handleWifiConfig(const JsonNode& config)
{
    const JsonArray* configs = config.getArray("wifi_configs");
    if (configs == nullptr)
        return;
    if (configs->isEmpty()) {
        QVR_LOG_WARNING(logger(), "M2MsgHandler::handleWifiConfig() - WiFi configurations NONE not supported!");
        return;
    }
    if (configs->size() > 1) {
        QVR_LOG_WARNING(logger(), "M2MsgHandler::handleWifiConfig() - multiple WiFi configurations not supported!");
        return;
    }
    // Members are in name order, and "wifi::..." sorts before "wifi_configs":
    // a Wi-Fi channel wins when there is one.
    const JsonHash* wifi = nullptr;
    if (const JsonHash* members = config.asHash()) {
        for (const auto& [name, node] : members->entries()) {
            // The first matching channel ends the search even when it is not an object; in that
            // case wifi stays null and the error below is logged.
            if (M2Utils::matchChannel(name, "wifi", "", "")) {
                wifi = node->asHash();
                break;
            }
        }
    }
    if (wifi == nullptr) {
        QVR_LOG_ERROR(logger(), "M2MsgHandler::handleWifiConfig() -no wifi config found");
        return;
    }
    FeatureCall {&WifiFeatureInterface::configureWifi}(wifi->getString("ssid"), wifi->getString("wireless_auth_type"),
                                                       wifi->getString("key"));
}

void M2MsgHandler::handleWirelessAttributes(const JsonHash& wifi)
{
    // Same three fields as handleWifiConfig, taken from the hash the caller picked.
    FeatureCall {&WifiFeatureInterface::configureWifi}(wifi.getString("ssid"), wifi.getString("wireless_auth_type"),
                                                       wifi.getString("key"));
}
