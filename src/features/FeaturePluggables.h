/*
 * Each class inherits one feature interface together with PluggableFeature instantiated on the
 * class itself, and gives every pure operation of that interface a body, which makes the class
 * concrete. Ten classes also inherit TimedFeatureInterface and give doPeriodic an empty body, so
 * calling it on them does nothing. Two classes inherit SystemChangesNotifierInterface and add no
 * bodies for it. A class whose interface has no operations is just its bases joined together.
 */
#pragma once

// The pluggable class of each feature interface (Snort has none): it joins
// the interface to the registry and gives every operation a default body
// (nothing, false, 0, null or empty), so an implementation overrides only
// what it does. Its one static object registers under the interface's name
// when it is built.

#include <string>
#include <vector>

#include "common/JsonMessage.h"
#include "features/FeatureBase.h"
#include "features/FeatureInterfaces.h"

// unused1 gets a body too, because leaving any pure operation without one would keep the class
// abstract, and its static object could not be built.
class AdvancedNetworkingFeaturePluggable : public AdvancedNetworkingFeatureInterface,
                                           public PluggableFeature<AdvancedNetworkingFeaturePluggable> {
public:
    void unused1() override {}
    void configureStp(bool) override {}
    void configurePathMtu(bool) override {}
    void configureOverlayMtu(int32_t) override {}
};

// The interface has no operations, so the two bases alone make a concrete class.
class ButtonFeaturePluggable : public ButtonFeatureInterface, public PluggableFeature<ButtonFeaturePluggable> {};

class CustomerPkiFeaturePluggable : public CustomerPkiFeatureInterface,
                                    public PluggableFeature<CustomerPkiFeaturePluggable> {
public:
    void createCSR(const std::string&) override {}
    void installCert(const std::string&) override {}
    void clearCustomerCertificate() override {}
    void installTrustChain(const std::string&) override {}
};

// Also inherits TimedFeatureInterface, whose doPeriodic needs a body here as well. The empty one
// means a periodic call does nothing until an implementation replaces it.
class DevicesBasicFeaturePluggable : public DevicesBasicFeatureInterface,
                                     public TimedFeatureInterface,
                                     public PluggableFeature<DevicesBasicFeaturePluggable> {
public:
    void handleDevicesConfig(const JsonNode&) override {}
    void verifyConfig() override {}
    void handleIpComms(const JsonHash&) override {}
    void requestVerification() override {}
    void doPeriodic() override {}
};

class DhcpFeaturePluggable : public DhcpFeatureInterface, public PluggableFeature<DhcpFeaturePluggable> {
public:
    void configure(const JsonNode&) override {}
    void deconfigureAll() override {}
};

class DiagnosticModeFeaturePluggable : public DiagnosticModeFeatureInterface,
                                       public PluggableFeature<DiagnosticModeFeaturePluggable> {
public:
    void diagnosticMode() override {}
    void flushCaches() override {}
};

class FactoryResetFeaturePluggable : public FactoryResetFeatureInterface,
                                     public TimedFeatureInterface,
                                     public PluggableFeature<FactoryResetFeaturePluggable> {
public:
    // The message arrives by value and is dropped unread. This is why the header includes
    // JsonMessage.h: a function body needs the full type of a by-value parameter.
    void handleFactoryResetRequest(JsonMessage) override {}
    void resetDevice() override {}
    // Returns false, so a caller that branches on the result takes its false path when no
    // implementation replaces this.
    bool flushOstrelSourcedConfig() override { return false; }
    void doPeriodic() override {}
};

class FirmwareFeaturePluggable : public FirmwareFeatureInterface, public PluggableFeature<FirmwareFeaturePluggable> {
public:
    void firmwareUpgrade(const JsonHash&, int32_t) override {}
};

class HAFeaturePluggable : public HAFeatureInterface,
                           public TimedFeatureInterface,
                           public PluggableFeature<HAFeaturePluggable> {
public:
    void configureHA(const JsonNode&) override {}
    // All four HA queries answer false here, so with no implementation the device reads as neither
    // configured, primary, secondary nor active.
    bool isConfigured() override { return false; }
    void unused3() override {}
    bool isPrimary() override { return false; }
    bool isSecondary() override { return false; }
    bool isActive() override { return false; }
    // Leaves the caller's vector as it was, so a caller that passed an empty vector gets no
    // addresses back.
    void getLinkAddresses(uint32_t, std::vector<IpPrefix>&) override {}
    void doPeriodic() override {}
};

class HealthReportingFeaturePluggable : public HealthReportingFeatureInterface,
                                        public PluggableFeature<HealthReportingFeaturePluggable> {
public:
    void configureHealthReporting(const JsonHash&) override {}
    void reportHealthData(const JsonNode&, bool) override {}
    // Returns 0, which is the interval a caller sees whenever no implementation replaces this.
    int64_t getReportingInterval() override { return 0; }
};

class HipConfigFeaturePluggable : public HipConfigFeatureInterface, public PluggableFeature<HipConfigFeaturePluggable> {
public:
    void configurePeerAutoconnectInterval(int32_t) override {}
    void configureRelayProbeInterval(int32_t) override {}
    void configureHipPort(int32_t) override {}
    void setLsiPrefix(const std::string&) override {}
    void setEspEncryption(const std::string&) override {}
    void configureRelay(bool) override {}
    void configureDns(const JsonHash&) override {}
    void setOruVersion(const std::string&) override {}
};

class LinkManagerFeaturePluggable : public LinkManagerFeatureInterface,
                                    public PluggableFeature<LinkManagerFeaturePluggable> {
public:
    void applyConfig(const std::string&, const JsonNode*) override {}
    void getLinkNames(std::set<std::string>&) override {}
    void getLinks(std::vector<Monitorable*>&) override {}
    // Ignores the family argument, whatever its value, and leaves links as passed. getLinkNames
    // and getLinks do the same with their outputs.
    void getActiveLinks(ActiveLinks&, uint16_t) override {}
    void notify(const std::string&) override {}
    void publishUnderlayIPs() override {}
};

// Inherits SystemChangesNotifierInterface and TimedFeatureInterface besides its own interface, but
// doPeriodic is the only body it defines.
class LinkManagerMonitorFeaturePluggable : public LinkManagerMonitorFeatureInterface,
                                           public SystemChangesNotifierInterface,
                                           public TimedFeatureInterface,
                                           public PluggableFeature<LinkManagerMonitorFeaturePluggable> {
public:
    void doPeriodic() override {}
};

class Map2ProtoBufFeaturePluggable : public Map2ProtoBufFeatureInterface,
                                     public PluggableFeature<Map2ProtoBufFeaturePluggable> {
public:
    void handleSaStats(const JsonMessage&) override {}
};

class ModemFeaturePluggable : public ModemFeatureInterface, public PluggableFeature<ModemFeaturePluggable> {};

class MonitorFeaturePluggable : public MonitorFeatureInterface, public PluggableFeature<MonitorFeaturePluggable> {
public:
    void configureMonitor(const std::string&, const JsonHash&) override {}
    void removeMonitors(const JsonArray&) override {}
    // Neither factory pointer is stored, so a type registered here is never used to build run
    // configurations or monitors.
    void registerMonitorType(const std::string&, MonitorRunConfigurationFactory*, MonitorFactory*) override {}
    void enableMonitor(const std::string&, bool) override {}
    void runNow(const std::string&) override {}
    void removeMonitorsByPrefix(const std::string&) override {}
};

// Joins three bases and declares nothing of its own.
class NetInterfaceFactoryFeaturePluggable : public NetInterfaceFactoryFeatureInterface,
                                            public SystemChangesNotifierInterface,
                                            public PluggableFeature<NetInterfaceFactoryFeaturePluggable> {};

class NetworkMonitorFeaturePluggable : public NetworkMonitorFeatureInterface,
                                       public TimedFeatureInterface,
                                       public PluggableFeature<NetworkMonitorFeaturePluggable> {
public:
    void refreshNamespaces() override {}
    void resetNamespaces() override {}
    // The listener is discarded unread, so it is never invoked, and removeLinkListener has nothing
    // to remove under any name.
    void addLinkListener(const std::string&, LinkListener) override {}
    void removeLinkListener(const std::string&) override {}
    void requestPlatformStatus() override {}
    void doPeriodic() override {}
};

class OpenwrtFeaturePluggable : public OpenwrtFeatureInterface, public PluggableFeature<OpenwrtFeaturePluggable> {};

class OverlayFirewallFeaturePluggable : public OverlayFirewallFeatureInterface,
                                        public PluggableFeature<OverlayFirewallFeaturePluggable> {
public:
    void updateFirewallConfig(const JsonHash&) override {}
    void unused2(int32_t, void*, void*) override {}
    void unused3(int32_t) override {}
};

class PacketCaptureFeaturePluggable : public PacketCaptureFeatureInterface,
                                      public TimedFeatureInterface,
                                      public PluggableFeature<PacketCaptureFeaturePluggable> {
public:
    void startPacketCapture(const std::string&, const JsonHash*) override {}
    void stopPacketCapture(const std::string&) override {}
    void captureLimitExceeded() override {}
    void releaseCapture() override {}
    void doPeriodic() override {}
};

// Overrides are matched by name and signature, so the order in this class does not affect
// positions. Only the declaration order in PlatformFeatureInterface does.
class PlatformFeaturePluggable : public PlatformFeatureInterface, public PluggableFeature<PlatformFeaturePluggable> {
public:
    void handlePlatformConfigRequest(const std::string&, const JsonHash*) override {}
    // Each unusedN gets an empty body only so that the class is not abstract.
    void unused2() override {}
    void configurePlatform(const JsonNode&) override {}
    void unused4() override {}
    void notifyClient(const std::string&) override {}
    void handleOverlayTraffic(const JsonMessage&) override {}
    void handleDeviceEvents(const JsonMessage&) override {}
    void handleLastBoot(const JsonMessage&) override {}
    void configureUnderlay(const JsonMessage&) override {}
    void platformTeardown() override {}
    void unused11() override {}
    void unused12() override {}
    void unused13() override {}
    void setTransparentMode(bool) override {}
    void unused15() override {}
    void unused16() override {}
    void unused17() override {}
    void unused18() override {}
    // Returns an empty vector, so a caller looping over the port groups of any address runs zero
    // times.
    std::vector<int32_t> getPortGroupsForAddress(IpPrefix) override { return {}; }
    void unused20() override {}
    // Returns false and never writes info, which matches the interface's rule that the record is
    // filled only on true.
    bool getPortGroup(int32_t, PortGroupInfo&) override { return false; }
    void handlePortConfigSet(const std::string&, const JsonHash*) override {}
    void unused23() override {}
    void setOverlayIp(const std::string&, const std::string&) override {}
    void setSourceNat(bool) override {}
    void setIpNat(const std::string&) override {}
    void factoryResetCompleted() override {}
    // Returns 0 without checking that such a group exists. getPortGroup(0, info) here still
    // reports false for it.
    int32_t getDefaultPortGroupId() override { return 0; }
};

class PushToTalkFeaturePluggable : public PushToTalkFeatureInterface,
                                   public PluggableFeature<PushToTalkFeaturePluggable> {};

class RemoteLoggingFeaturePluggable : public RemoteLoggingFeatureInterface,
                                      public PluggableFeature<RemoteLoggingFeaturePluggable> {
public:
    void configureRemoteLogging(const JsonHash&) override {}
};

class SerialOverIpFeaturePluggable : public SerialOverIpFeatureInterface,
                                     public PluggableFeature<SerialOverIpFeaturePluggable> {
public:
    void configureSerialOverIp(const JsonArray&) override {}
};

class StatsReportingFeaturePluggable : public StatsReportingFeatureInterface,
                                       public TimedFeatureInterface,
                                       public PluggableFeature<StatsReportingFeaturePluggable> {
public:
    void configurePortStats(const JsonHash&) override {}
    void configureSaStats(const JsonHash&) override {}
    void reportTrafficStats() override {}
    // Writes nothing into out, so a caller finds in it only what it already put there.
    void getPortConfiguration(JsonHash&) override {}
    void doPeriodic() override {}
};

class SupportFeaturePluggable : public SupportFeatureInterface,
                                public TimedFeatureInterface,
                                public PluggableFeature<SupportFeaturePluggable> {
public:
    void createDiagnosticReport(const std::string&, const std::string&) override {}
    // The key-plus-options handlers below ignore both arguments, so a null options pointer is
    // never dereferenced here.
    void pingOverlay(const std::string&, const JsonHash*) override {}
    void pingUnderlay(const std::string&, const JsonHash*) override {}
    void pingToFile(const JsonMessage&) override {}
    void ifdumpToFile(const JsonMessage&) override {}
    void firmwareUpgradeTessh(const JsonMessage&) override {}
    void checkSas(const std::string&, const JsonHash*) override {}
    void iperfServer(const std::string&, const JsonHash*) override {}
    void iperfClient(const std::string&, const JsonHash*) override {}
    void traceRoute(const std::string&, const JsonHash*) override {}
    void signalStrength(const std::string&, const JsonHash*) override {}
    void ifconfigSet(const std::string&, const JsonHash*) override {}
    void deviceDiscovery() override {}
    void doPeriodic() override {}
};

class SystemFeaturePluggable : public SystemFeatureInterface, public PluggableFeature<SystemFeaturePluggable> {
public:
    std::string getHostname() override { return {}; }
    void addDeviceDetails(JsonHash&) override {}
    // Returns null, which by the interface's own rule means there is no cell config, so the caller
    // has nothing to free.
    JsonNode* getCellConfig(const std::string&, const std::string&) override { return nullptr; }
    void shutdown() override {}
    // Ignores sentMicros, whether it is 0 or a send time, so no drift is measured.
    void checkTimeDrift(const std::string&, int64_t) override {}
    // Passes its argument straight back: routeConfigChanged(true) returns true and
    // routeConfigChanged(false) returns false, so with no implementation the caller's own flag
    // decides.
    bool routeConfigChanged(bool changed) override { return changed; }
};

class SystemStatusFeaturePluggable : public SystemStatusFeatureInterface,
                                     public TimedFeatureInterface,
                                     public PluggableFeature<SystemStatusFeaturePluggable> {
public:
    void setSystemState(int32_t, bool) override {}
    void reportStatus(const std::string&, bool) override {}
    void reportError(const std::string&, bool) override {}
    void setUnmanaged() override {}
    void underlayChanged() override {}
    void blinkIdentify(bool, int32_t) override {}
    // Ignores count, so even -99 starts no endless blink.
    void blinkColor(const std::string&, int16_t) override {}
    void unused8() override {}
    void doPeriodic() override {}
};

class UAuthFeaturePluggable : public UAuthFeatureInterface,
                              public TimedFeatureInterface,
                              public PluggableFeature<UAuthFeaturePluggable> {
public:
    void unused1() override {}
    void unused2() override {}
    void unused3() override {}
    // Drops the response pointer unread, so a null response is never dereferenced here.
    void handleAuthResponse(bool, const std::string&, const std::string&, const JsonHash*) override {}
    void setEnabled(bool) override {}
    // setEnabled and terminateSession change nothing, as this class holds no session state.
    void terminateSession() override {}
    void doPeriodic() override {}
};

class WifiFeaturePluggable : public WifiFeatureInterface, public PluggableFeature<WifiFeaturePluggable> {
public:
    void configureWifi(const std::string&, const std::string&, const std::string&) override {}
    void clearWifi() override {}
    // Leaves the caller's array as passed, so an empty one comes back empty.
    void listWifiConfigs(JsonArray&) override {}
    void wifiScanAsync(const std::string&) override {}
};
