/*
 * Dispatches each management-client message by its "msg" name through a static table of handlers,
 * each turning message members into a call on the HipConfigPlugin singleton. Setters that change
 * the HIP port, overlay MTU, transform, relay probe interval or SA stats interval restart HIP or
 * the daemon only when the plug-in reports a change. Numeric members are checked as whole integers
 * within the plug-in's range before any setter sees them. "ha config" is matched outside the
 * table. After every message, known or not, and on every idle pass, the plug-in's tick() runs.
 */
#include "hipcfg/ConfigMsgHandler.h"

#include <functional>
#include <map>
#include <string>

#include "common/BasicLog.h"
#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigMsgDirectWriter.h"
#include "hipcfg/HipConfigPlugin.h"
#include "hipcfg/MapClientMsgDirectWriter.h"

QVR_FILE_LOGGER("plugin")

namespace {

using Row = std::function<void(HipConfigPlugin& plugin, const JsonMessage& message)>;

void applyConfig(HipConfigPlugin& plugin, const JsonMessage& message)
{
    const std::string& type = message.getString("type");
    const JsonNode* config = message.get("config");
    // "initial" and "full" first replace the whole configuration and then still run the delta pass
    // with full true; any other type, including none, runs only the delta pass with full false.
    bool full = type == "initial" || type == "full";
    if (full)
        plugin.handleConfig(config);
    plugin.handleDeltaConfig(config, full);
}

void publishUnderlayIps(HipConfigPlugin& plugin, const JsonMessage&)
{
    std::string addresses = plugin.getOwnUnderlayIps();
    // An empty text means no local underlay address is known; nothing is published and only a
    // warning is logged.
    if (addresses.empty()) {
        QVR_LOG_WARNING(logger(),
                        "ConfigMsgHandler::handle(msg='get underlay ip') - local underlay IP address not available");
        return;
    }
    MapClientFifoWriter::getInstance()->publishUnderlayIpAddress(addresses);
}

void selectUnderlay(HipConfigPlugin& plugin, const JsonMessage& message)
{
    const JsonArray* selected = message.getArray("selected");
    // A missing or empty "selected" array leaves the current underlay choice untouched.
    if (selected != nullptr && !selected->isEmpty())
        plugin.selectUnderlay(selected);
}

void showNodrikConfig(HipConfigPlugin& plugin, const JsonMessage&)
{
    // hipCfgLock stays held until hold leaves scope, for the whole time the plug-in prints its
    // configuration.
    RwLockGuard hold(&hipCfgLock, false);
    plugin.showNodrikConfig();
}

void showHipConfig(HipConfigPlugin& plugin, const JsonMessage&)
{
    // Same locking as the other dump, so the printed configuration is not changed halfway through.
    RwLockGuard hold(&hipCfgLock, false);
    plugin.showHipConfig();
}

void updateUserToken(HipConfigPlugin& plugin, const JsonMessage& message)
{
    QVR_LOG_TRACE(logger(), "Updating user token..");
    const JsonHash* data = message.getHash("data");
    // A message without a "data" hash is logged and dropped without touching the current token.
    if (data == nullptr) {
        QVR_LOG_ERROR(logger(), "No token data found in user_auth_token");
        return;
    }
    plugin.updateCurrentUAuthToken(*data, true);
}

void setRelayEnabled(HipConfigPlugin& plugin, const JsonMessage& message)
{
    bool enabled = message.getBool("enabled");
    // Logged only when the setter returns true, so repeating the current value stays quiet.
    if (plugin.setRelayEnabled(enabled))
        QVR_LOG_DEBUG(logger(), "relay enabled changed to").addBool("relay_enabled", enabled);
}

// The member as a whole JSON integer within [low, high]. Anything else (a
// fraction, an exponent, a text, a value beyond the range, no member) is
// refused with the setter's text and sets nothing: read as an int it would
// keep its low 32 bits or its leading digits and could still pass the range.
bool integerMember(const JsonMessage& message, const char* key, int64_t low, int64_t high, const char* refusal,
                   int64_t& out)
{
    if (message.getIntegerIn(key, low, high, out))
        return true;
    QVR_LOG_ERROR(logger(), refusal).addParam(key, message.getAsString(key));
    return false;
}

// A member left out, or -1, asks for no change of that value.
bool isGiven(const JsonMessage& message, const char* key)
{
    int64_t value = 0;
    // True only when the member exists and is not exactly the integer -1. For example "window": -1
    // gives false and sets nothing, while "window": 5 or "window": "x" give true, so a bad value
    // still reaches integerMember and is refused with its text.
    return message.get(key) != nullptr && !message.getIntegerIn(key, -1, -1, value);
}

void setHipPort(HipConfigPlugin& plugin, const JsonMessage& message)
{
    int64_t port = 0;
    // A fraction, text or out-of-range port is logged and changes nothing; a valid one reaches the
    // setter as decimal text, e.g. 10500 as "10500".
    if (!integerMember(message, "portnum", HipConfigPlugin::kMinHipPort, HipConfigPlugin::kMaxHipPort,
                       "setHIPPortConfig() invalid port", port))
        return;
    // HIP is restarted only when the setter returns true.
    if (plugin.setHIPPortConfig(std::to_string(port))) {
        QVR_LOG_INFO(logger(), "Hip port options are changed, HIP will be restarted").addLong("udp_port", port);
        DeviceUtils::restartHip();
    }
}

void setLsiPrefix(HipConfigPlugin& plugin, const JsonMessage& message)
{
    // The setter restarts HIP itself.
    if (plugin.setLSIPrefix(message.getString("lsi_prefix")))
        QVR_LOG_INFO(logger(), "LSI prefix changed, HIP will be restarted");
}

void configureSaStats(HipConfigPlugin& plugin, const JsonMessage& message)
{
    int64_t window = 0;
    // Window and interval are handled independently: a valid window is applied even when the
    // interval is absent or refused. The window setter's result is not checked and never restarts
    // anything.
    if (isGiven(message, "window") &&
        integerMember(message, "window", HipConfigPlugin::kMinSaStatsWindow, HipConfigPlugin::kMaxSaStatsWindow,
                      "Invalid sa_stats window", window))
        plugin.configureSAStatsWindow(int(window));
    int64_t interval = 0;
    // The short-circuit order means the setter runs only for a given, in-range interval, and only
    // a true result from it restarts the daemon rather than HIP alone.
    if (isGiven(message, "interval") &&
        integerMember(message, "interval", HipConfigPlugin::kMinSaStatsInterval, HipConfigPlugin::kMaxSaStatsInterval,
                      "Invalid sa_stats interval", interval) &&
        plugin.configureSAStatsInterval(int(interval))) {
        QVR_LOG_INFO(logger(), "HIP SA stats enabled, HIP will be restarted");
        DeviceUtils::restartDaemon();
    }
}

void setTransform(HipConfigPlugin& plugin, const JsonMessage& message)
{
    // The transform is applied even when "reboot" is false; HIP restarts only when the setter
    // returns true and "reboot" is true.
    if (plugin.setTransform(message.getString("transform")) && message.getBool("reboot")) {
        QVR_LOG_INFO(logger(), "Hip transform is changed. HIP will be restarted");
        DeviceUtils::restartHip();
    }
}

void setRelayProbeInterval(HipConfigPlugin& plugin, const JsonMessage& message)
{
    int64_t interval = 0;
    if (!integerMember(message, "interval", HipConfigPlugin::kMinRelayProbeInterval,
                       HipConfigPlugin::kMaxRelayProbeInterval,
                       "HipConfigPlugin::setRelayProbeInterval() incorrect interval passed", interval))
        return;
    // The range check above runs first, so the cast to uint32_t cannot wrap a negative value.
    if (plugin.setRelayProbeInterval(uint32_t(interval)) && message.getBool("reboot")) {
        QVR_LOG_INFO(logger(), "Hip relay probe interval changed. HIP will be restarted");
        DeviceUtils::restartHip();
    }
}

void setOverlayMtu(HipConfigPlugin& plugin, const JsonMessage& message)
{
    int64_t mtu = 0;
    // The MTU arrives under the key "overlay_mtu" of the "advanced_networking" message and reaches
    // the setter as decimal text.
    if (!integerMember(message, "overlay_mtu", HipConfigPlugin::kMinOverlayMtu, HipConfigPlugin::kMaxOverlayMtu,
                       "setOverlayMTU() invalid overlay MTU", mtu))
        return;
    if (plugin.setOverlayMTU(std::to_string(mtu))) {
        QVR_LOG_INFO(logger(), "Overlay MTU is changed. HIP will be restarted");
        DeviceUtils::restartHip();
    }
}

// "ha config" is handled only with "op" "deactivate"; any other op falls
// through to the unsupported-message record.
const std::map<std::string, Row>& rows()
{
    // Built once, on the first call, and shared by every later message. Keys must match the
    // sender's "msg" text exactly, spaces and underscores alike. "time_drift" has an empty entry
    // so it is accepted silently instead of being logged as unsupported, and "hello" only leaves a
    // trace record.
    static const std::map<std::string, Row> table = {
        {"config", applyConfig},
        {"get underlay ip", publishUnderlayIps},
        {"select_underlay", selectUnderlay},
        {"reset config", [](HipConfigPlugin& plugin, const JsonMessage&) { plugin.resetConfig(); }},
        {"show nkconfig", showNodrikConfig},
        {"show hipconfig", showHipConfig},
        {"ha_mode", [](HipConfigPlugin& plugin, const JsonMessage& m) { plugin.setHAMode(m.getBool("active")); }},
        {"hello",
         [](HipConfigPlugin&, const JsonMessage& m) {
             QVR_LOG_TRACE(logger(), "ConfigMsgHandler: received message").addParam("name", m.getMsg());
         }},
        {"user_auth_token", updateUserToken},
        {"set_relay_enabled", setRelayEnabled},
        {"set_hip_port", setHipPort},
        {"lsi_prefix", setLsiPrefix},
        {"configure_sa_stats", configureSaStats},
        {"bridge_up",
         [](HipConfigPlugin& plugin, const JsonMessage& m) { plugin.bridgeUp(m.getArray("port_groups")); }},
        {"port_group_mapping",
         [](HipConfigPlugin& plugin, const JsonMessage& m) { plugin.setPortGroupMapping(m.getArray("map")); }},
        {"managed", [](HipConfigPlugin& plugin, const JsonMessage&) { plugin.managed(); }},
        {"unmanaged", [](HipConfigPlugin& plugin, const JsonMessage&) { plugin.unmanaged(); }},
        {"oru_version",
         [](HipConfigPlugin& plugin, const JsonMessage& m) { plugin.setOruVersion(m.getString("version")); }},
        {"esp_encryption", setTransform},
        {"relay_probe_interval", setRelayProbeInterval},
        {"advanced_networking", setOverlayMtu},
        {"clear_cache", [](HipConfigPlugin& plugin, const JsonMessage&) { plugin.clearPolicyCache(); }},
        {"dump_cache", [](HipConfigPlugin& plugin, const JsonMessage&) { plugin.dumpPolicyCache(); }},
        {"hipd_request",
         [](HipConfigPlugin& plugin, const JsonMessage& m) {
             // "options" is passed on as whatever getHash returns, so a request without that
             // member still reaches the plug-in.
             plugin.setHipdRequest(m.getString("request"), m.getString("key"), m.getHash("options"));
         }},
        {"time_drift", [](HipConfigPlugin&, const JsonMessage&) {}},
        {"rekey_tunnels", [](HipConfigPlugin& plugin, const JsonMessage&) { plugin.rekeyTunnels(); }},
    };
    return table;
}

} // namespace

ConfigMsgHandler::ConfigMsgHandler() : MessageHandler<JsonMessage>("plugin-mh")
{
    // Registering here makes the handler reachable by the direct writer from the first
    // getInstance() call on.
    HipConfigMsgDirectWriter::setHandler(this);
}

ConfigMsgHandler* ConfigMsgHandler::getInstance()
{
    // Allocated once and never deleted, so no destructor runs for it at process exit.
    static ConfigMsgHandler* handler = new ConfigMsgHandler;
    return handler;
}

void ConfigMsgHandler::handle(JsonMessage* message)
{
    QVR_LOG_DEBUG(logger(), "ConfigMsgHandler").addParam("msg", message->rawText());
    HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
    const std::string& name = message->getMsg();
    // The table is tried first; a name found there never reaches the "ha config" test.
    auto row = rows().find(name);
    if (row != rows().end()) {
        row->second(plugin, *message);
    } else if (name == "ha config" && message->getString("op") == "deactivate") {
        plugin.deactivateHAConfig(message->getString("primary"));
    } else {
        QVR_LOG_ERROR(logger(), "ConfigMsgHandler() received unsupported message").addParam("msg", message->rawText());
    }
    // Runs even after an unsupported message, so the plug-in's periodic work advances with every
    // arrival.
    plugin.tick();
}

void ConfigMsgHandler::onIdle()
{
    // Keeps the plug-in's tick going when no message arrives.
    HipConfigPlugin::getInstance().tick();
}
