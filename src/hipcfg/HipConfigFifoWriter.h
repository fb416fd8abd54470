#pragma once

// The senders' side of the messages to the plug-in: one operation per
// message, each building the exact one-line text (text values escaped by the
// JSON writer, so a value can never add members) and sending it through the
// direct path.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/JsonNode.h"
#include "hipcfg/HipConfigMsgDirectWriter.h"
#include "hipcfg/BridgePortGroup.h"

// Overlay id -> its local port group, as the host network manager reports it.
using PortGroupInfos = std::map<int32_t, BridgePortGroup>;
// Address prefix ("10.1.0.0/16") -> the overlay ids it belongs to.
using PortGroupAddressMap = std::map<std::string, std::vector<int32_t>>;

class HipConfigFifoWriter : public HipConfigMsgDirectWriter {
public:
    ~HipConfigFifoWriter() override = default;

    static HipConfigFifoWriter* getInstance();

    void getUnderlayIp();
    void resetConfig();
    void setManaged();
    void setUnmanaged();
    void setOruVersion(const std::string& version);
    void setEspEncryption(const std::string& transform, bool reboot);
    void setRelayProbeInterval(uint32_t interval, bool reboot);
    void setRelayEnabled(bool enabled);
    void setAdvancedNetworking(int32_t overlayMtu);
    void configureSaStats(int32_t interval, int32_t window);
    // type: "initial", "full" or "delta"; a null configuration is sent as null.
    void sendConfig(const JsonNode* config, const std::string& type);
    // The one-line text that carries a configuration, to the plug-in and to
    // the command dispatcher alike.
    static std::string configEnvelope(const JsonNode* config, const std::string& type);
    void setHaMode(bool active);
    void deactivateHaConfig();
    void setUserAuth(bool enabled);
    void setUserAuthToken(const JsonNode& data);
    void setHipPort(int32_t port);
    void setLsiPrefix(const std::string& prefix);
    // Without options (null) the member is left out.
    void sendHipdRequest(const std::string& request, const std::string& key, const JsonNode* options);
    void selectUnderlay(const JsonArray& selected);
    void selectUnderlayInterface(const std::string& iface, const std::string& address);
    void sendTimeDrift(int64_t seconds);
    void bridgeUp(const PortGroupInfos& portGroups);
    void portGroupMapping(const PortGroupAddressMap& addresses, const PortGroupInfos& portGroups);
};
