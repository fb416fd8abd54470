/*
 * Builds the one-line JSON messages that ConfigMsgHandler dispatches, one method per "msg" name,
 * each ending in a newline and handed to sendMessage. Text values are escaped through JsonString,
 * nodes through their own toJson. The instance is a function-local static made on first use.
 */
#include "hipcfg/HipConfigFifoWriter.h"

#include <sstream>

#include "common/BasicLog.h"

QVR_FILE_LOGGER("map2")

namespace {

// A text value in double quotes, escaped as the JSON writer escapes it.
std::string quoted(const std::string& value)
{
    return JsonString(value).toJson();
}

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

std::string jsonOf(const JsonNode* node)
{
    // A null node becomes JSON null, so "config" is still present as a member.
    return node != nullptr ? node->toJson() : std::string("null");
}

} // namespace

HipConfigFifoWriter* HipConfigFifoWriter::getInstance()
{
    static HipConfigFifoWriter writer;
    return &writer;
}

void HipConfigFifoWriter::getUnderlayIp()
{
    sendMessage("{\"msg\": \"get underlay ip\"}\n");
}

void HipConfigFifoWriter::resetConfig()
{
    QVR_LOG_DEBUG(logger(), "resetting HIP configuration");
    sendMessage("{\"msg\": \"reset config\"}\n");
}

void HipConfigFifoWriter::setManaged()
{
    sendMessage("{\"msg\": \"managed\"}\n");
}

void HipConfigFifoWriter::setUnmanaged()
{
    sendMessage("{\"msg\": \"unmanaged\"}\n");
}

void HipConfigFifoWriter::setOruVersion(const std::string& version)
{
    sendMessage("{\"msg\": \"oru_version\",\"version\":" + quoted(version) + "}\n");
}

void HipConfigFifoWriter::setEspEncryption(const std::string& transform, bool reboot)
{
    // With "reboot" false the receiver applies the transform without restarting HIP.
    sendMessage("{ \"msg\": \"esp_encryption\",\"transform\": " + quoted(transform) +
                ",\"reboot\": " + boolText(reboot) + " }\n");
}

void HipConfigFifoWriter::setRelayProbeInterval(uint32_t interval, bool reboot)
{
    // The receiver still checks the interval against the plug-in's range before using it.
    sendMessage("{ \"msg\": \"relay_probe_interval\",\"interval\": " + std::to_string(interval) +
                ",\"reboot\": " + boolText(reboot) + " }\n");
}

void HipConfigFifoWriter::setRelayEnabled(bool enabled)
{
    sendMessage(std::string("{ \"msg\": \"set_relay_enabled\", \"enabled\": ") + boolText(enabled) + " }\n");
}

void HipConfigFifoWriter::setAdvancedNetworking(int32_t overlayMtu)
{
    sendMessage("{ \"msg\": \"advanced_networking\",\"overlay_mtu\": " + std::to_string(overlayMtu) + "}\n");
}

void HipConfigFifoWriter::configureSaStats(int32_t interval, int32_t window)
{
    // Both members are always sent; a value of -1 in either asks the receiver to leave that
    // setting unchanged.
    sendMessage("{ \"msg\": \"configure_sa_stats\", \"interval\": " + std::to_string(interval) +
                ", \"window\": " + std::to_string(window) + "}\n");
}

std::string HipConfigFifoWriter::configEnvelope(const JsonNode* config, const std::string& type)
{
    // The envelope is built apart from sending, so its text is available without writing it.
    return "{ \"msg\": \"config\",\"type\": " + quoted(type) + ",\"config\":" + jsonOf(config) + "}\n";
}

void HipConfigFifoWriter::sendConfig(const JsonNode* config, const std::string& type)
{
    sendMessage(configEnvelope(config, type));
}

void HipConfigFifoWriter::setHaMode(bool active)
{
    sendMessage(std::string("{\"msg\": \"ha_mode\", \"active\": ") + boolText(active) + "}\n");
}

void HipConfigFifoWriter::deactivateHaConfig()
{
    // No "primary" member is written; the receiver passes whatever getString("primary") yields to
    // deactivateHAConfig.
    sendMessage("{ \"msg\": \"ha config\", \"op\": \"deactivate\" }\n");
}

void HipConfigFifoWriter::setUserAuth(bool enabled)
{
    sendMessage(std::string("{ \"msg\": \"user_auth\", \"enabled\": ") + boolText(enabled) + "}\n");
}

void HipConfigFifoWriter::setUserAuthToken(const JsonNode& data)
{
    sendMessage("{ \"msg\": \"user_auth_token\", \"data\": " + data.toJson() + "}\n");
}

void HipConfigFifoWriter::setHipPort(int32_t port)
{
    sendMessage("{ \"msg\": \"set_hip_port\", \"portnum\": " + std::to_string(port) + " }\n");
}

void HipConfigFifoWriter::setLsiPrefix(const std::string& prefix)
{
    sendMessage("{ \"msg\": \"lsi_prefix\", \"lsi_prefix\": " + quoted(prefix) + " }\n");
}

void HipConfigFifoWriter::sendHipdRequest(const std::string& request, const std::string& key, const JsonNode* options)
{
    std::string text = "{ \"msg\": \"hipd_request\", \"request\": " + quoted(request) + ", \"key\": " + quoted(key);
    // The "options" member is written only for a non-null node; otherwise it is absent.
    if (options != nullptr)
        text += ",\"options\":" + options->toJson();
    sendMessage(text + "}\n");
}

void HipConfigFifoWriter::selectUnderlay(const JsonArray& selected)
{
    sendMessage("{\"msg\": \"select_underlay\",\"selected\":" + selected.toJson() + "}\n");
}

void HipConfigFifoWriter::selectUnderlayInterface(const std::string& iface, const std::string& address)
{
    // A single ipv4 entry with interface and address, wrapped in a one-element array, the shape
    // the "select_underlay" handler passes on.
    auto* entry = new JsonHash;
    entry->setString("addrfam", "ipv4");
    entry->setString("iface", iface);
    entry->setString("ip", address);
    JsonArray selected;
    selected.append(entry);
    selectUnderlay(selected);
}

void HipConfigFifoWriter::sendTimeDrift(int64_t seconds)
{
    // The receiver accepts "time_drift" without any effect.
    sendMessage("{\"msg\": \"time_drift\",\"secs\":" + std::to_string(seconds) + "}\n");
}

void HipConfigFifoWriter::bridgeUp(const PortGroupInfos& portGroups)
{
    std::ostringstream text;
    text << "{\"msg\": \"bridge_up\",\"port_groups\":[";
    const char* separator = "";
    for (const auto& [id, info] : portGroups) {
        // mac_masq is written as the quoted text "1" or "0", whereas stp is a JSON boolean.
        text << separator << "{\"ovl_id\":" << info.ovl_id << ",\"index\":" << info.index
             << ",\"ovl_ns\":" << quoted(info.ovl_ns) << ",\"bridge_device\":" << quoted(info.bridge_device)
             << ",\"bridge_device_mac\":\"" << macToString(info.bridge_device_mac)
             << "\",\"tap_device\":" << quoted(info.tap_device) << ",\"mac_masq\":\"" << (info.mac_masq ? 1 : 0)
             << "\",\"stp\":" << boolText(info.stp);
        // snat is written only when true, so the reader's default of false applies otherwise.
        if (info.snat)
            text << ",\"snat\":true";
        text << ",\"device_ifs\":[";
        const char* comma = "";
        for (const std::string& name : info.device_ifs) {
            text << comma << quoted(name);
            comma = ",";
        }
        text << "]}";
        separator = ",";
    }
    text << "]}\n";
    sendMessage(text.str());
}

void HipConfigFifoWriter::portGroupMapping(const PortGroupAddressMap& addresses, const PortGroupInfos& portGroups)
{
    std::ostringstream text;
    text << "{\"msg\": \"port_group_mapping\",\"map\":[";
    const char* separator = "";
    for (const auto& [prefix, overlayIds] : addresses) {
        text << separator << "{\"ip\":" << quoted(prefix) << ",\"groups\":[";
        const char* comma = "";
        // Each overlay id is written as its port group's index, not its ovl_id.
        for (int32_t id : overlayIds) {
            auto info = portGroups.find(id);
            // An id with no port group is logged and left out, so a prefix can end with an empty
            // "groups" list.
            if (info == portGroups.end()) {
                QVR_LOG_ERROR(logger(), "Port group info not found").addLong("ovl_id", id);
                continue;
            }
            text << comma << info->second.index;
            comma = ",";
        }
        text << "]}";
        separator = ",";
    }
    text << "]}\n";
    sendMessage(text.str());
}
