/*
 * Declares one abstract class per feature, each pairing a static featureName() string with the
 * pure virtual operations that callers invoke on whatever object is registered under that name.
 * Because featureName() is static, the name is read from the type alone, with no object needed.
 * The interfaces share no state and do not call one another; only the Json, monitor and address
 * types they pass tie them together. Six of them (Button, LinkManagerMonitor, Modem,
 * NetInterfaceFactory, Openwrt, PushToTalk) declare no operation, only a defaulted virtual
 * destructor, so each is a named type that can be looked up while offering nothing to call.
 */
#pragma once

// Every feature interface of the registry, with its registry name. An
// interface holds no data and only pure operations; the pluggable classes
// (FeaturePluggables.h) give them default bodies and register, the
// implementations override what they do.
//
// Callers elsewhere name some operations by their position in the
// interface, so the declaration order is part of each interface. Positions
// that no caller uses and no implementation fills hold an operation named
// unusedN (N its position), which keeps the later ones where they belong.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "features/FeatureBase.h"
#include "hipcfg/BridgePortGroup.h"
#include "netlink/IpPrefix.h"

// Only declared here. Every use in this header is a reference, a pointer or a parameter of a pure
// virtual declaration, and none of these needs the full type, so files that call these operations
// must include the real headers themselves.
class JsonArray;
class JsonHash;
class JsonMessage;
class JsonNode;
class Monitorable;
class MonitorRunConfigurationFactory;
class MonitorFactory;

// The port-group record the Platform feature fills: the same fields the
// "bridge_up" message carries.
using PortGroupInfo = BridgePortGroup;

// (interface name, interface index, event flags, namespace name)
using LinkListener = std::function<void(const std::string&, int32_t, uint32_t, const std::string&)>;

// configureStp sits at position 2 only because unused1 holds position 1. Deleting unused1 would
// shift all three configure operations down by one, and a caller naming position 2 would then
// reach configurePathMtu.
class AdvancedNetworkingFeatureInterface {
public:
    static const char* featureName() { return "AdvancedNetworking"; }
    virtual void unused1() = 0;
    virtual void configureStp(bool enabled) = 0;
    virtual void configurePathMtu(bool enabled) = 0;
    virtual void configureOverlayMtu(int32_t mtu) = 0;
};

// Declares no operation. Its virtual destructor makes it polymorphic, so an object can be deleted
// through a pointer to this type and reached with dynamic_cast.
class ButtonFeatureInterface {
public:
    static const char* featureName() { return "Button"; }
    virtual ~ButtonFeatureInterface() = default;
};

// Every operation returns void, so no outcome of a CSR, install or clear comes back to the caller
// through this interface.
class CustomerPkiFeatureInterface {
public:
    static const char* featureName() { return "CustomerPki"; }
    virtual void createCSR(const std::string& distinguishedName) = 0;
    virtual void installCert(const std::string& certificate) = 0;
    virtual void clearCustomerCertificate() = 0;
    virtual void installTrustChain(const std::string& path) = 0;
};

// verifyConfig and requestVerification take no arguments, so what they check can only be state the
// implementation already holds, such as what an earlier handleDevicesConfig gave it.
class DevicesBasicFeatureInterface {
public:
    static const char* featureName() { return "DevicesBasic"; }
    virtual void handleDevicesConfig(const JsonNode& config) = 0;
    virtual void verifyConfig() = 0;
    virtual void handleIpComms(const JsonHash& message) = 0;
    virtual void requestVerification() = 0;
};

class DhcpFeatureInterface {
public:
    static const char* featureName() { return "Dhcp"; }
    virtual ~DhcpFeatureInterface() = default;
    virtual void configure(const JsonNode& settings) = 0;
    virtual void deconfigureAll() = 0;
};

class DiagnosticModeFeatureInterface {
public:
    static const char* featureName() { return "DiagnosticMode"; }
    virtual void diagnosticMode() = 0;
    virtual void flushCaches() = 0;
};

class FactoryResetFeatureInterface {
public:
    static const char* featureName() { return "FactoryReset"; }
    // The request is taken by value, so the implementation gets its own JsonMessage object,
    // independent of the caller's, for as long as it keeps it.
    virtual void handleFactoryResetRequest(JsonMessage request) = 0;
    virtual void resetDevice() = 0;
    virtual bool flushOstrelSourcedConfig() = 0;
};

class FirmwareFeatureInterface {
public:
    static const char* featureName() { return "Firmware"; }
    virtual void firmwareUpgrade(const JsonHash& request, int32_t flags) = 0;
};

class HAFeatureInterface {
public:
    static const char* featureName() { return "HA"; }
    virtual void configureHA(const JsonNode& config) = 0;
    virtual bool isConfigured() = 0;
    // Holds position 3 so that isPrimary stays at 4 and the role queries after it keep their
    // places.
    virtual void unused3() = 0;
    // The roles are separate booleans rather than one state value, so nothing in the type stops an
    // implementation from answering true to both isPrimary and isSecondary.
    virtual bool isPrimary() = 0;
    virtual bool isSecondary() = 0;
    virtual bool isActive() = 0;
    virtual void getLinkAddresses(uint32_t platformLinkId, std::vector<IpPrefix>& addresses) = 0;
};

class HealthReportingFeatureInterface {
public:
    static const char* featureName() { return "HealthReporting"; }
    virtual void configureHealthReporting(const JsonHash& settings) = 0;
    virtual void reportHealthData(const JsonNode& record, bool force) = 0;
    virtual int64_t getReportingInterval() = 0;
};

class HipConfigFeatureInterface {
public:
    static const char* featureName() { return "HipConfig"; }
    virtual void configurePeerAutoconnectInterval(int32_t interval) = 0;
    virtual void configureRelayProbeInterval(int32_t seconds) = 0;
    virtual void configureHipPort(int32_t port) = 0;
    virtual void setLsiPrefix(const std::string& prefix) = 0;
    virtual void setEspEncryption(const std::string& transform) = 0;
    virtual void configureRelay(bool enabled) = 0;
    virtual void configureDns(const JsonHash& settings) = 0;
    virtual void setOruVersion(const std::string& version) = 0;
};

class LinkManagerFeatureInterface {
public:
    static const char* featureName() { return "LinkManager"; }
    virtual void applyConfig(const std::string& section, const JsonNode* node) = 0;
    // Fills a std::set, so the link names come back sorted and each at most once, whatever order
    // the implementation inserts them in.
    virtual void getLinkNames(std::set<std::string>& names) = 0;
    virtual void getLinks(std::vector<Monitorable*>& links) = 0;
    // family: AF_INET, AF_INET6, or 0 for both.
    virtual void getActiveLinks(ActiveLinks& links, uint16_t family) = 0;
    virtual void notify(const std::string& client) = 0;
    virtual void publishUnderlayIPs() = 0;
};

class LinkManagerMonitorFeatureInterface {
public:
    static const char* featureName() { return "LinkManagerMonitor"; }
    virtual ~LinkManagerMonitorFeatureInterface() = default;
};

class Map2ProtoBufFeatureInterface {
public:
    static const char* featureName() { return "Map2ProtoBuf"; }
    virtual void handleSaStats(const JsonMessage& message) = 0;
};

class ModemFeatureInterface {
public:
    static const char* featureName() { return "Modem"; }
    virtual ~ModemFeatureInterface() = default;
};

class MonitorFeatureInterface {
public:
    static const char* featureName() { return "Monitor"; }
    // Monitors are addressed by the same string id across configureMonitor, enableMonitor and
    // runNow, so all three must use one id to reach one monitor.
    virtual void configureMonitor(const std::string& id, const JsonHash& config) = 0;
    virtual void removeMonitors(const JsonArray& keep) = 0;
    virtual void registerMonitorType(const std::string& type, MonitorRunConfigurationFactory* runConfigurations,
                                     MonitorFactory* monitors) = 0;
    virtual void enableMonitor(const std::string& id, bool enable) = 0;
    virtual void runNow(const std::string& id) = 0;
    // Removes by id prefix rather than by a keep list, so a family of ids that share a prefix can
    // be dropped in one call.
    virtual void removeMonitorsByPrefix(const std::string& prefix) = 0;
};

class NetInterfaceFactoryFeatureInterface {
public:
    static const char* featureName() { return "NetInterfaceFactory"; }
    virtual ~NetInterfaceFactoryFeatureInterface() = default;
};

class NetworkMonitorFeatureInterface {
public:
    static const char* featureName() { return "NetworkMonitor"; }
    virtual void refreshNamespaces() = 0;
    virtual void resetNamespaces() = 0;
    // Listeners are keyed by name. removeLinkListener takes only the name, so a listener can be
    // removed only under the name it was added with.
    virtual void addLinkListener(const std::string& name, LinkListener listener) = 0;
    virtual void removeLinkListener(const std::string& name) = 0;
    virtual void requestPlatformStatus() = 0;
};

class OpenwrtFeatureInterface {
public:
    static const char* featureName() { return "Openwrt"; }
    virtual ~OpenwrtFeatureInterface() = default;
};

class OverlayFirewallFeatureInterface {
public:
    static const char* featureName() { return "OverlayFirewall"; }
    virtual void updateFirewallConfig(const JsonHash& rules) = 0;
    // unused2 and unused3 keep their parameter lists because the pluggable class overrides them
    // with the same signatures. Changing a list here without changing the override there stops
    // that override from compiling.
    virtual void unused2(int32_t value, void* first, void* second) = 0;
    virtual void unused3(int32_t value) = 0;
};

class PacketCaptureFeatureInterface {
public:
    static const char* featureName() { return "PacketCapture"; }
    // A capture is named by its key, and stopPacketCapture takes only that key to reach a capture
    // that a start created.
    virtual void startPacketCapture(const std::string& key, const JsonHash* options) = 0;
    virtual void stopPacketCapture(const std::string& key) = 0;
    virtual void captureLimitExceeded() = 0;
    virtual void releaseCapture() = 0;
};

// Positions run from 1 to 28. For example, getPortGroup is at 21 because unused20 precedes it, and
// handlePortConfigSet is at 22. Removing any unusedN above them would move both.
class PlatformFeatureInterface {
public:
    static const char* featureName() { return "Platform"; }
    virtual void handlePlatformConfigRequest(const std::string& key, const JsonHash* options) = 0;
    // The unusedN entries here hold positions 2, 4, 11 to 13, 15 to 18, 20 and 23, eleven in all,
    // so every named operation keeps its number.
    virtual void unused2() = 0;
    virtual void configurePlatform(const JsonNode& config) = 0;
    virtual void unused4() = 0;
    virtual void notifyClient(const std::string& client) = 0;
    virtual void handleOverlayTraffic(const JsonMessage& message) = 0;
    virtual void handleDeviceEvents(const JsonMessage& message) = 0;
    virtual void handleLastBoot(const JsonMessage& message) = 0;
    virtual void configureUnderlay(const JsonMessage& message) = 0;
    virtual void platformTeardown() = 0;
    virtual void unused11() = 0;
    virtual void unused12() = 0;
    virtual void unused13() = 0;
    virtual void setTransparentMode(bool enabled) = 0;
    virtual void unused15() = 0;
    virtual void unused16() = 0;
    virtual void unused17() = 0;
    virtual void unused18() = 0;
    // Returns a new vector of port-group ids, so more than one group can answer for a single
    // address.
    virtual std::vector<int32_t> getPortGroupsForAddress(IpPrefix prefix) = 0;
    virtual void unused20() = 0;
    // True when the port group is known; the record is filled then only.
    virtual bool getPortGroup(int32_t portGroupId, PortGroupInfo& info) = 0;
    virtual void handlePortConfigSet(const std::string& key, const JsonHash* options) = 0;
    virtual void unused23() = 0;
    virtual void setOverlayIp(const std::string& ip, const std::string& netmask) = 0;
    virtual void setSourceNat(bool enabled) = 0;
    virtual void setIpNat(const std::string& setting) = 0;
    virtual void factoryResetCompleted() = 0;
    virtual int32_t getDefaultPortGroupId() = 0;
};

class PushToTalkFeatureInterface {
public:
    static const char* featureName() { return "PushToTalk"; }
    virtual ~PushToTalkFeatureInterface() = default;
};

class RemoteLoggingFeatureInterface {
public:
    static const char* featureName() { return "RemoteLogging"; }
    virtual void configureRemoteLogging(const JsonHash& settings) = 0;
};

class SerialOverIpFeatureInterface {
public:
    static const char* featureName() { return "SerialOverIp"; }
    virtual void configureSerialOverIp(const JsonArray& settings) = 0;
};

// Declared for its callers; no pluggable class or implementation exists.
class SnortFeatureInterface {
public:
    static const char* featureName() { return "Snort"; }
    virtual void configureSnortMonitor(const std::string& id, const JsonHash& channel) = 0;
    virtual void removeSnortMonitors(const JsonArray& keep) = 0;
    virtual void configureSnortConfig(const JsonNode& config) = 0;
    virtual void configureSnort(const JsonHash& settings) = 0;
};

class StatsReportingFeatureInterface {
public:
    static const char* featureName() { return "StatsReporting"; }
    virtual void configurePortStats(const JsonHash& settings) = 0;
    virtual void configureSaStats(const JsonHash& settings) = 0;
    virtual void reportTrafficStats() = 0;
    virtual void getPortConfiguration(JsonHash& out) = 0;
};

class SupportFeatureInterface {
public:
    static const char* featureName() { return "Support"; }
    virtual void createDiagnosticReport(const std::string& type, const std::string& key) = 0;
    // Eight of the thirteen Support operations share the pair of a key and an options pointer, the
    // same shape as startPacketCapture and handlePlatformConfigRequest.
    virtual void pingOverlay(const std::string& key, const JsonHash* options) = 0;
    virtual void pingUnderlay(const std::string& key, const JsonHash* options) = 0;
    virtual void pingToFile(const JsonMessage& message) = 0;
    virtual void ifdumpToFile(const JsonMessage& message) = 0;
    virtual void firmwareUpgradeTessh(const JsonMessage& message) = 0;
    virtual void checkSas(const std::string& key, const JsonHash* options) = 0;
    virtual void iperfServer(const std::string& key, const JsonHash* options) = 0;
    virtual void iperfClient(const std::string& key, const JsonHash* options) = 0;
    virtual void traceRoute(const std::string& key, const JsonHash* options) = 0;
    virtual void signalStrength(const std::string& key, const JsonHash* options) = 0;
    virtual void ifconfigSet(const std::string& key, const JsonHash* options) = 0;
    virtual void deviceDiscovery() = 0;
};

class SystemFeatureInterface {
public:
    static const char* featureName() { return "System"; }
    virtual std::string getHostname() = 0;
    // Adds the device details into a description the caller has already built, rather than
    // creating a new one.
    virtual void addDeviceDetails(JsonHash& description) = 0;
    // Owned by the caller; null when there is none.
    virtual JsonNode* getCellConfig(const std::string& interfaceName, const std::string& detail) = 0;
    virtual void shutdown() = 0;
    // sentMicros: 0 after a session start, the renewal request's send time after a renewal.
    virtual void checkTimeDrift(const std::string& serverTime, int64_t sentMicros) = 0;
    // Takes a bool and returns one, so an implementation can pass the caller's flag through or
    // replace it.
    virtual bool routeConfigChanged(bool changed) = 0;
};

class SystemStatusFeatureInterface {
public:
    static const char* featureName() { return "SystemStatus"; }
    virtual void setSystemState(int32_t state, bool active) = 0;
    virtual void reportStatus(const std::string& status, bool set) = 0;
    virtual void reportError(const std::string& source, bool set) = 0;
    virtual void setUnmanaged() = 0;
    virtual void underlayChanged() = 0;
    virtual void blinkIdentify(bool on, int32_t seconds) = 0;
    // count -99: without end.
    virtual void blinkColor(const std::string& color, int16_t count) = 0;
    virtual void unused8() = 0;
};

class UAuthFeatureInterface {
public:
    static const char* featureName() { return "UAuth"; }
    // unused1 to unused3 hold positions 1 to 3, which puts handleAuthResponse at 4, setEnabled at
    // 5 and terminateSession at 6.
    virtual void unused1() = 0;
    virtual void unused2() = 0;
    virtual void unused3() = 0;
    virtual void handleAuthResponse(bool success, const std::string& usid, const std::string& message,
                                    const JsonHash* response) = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual void terminateSession() = 0;
};

class WifiFeatureInterface {
public:
    static const char* featureName() { return "Wifi"; }
    // All three values are strings, authType included, so only the implementation can check which
    // auth types are valid; the type system does not.
    virtual void configureWifi(const std::string& ssid, const std::string& authType, const std::string& key) = 0;
    virtual void clearWifi() = 0;
    virtual void listWifiConfigs(JsonArray& out) = 0;
    // Returns nothing, so any scan result reaches callers by some path other than this call.
    virtual void wifiScanAsync(const std::string& interfaceName) = 0;
};
