// The dispatcher's registration, its tables of commands, its idle tick and
// the builders of the messages it takes.
#include "mgmt/M2MsgHandler.h"

#include <sstream>
#include <vector>

#include "channels/M2ConfigReceiver.h"
#include "channels/M2Redaction.h"
#include "common/BasicLog.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "device/OSUtils.h"
#include "features/FeatureBase.h"
#include "features/FeatureInterfaces.h"
#include "features/HipService.h"
#include "hipcfg/HipConfigFifoWriter.h"
#include "hipcfg/MapClientMsgDirectWriter.h"
#include "mgmt/M2Client.h"
#include "netlink/UnderlayIP.h"

QVR_FILE_LOGGER("map2")

namespace {

// The message for a log record: a Wi-Fi key it carries reads "<redacted>".
std::string loggedText(const JsonMessage& message)
{
    // Only two kinds are redacted: any "wifi_configure", and a "config" whose type is "wifi".
    const std::string& msg = message.getMsg();
    return redactedJson(message, msg == "wifi_configure" || (msg == "config" && message.getString("type") == "wifi"));
}

std::string quoted(const std::string& text)
{
    // The text as a JSON string literal, for splicing into the message texts built below.
    return JsonString(text).toJson();
}

// The service host exists before the worker starts in the daemon; a test
// program may have none.
HipService* service()
{
    // May be null; every caller below checks it before use.
    return HipService::instance();
}

using Action = void (*)(M2MsgHandler& self, M2Client& client, JsonMessage& message);

// A command name and the action run for it; each action gets the dispatcher, the client and the
// message.
struct Row {
    const char* name;
    Action action;
};

// The three tables, in the order they are searched: configuration and
// underlay messages, connection and management messages, device, Wi-Fi and
// feature messages.
const std::vector<Row>& rows()
{
    // Built once on first use. handle scans it front to back and takes the first exact,
    // case-sensitive match, so "underlay ip" and "underlay_ips" are distinct rows.
    static const std::vector<Row> table = {
        // ---- Configuration and underlay
        {"run_async", [](M2MsgHandler&, M2Client&, JsonMessage& m) { m.runJob(); }},
        {"config",
         [](M2MsgHandler& self, M2Client&, JsonMessage& m) {
             // A missing "config" reaches the handlers as a JSON null node, never as a null
             // pointer.
             static const JsonNull none;
             const JsonNode* value = m.get("config");
             const JsonNode& config = value ? *value : none;
             const std::string& type = m.getString("type");
             // "initial" runs the full handler and then the delta handler on the same node; any
             // other type is dropped without a log.
             if (type == "initial") {
                 self.handleConfig(config);
                 self.handleDeltaConfig(config);
             } else if (type == "delta") {
                 self.handleDeltaConfig(config);
             } else if (type == "wifi") {
                 self.handleWifiConfig(config);
             } else if (type == "full") {
                 self.handleConfig(config);
             }
         }},
        {"underlay ip",
         [](M2MsgHandler&, M2Client& client, JsonMessage& m) {
             const std::string& ip = m.getString("ip");
             // With no "ip" text, nothing is published.
             if (ip.empty()) {
                 QVR_LOG_ERROR(logger(), "received 'underlay ip' message with incomplete data")
                     .addParam("msg", loggedText(m));
                 return;
             }
             client.publishBHIAddress(ip);
         }},
        {"underlay_ips",
         [](M2MsgHandler&, M2Client& client, JsonMessage& m) {
             const UnderlayIPs list = UnderlayIPs::fromJson(m.getArray("ips"));
             // An invalid list is logged and dropped, and nothing is published.
             if (!list.isValid()) {
                 QVR_LOG_ERROR(logger(), "got underlay_ips with invalid data: ").addParam("msg", loggedText(m));
                 return;
             }
             // A server that advertises "oru_publish/underlay_ips" gets the whole list; any other
             // server gets the single preferred IPv4 address.
             if (client.hasServerCapability("oru_publish/underlay_ips")) {
                 client.publishUnderlayAddresses(list);
                 return;
             }
             const std::string ipv4 = list.getPreferredIPv4();
             // With no IPv4 address in the list, nothing is published.
             if (ipv4.empty()) {
                 QVR_LOG_ERROR(logger(), "Ostrel does not support IPv6 but I have no IPv4 address to publish");
                 return;
             }
             client.publishBHIAddress(ipv4);
         }},
        {"select_underlay",
         [](M2MsgHandler&, M2Client& client, JsonMessage& m) {
             QVR_LOG_DEBUG(logger(), "received msg").addParam("msg", loggedText(m));
             const JsonArray* selected = m.getArray("selected");
             // Without a "selected" array, selectUnderlay is not called at all; an empty array
             // still calls it with an empty list.
             if (selected == nullptr)
                 return;
             // Elements that are not objects carry no link: left out.
             std::vector<const JsonHash*> list;
             for (const JsonNode* element : *selected)
                 if (const JsonHash* link = element ? element->asHash() : nullptr)
                     list.push_back(link);
             client.selectUnderlay(list);
         }},
        {"get_underlay_info",
         [](M2MsgHandler&, M2Client&, JsonMessage& m) {
             // The "client" text names who is to be notified; it is empty when the field is
             // absent.
             FeatureCall {&LinkManagerFeatureInterface::notify}(m.getString("client"));
         }},
        {"ovl_traffic", [](M2MsgHandler&, M2Client&,
                           JsonMessage& m) { FeatureCall {&PlatformFeatureInterface::handleOverlayTraffic}(m); }},
        {"ip_comms", [](M2MsgHandler&, M2Client&,
                        JsonMessage& m) { FeatureCall {&DevicesBasicFeatureInterface::handleIpComms}(m); }},
        {"ip_lock",
         [](M2MsgHandler&, M2Client& client, JsonMessage& m) {
             // Without a session the lock is dropped and nothing is published.
             if (client.hasSession())
                 client.publishMacChanged(m.getString("ip"), m.getString("mac"));
         }},
        {"device_events", [](M2MsgHandler&, M2Client&,
                             JsonMessage& m) { FeatureCall {&PlatformFeatureInterface::handleDeviceEvents}(m); }},

        // ---- Connection and management
        {"reconnect",
         [](M2MsgHandler&, M2Client& client, JsonMessage& m) {
             // A connected client always reconnects; otherwise only a true "force" makes it
             // reconnect.
             if (client.isConnected() || m.getBool("force"))
                 client.reConnect(true, false);
         }},
        {"disconnect",
         [](M2MsgHandler&, M2Client& client, JsonMessage& m) {
             // Same rule as "reconnect": disconnect only when connected or forced.
             if (client.isConnected() || m.getBool("force"))
                 client.disconnect(true);
         }},
        {"user_auth", [](M2MsgHandler&, M2Client&,
                         JsonMessage& m) { FeatureCall {&UAuthFeatureInterface::setEnabled}(m.getBool("enabled")); }},
        {"health_data",
         [](M2MsgHandler&, M2Client&, JsonMessage& m) {
             // Only the text "true" forces: a boolean reads as no text.
             if (const JsonHash* data = m.getHash("data"))
                 FeatureCall {&HealthReportingFeatureInterface::reportHealthData}(*data,
                                                                                  m.getString("force") == "true");
         }},
        {"traffic_stats", [](M2MsgHandler&, M2Client&,
                             JsonMessage&) { FeatureCall {&StatsReportingFeatureInterface::reportTrafficStats}(); }},
        {"support",
         [](M2MsgHandler&, M2Client& client, JsonMessage& m) {
             const JsonHash* options = m.getHash("options");
             // An absent "options" object is passed as the shared empty hash.
             client.publishSupportStatus(m.getString("key"), options ? *options : JsonHash::EMPTY);
         }},
        {"report_nodrik_info", [](M2MsgHandler&, M2Client& client, JsonMessage&) { client.publishNodrikInfo(); }},
        {"fwinstall", [](M2MsgHandler&, M2Client&,
                         JsonMessage&) { FeatureCall {&SystemStatusFeatureInterface::setSystemState}(10, true); }},
        {"diag mode",
         [](M2MsgHandler&, M2Client&, JsonMessage&) {
             FeatureCall {&SystemStatusFeatureInterface::blinkColor}(std::string("green"), int16_t(-99));
             FeatureCall {&DiagnosticModeFeatureInterface::diagnosticMode}();
         }},
        {"diag report",
         [](M2MsgHandler& self, M2Client&, JsonMessage& m) { self.runDiagReport(m.getString("report_file")); }},
        {"map config",
         [](M2MsgHandler& self, M2Client&, JsonMessage& m) {
             // The "map_uri" array may be null when absent.
             self.configureOstrelURIs(m.getArray("map_uri"), m.getBool("clear_m2_cache"));
         }},
        {"factory reset",
         [](M2MsgHandler&, M2Client& client, JsonMessage& m) {
             // The client handles the reset first; the feature then gets its own copy of the
             // message.
             client.handleFactoryReset();
             FeatureCall {&FactoryResetFeatureInterface::handleFactoryResetRequest}(JsonMessage(m));
         }},
        {"update_run_mode",
         [](M2MsgHandler&, M2Client&, JsonMessage&) {
             // The run mode is reloaded before the configuration is verified against it.
             if (HipService* host = service())
                 host->loadRunMode();
             FeatureCall {&DevicesBasicFeatureInterface::verifyConfig}();
         }},
        {"flush_caches",
         [](M2MsgHandler&, M2Client&, JsonMessage&) {
             QVR_LOG_INFO(logger(), "flushed cached configuration files");
             // DHCP is deconfigured and the diagnostic caches flushed in every case.
             FeatureCall {&DhcpFeatureInterface::deconfigureAll}();
             FeatureCall {&DiagnosticModeFeatureInterface::flushCaches}();
             // HIP is restarted only when flushing the server-sourced configuration reports true.
             if (FeatureCall {&FactoryResetFeatureInterface::flushOstrelSourcedConfig}()) {
                 QVR_LOG_INFO(logger(), "Flushing caches. HIP will be restarted");
                 DeviceUtils::restartHip();
             }
         }},
        {"pcap_event",
         [](M2MsgHandler& self, M2Client&, JsonMessage& m) { self.handlePacketCaptureEvent(m.getString("event")); }},
        {"set log level",
         [](M2MsgHandler&, M2Client&, JsonMessage& m) {
             const std::string& level = m.getString("level");
             // A missing level is logged and the current level is kept.
             if (level.empty()) {
                 QVR_LOG_ERROR(logger(), "received 'set log level' request with missing level")
                     .addParam("msg", loggedText(m));
                 return;
             }
             setLogLevel(loglevelFromText(level.c_str()));
         }},
        {"blink request",
         [](M2MsgHandler& self, M2Client&, JsonMessage& m) {
             self.handleBlink(m.getString("duration"), m.getString("color"), m.getString("times"));
         }},
        {"nodrik_reboot",
         [](M2MsgHandler&, M2Client&, JsonMessage& m) {
             FeatureCall {&SystemStatusFeatureInterface::setSystemState}(11, true);
             const std::string& reason = m.getString("reason");
             // An empty or absent reason becomes "ostrel_reboot".
             M2MsgHandler::reboot(reason.empty() ? std::string("ostrel_reboot") : reason);
         }},
        {"lastboot",
         [](M2MsgHandler&, M2Client&, JsonMessage& m) { FeatureCall {&PlatformFeatureInterface::handleLastBoot}(m); }},
        {"status", [](M2MsgHandler& self, M2Client&, JsonMessage& m) { self.handleStatus(m); }},
        {"restart_hip",
         [](M2MsgHandler&, M2Client&, JsonMessage&) {
             QVR_LOG_DEBUG(logger(), "restarting HIP");
             DeviceUtils::restartHip();
         }},
        {"bridge_up",
         [](M2MsgHandler&, M2Client&, JsonMessage&) {
             if (HipService* host = service())
                 host->bridgeUp();
         }},
        {"shutdown", [](M2MsgHandler&, M2Client&, JsonMessage&) { FeatureCall {&SystemFeatureInterface::shutdown}(); }},
        {"managed", [](M2MsgHandler&, M2Client&, JsonMessage&) {}},
        {"unmanaged",
         [](M2MsgHandler&, M2Client&, JsonMessage&) { FeatureCall {&SystemStatusFeatureInterface::setUnmanaged}(); }},
        {"hello",
         [](M2MsgHandler&, M2Client& client, JsonMessage& m) {
             // The plug-in has started: it needs the links and its configuration.
             if (m.getAsString("source") != "hip")
                 return;
             // One name serves both notifications, and the policy configuration is then
             // initialized from the client's cache.
             const std::string hip = "hip";
             FeatureCall {&LinkManagerFeatureInterface::notify}(hip);
             FeatureCall {&PlatformFeatureInterface::notifyClient}(hip);
             client.getCache().initializePolicyConfig();
         }},

        // ---- Device, Wi-Fi and features
        {"wifi_configure",
         [](M2MsgHandler& self, M2Client&, JsonMessage& m) {
             // The key is passed through unchanged; only the log text of this message is redacted.
             self.configureWifi(m.getString("ssid"), m.getString("encryption"), m.getString("key"));
         }},
        {"wifi_scan", [](M2MsgHandler& self, M2Client&, JsonMessage& m) { self.handleWifiScan(m); }},
        {"underlay_configure", [](M2MsgHandler&, M2Client&,
                                  JsonMessage& m) { FeatureCall {&PlatformFeatureInterface::configureUnderlay}(m); }},
        {"reload_config",
         [](M2MsgHandler&, M2Client&, JsonMessage& m) {
             QVR_LOG_INFO(logger(), "configuration reload request received");
             // An absent "feature" passes an empty text to reload.
             if (HipService* host = service())
                 host->reload(m.getString("feature"));
         }},
        {"ping",
         [](M2MsgHandler&, M2Client&, JsonMessage& m) { FeatureCall {&SupportFeatureInterface::pingToFile}(m); }},
        {"ifdump",
         [](M2MsgHandler&, M2Client&, JsonMessage& m) { FeatureCall {&SupportFeatureInterface::ifdumpToFile}(m); }},
        {"fwupgrade", [](M2MsgHandler&, M2Client&,
                         JsonMessage& m) { FeatureCall {&SupportFeatureInterface::firmwareUpgradeTessh}(m); }},
        {"time_drift", [](M2MsgHandler&, M2Client&, JsonMessage&) {}},
        {"sa_stats", [](M2MsgHandler&, M2Client&,
                        JsonMessage& m) { FeatureCall {&Map2ProtoBufFeatureInterface::handleSaStats}(m); }},
        {"platform_teardown",
         [](M2MsgHandler&, M2Client&, JsonMessage&) { FeatureCall {&PlatformFeatureInterface::platformTeardown}(); }},
        {"test", [](M2MsgHandler&, M2Client&, JsonMessage&) {}},
    };
    // "time_drift" and "test" are accepted no-ops, like "managed".
    return table;
}

} // namespace

M2MsgHandler& M2MsgHandler::getInstance()
{
    // Bound to the M2Client singleton and never deleted, so its destructor does not run at exit.
    static M2MsgHandler* dispatcher = new M2MsgHandler(M2Client::getInstance());
    return *dispatcher;
}

// Registers itself as the config receiver and as the direct writer's dispatcher, so either may
// post to it from the moment it is built.
M2MsgHandler::M2MsgHandler(M2Client& client) : MessageHandler<JsonMessage>("m2mh"), client(client)
{
    // The cache calls this with its lock held: the text is only queued.
    setM2ConfigReceiver([this](const std::string& text) { postText(text); });
    // The direct writer keeps this pointer until the destructor clears it.
    MapClientMsgDirectWriter::setDispatcher(this);
}

M2MsgHandler::~M2MsgHandler()
{
    // Both hooks are cleared before the worker stops, so nothing new is posted to a dispatcher on
    // its way out.
    MapClientMsgDirectWriter::setDispatcher(nullptr);
    setM2ConfigReceiver(nullptr);
    // The worker must end before this part of the object goes.
    stop();
}

// Each message runs at most one action; an unknown name is logged with its redacted text and
// otherwise ignored.
void M2MsgHandler::handle(JsonMessage* message)
{
    QVR_LOG_TRACE(logger(), "M2MsgHandler received message").addParam("text", loggedText(*message));
    const std::string& msg = message->getMsg();
    for (const Row& row : rows()) {
        if (msg == row.name) {
            row.action(*this, client, *message);
            return;
        }
    }
    QVR_LOG_ERROR(logger(), "M2MsgHandler() received unsupported message")
        .addParam("name", msg)
        .addParam("msg", loggedText(*message));
}

// When the restart hook takes "reboot <reason>", the device is not rebooted.
void M2MsgHandler::reboot(const std::string& reason)
{
    // Tests take the reboot through the restart hook.
    if (!DeviceUtils::restartHooked("reboot " + reason))
        rebootDevice(reason);
}

// Runs when the worker is idle; it ticks the service host when there is one.
void M2MsgHandler::onIdle()
{
    if (HipService* host = service())
        host->tick();
}

// Each text is parsed into a JsonMessage and queued for the worker, which runs handle on it later.
void M2MsgHandler::postText(const std::string& text)
{
    post(new JsonMessage(text));
}

void M2MsgHandler::postConfig(const JsonNode* config, const std::string& type)
{
    // The envelope is built by the config FIFO writer, so this queue gets the same text that
    // writer produces.
    postText(HipConfigFifoWriter::configEnvelope(config, type));
}

void M2MsgHandler::postSelectUnderlay(const JsonArray& selected)
{
    // The array is spliced in as its JSON text, so handle sees it under "selected" just as a
    // received message would carry it.
    postText("{\"msg\":\"select_underlay\",\"selected\":" + selected.toJson() + "}\n");
}

void M2MsgHandler::postCreateCsr(const std::string& distinguishedName)
{
    postText("{\"msg\": \"create csr\", \"dn\": " + quoted(distinguishedName) + "}\n");
}

void M2MsgHandler::postInstallCert(const std::string& certificate)
{
    postText("{\"msg\": \"install cert\", \"cert\": " + quoted(certificate) + "}\n");
}

void M2MsgHandler::postManaged()
{
    postText("{\"msg\": \"managed\"}\n");
}

void M2MsgHandler::postUnmanaged()
{
    postText("{\"msg\": \"unmanaged\"}\n");
}

void M2MsgHandler::postReloadConfig(const std::string& feature)
{
    // An empty feature leaves the field out; "reload_config" then reads it as empty.
    if (feature.empty())
        postText("{\"msg\": \"reload_config\"}\n");
    else
        postText("{\"msg\": \"reload_config\", \"feature\": " + quoted(feature) + "}\n");
}

void M2MsgHandler::postTimeDrift(int64_t seconds)
{
    // The drift goes in as a JSON integer under "secs".
    postText("{\"msg\": \"time_drift\", \"secs\": " + std::to_string(seconds) + "}\n");
}

void M2MsgHandler::devicesBasic(const JsonNode& data)
{
    // The data node is spliced in as JSON, and the text is logged before it is queued.
    const std::string text = "{\"msg\": \"devices_basic\", \"data\": " + data.toJson() + "}\n";
    QVR_LOG_DEBUG(logger(), "M2MsgHandler::devicesBasic, sending message").addParam("msg", text);
    postText(text);
}

void M2MsgHandler::postUnderlayIp(const std::string& ip)
{
    // Reaches the "underlay ip" row, which drops the message when the ip text is empty.
    postText("{\"msg\": \"underlay ip\", \"ip\": " + quoted(ip) + "}\n");
}
