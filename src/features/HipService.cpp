/*
 * Builds the one service host for the process and keeps the ordered list of its features.
 * initWithModel picks a kind from the model string and publishes it through a function-local
 * static pointer. It then loads the run mode and lets the kind's createInstance register features
 * by name through a fixed name-to-getter table. Last, it starts and initializes each listed
 * feature with the main configuration. Every broadcast afterwards copies the list under
 * featureLock and calls the features outside the lock, so a feature that calls back into
 * features() or listFeature cannot block on the non-recursive mutex.
 */
#include "features/HipService.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "common/BasicLog.h"
#include "device/DeviceUtils.h"
#include "features/FeaturePluggables.h"
#include "features/FeatureTimers.h"
#include "features/ManagementClientHooks.h"

QVR_FILE_LOGGER("map2")

namespace {

// Returned by reference so that initWithModel and forgetInstance can assign the pointer; the
// static itself is initialized once, on the first call.
HipService*& singleton()
{
    static HipService* service = nullptr;
    return service;
}

// The registered object of a feature when it is of the feature's pluggable
// class; neither starts it nor looks at its enabled flag.
template <typename Pluggable>
Pluggable* getPluggable()
{
    // dynamic_cast turns a registered object of another class into null, and a null from
    // findFeature stays null, so either case reaches listFeature as "not implemented".
    return dynamic_cast<Pluggable*>(findFeature(Pluggable::featureName()));
}

// Converts to the FeatureBase base so that every table entry shares the one function-pointer type
// PluggableGetter.
template <typename Pluggable>
FeatureBase* pluggableFeature()
{
    return getPluggable<Pluggable>();
}

using PluggableGetter = FeatureBase* (*)();

// Every name a list may hold.
const std::map<std::string, PluggableGetter>& pluggableGetters()
{
    // Built once, on the first call. A name absent from this map is not an error: registerFeatures
    // passes null for it, and listFeature logs and skips it, e.g. "Foo" finds getters.end() and is
    // never listed.
    static const std::map<std::string, PluggableGetter> getters {
        {"AdvancedNetworking", &pluggableFeature<AdvancedNetworkingFeaturePluggable>},
        {"Button", &pluggableFeature<ButtonFeaturePluggable>},
        {"CustomerPki", &pluggableFeature<CustomerPkiFeaturePluggable>},
        {"DevicesBasic", &pluggableFeature<DevicesBasicFeaturePluggable>},
        {"Dhcp", &pluggableFeature<DhcpFeaturePluggable>},
        {"DiagnosticMode", &pluggableFeature<DiagnosticModeFeaturePluggable>},
        {"FactoryReset", &pluggableFeature<FactoryResetFeaturePluggable>},
        {"Firmware", &pluggableFeature<FirmwareFeaturePluggable>},
        {"HA", &pluggableFeature<HAFeaturePluggable>},
        {"HealthReporting", &pluggableFeature<HealthReportingFeaturePluggable>},
        {"HipConfig", &pluggableFeature<HipConfigFeaturePluggable>},
        {"LinkManager", &pluggableFeature<LinkManagerFeaturePluggable>},
        {"LinkManagerMonitor", &pluggableFeature<LinkManagerMonitorFeaturePluggable>},
        {"Map2ProtoBuf", &pluggableFeature<Map2ProtoBufFeaturePluggable>},
        {"Modem", &pluggableFeature<ModemFeaturePluggable>},
        {"Monitor", &pluggableFeature<MonitorFeaturePluggable>},
        {"NetInterfaceFactory", &pluggableFeature<NetInterfaceFactoryFeaturePluggable>},
        {"NetworkMonitor", &pluggableFeature<NetworkMonitorFeaturePluggable>},
        {"Openwrt", &pluggableFeature<OpenwrtFeaturePluggable>},
        {"OverlayFirewall", &pluggableFeature<OverlayFirewallFeaturePluggable>},
        {"PacketCapture", &pluggableFeature<PacketCaptureFeaturePluggable>},
        {"Platform", &pluggableFeature<PlatformFeaturePluggable>},
        {"PushToTalk", &pluggableFeature<PushToTalkFeaturePluggable>},
        {"RemoteLogging", &pluggableFeature<RemoteLoggingFeaturePluggable>},
        {"SerialOverIp", &pluggableFeature<SerialOverIpFeaturePluggable>},
        {"StatsReporting", &pluggableFeature<StatsReportingFeaturePluggable>},
        {"Support", &pluggableFeature<SupportFeaturePluggable>},
        {"System", &pluggableFeature<SystemFeaturePluggable>},
        {"SystemStatus", &pluggableFeature<SystemStatusFeaturePluggable>},
        {"UAuth", &pluggableFeature<UAuthFeaturePluggable>},
        {"Wifi", &pluggableFeature<WifiFeaturePluggable>},
    };
    return getters;
}

// nodrik.conf of the configuration directory; missing or unreadable: empty.
KeyValueMap readMainConfig()
{
    KeyValueMap config;
    readKeyValueFile(DeviceUtils::getConfigPath("nodrik.conf"), config);
    return config;
}

bool beginsWith(const std::string& text, const char* prefix)
{
    // rfind starting at position 0 can only match at index 0, so it returns 0 exactly when text
    // starts with prefix, without scanning further: ("APPdr2", "APP") gives 0, ("XAPP", "APP")
    // gives npos.
    return text.rfind(prefix, 0) == 0;
}

} // namespace

HipService* HipService::instance()
{
    return singleton();
}

void HipService::init()
{
    // Tests run the daemon as an appliance (QVR_SERVICE_KIND=firmware): any
    // model that does not begin with "APP" is of the firmware kind.
    const char* kind = std::getenv("QVR_SERVICE_KIND");
    // Any other value, or no variable at all, falls through to the product model; "firmware" does
    // not begin with "APP", so createKind makes a Tessaro.
    if (kind != nullptr && std::string(kind) == "firmware") {
        initWithModel("firmware");
        return;
    }
    initWithModel(DeviceUtils::getProductModel());
}

void HipService::initWithModel(const std::string& model)
{
    // A second call returns here without reading the model or the configuration again, even when
    // given a different model.
    if (singleton() != nullptr)
        return;
    HipService* service = createKind(model);
    // Set first: the steps below reach the host through instance().
    singleton() = service;
    // Runs before createInstance lists any feature, so a runModeChanged it fires reaches an empty
    // list.
    service->loadRunMode();
    service->createInstance();
    // Read once and shared by configure and by every feature's initialize, so all of them see the
    // same configuration.
    KeyValueMap config = readMainConfig();
    service->configure(config, nullptr);
    // Iterates a copy of the list in list order; each feature is started before it is initialized.
    for (FeatureBase* feature : service->features()) {
        ensureStarted(feature);
        feature->initialize(config, nullptr);
    }
}

HipService* HipService::createKind(const std::string& model)
{
    // Tested before "APP" because every "APPdr" model also begins with "APP": "APPdr5" gives
    // Lunaro, "APP12" Mirelo, "firmware" Tessaro.
    if (beginsWith(model, "APPdr"))
        return new Lunaro;
    if (beginsWith(model, "APP"))
        return new Mirelo;
    return new Tessaro;
}

void HipService::forgetInstance()
{
    // Deleting null does nothing, so a call before init only leaves the pointer null; the virtual
    // destructor runs the kind's own destructor.
    delete singleton();
    singleton() = nullptr;
}

HipInstallable* HipService::installable()
{
    // Null both when no instance exists and when the kind derives from HipFirmware.
    return dynamic_cast<HipInstallable*>(singleton());
}

void HipService::registerFeatures(const std::vector<std::string>& names)
{
    const auto& getters = pluggableGetters();
    for (const std::string& name : names) {
        auto getter = getters.find(name);
        // The getter runs once per name, here; each name is handled on its own, so one missing
        // name does not stop the rest.
        listFeature(name, getter == getters.end() ? nullptr : getter->second());
    }
}

void HipService::listFeature(const std::string& name, FeatureBase* feature)
{
    if (feature == nullptr) {
        QVR_LOG_INFO(logger(), "Pluggable feature is registered but not implemented").addParam("interface", name);
        return;
    }
    // Taken only after the null check. The duplicate check, enabling and appending happen under
    // one lock. Duplicates are judged by object pointer: a name listed twice keeps its first
    // position and logs a warning the second time.
    std::lock_guard<std::mutex> guard(featureLock);
    if (std::find(featureList.begin(), featureList.end(), feature) != featureList.end()) {
        QVR_LOG_WARNING(logger(), "Pluggable feature is already registered").addParam("interface", name);
        return;
    }
    feature->setEnabled(true);
    featureList.push_back(feature);
}

void HipService::createInstance()
{
    // Every kind starts with these two, since both overrides call this first, so HipConfig and
    // Support always lead the list.
    registerFeatures({"HipConfig", "Support"});
}

void HipFirmware::createInstance()
{
    HipService::createInstance();
    // Appended after HipConfig and Support; this order is the order in which tick and every
    // broadcast reach the features.
    registerFeatures({"System",
                      "SystemStatus",
                      "Modem",
                      "Button",
                      "DiagnosticMode",
                      "Platform",
                      "FactoryReset",
                      "HA",
                      "Dhcp",
                      "Firmware",
                      "Monitor",
                      "LinkManager",
                      "Openwrt",
                      "OverlayFirewall",
                      "SerialOverIp",
                      "StatsReporting",
                      "HealthReporting",
                      "Wifi",
                      "AdvancedNetworking",
                      "CustomerPki",
                      "NetworkMonitor",
                      "RemoteLogging",
                      "Map2ProtoBuf"});
}

void HipInstallable::createInstance()
{
    HipService::createInstance();
    registerFeaturesLinuxMirelo(*this);
}

void registerFeaturesLinuxMirelo(HipService& service)
{
    service.registerFeatures({"DevicesBasic", "PacketCapture", "StatsReporting", "System", "Wifi"});
}

void registerFeaturesWinMirelo(HipService& service)
{
    service.registerFeatures({"NetInterfaceFactory", "System", "SystemStatus", "LinkManagerMonitor", "LinkManager",
                              "UAuth", "Map2ProtoBuf", "HealthReporting", "DevicesBasic", "OverlayFirewall",
                              "StatsReporting"});
}

void registerFeaturesMacOSMirelo(HipService& service)
{
    service.registerFeatures({"UAuth", "DevicesBasic", "StatsReporting", "PacketCapture"});
}

void registerFeaturesAndroidMirelo(HipService& service)
{
    service.registerFeatures({"UAuth", "DevicesBasic", "StatsReporting", "PushToTalk", "Platform", "Monitor", "System",
                              "SystemStatus", "LinkManager", "HealthReporting", "Map2ProtoBuf"});
}

void registerFeaturesiOSMirelo(HipService& service)
{
    service.registerFeatures({"UAuth", "DevicesBasic", "StatsReporting", "PushToTalk", "PacketCapture", "Platform",
                              "Monitor", "System", "SystemStatus", "LinkManager", "HealthReporting", "Map2ProtoBuf"});
}

void HipService::stopFeatures()
{
    std::vector<FeatureBase*> stopping;
    {
        // Out of the list first: a tick meanwhile no longer reaches them.
        std::lock_guard<std::mutex> guard(featureLock);
        // The swap empties featureList under the lock; each feature is then stopped and released
        // in list order without it. A broadcast that copied the list earlier may still hold these
        // pointers.
        stopping.swap(featureList);
    }
    for (FeatureBase* feature : stopping) {
        feature->stop();
        feature->release();
    }
}

std::vector<FeatureBase*> HipService::features() const
{
    std::lock_guard<std::mutex> guard(featureLock);
    // A copy, so callers iterate without the lock; a listing or stop during the iteration does not
    // change the current pass.
    return featureList;
}

void HipService::tick()
{
    for (FeatureBase* feature : features())
        feature->tick();
    // The timer table and the delayed calls are process-wide, not members of this host; they run
    // on whichever thread calls tick.
    runTimers();
    runDelayedCalls();
}

void HipService::resetFeatures()
{
    for (FeatureBase* feature : features())
        feature->resetConfiguration();
}

void HipService::reload(const std::string& featureName)
{
    KeyValueMap config = readMainConfig();
    // The management client is reconfigured before any feature reloads, with the same freshly read
    // map.
    managementClientConfigure(config);
    if (featureName.empty()) {
        for (FeatureBase* feature : features())
            feature->reload(config, nullptr);
        return;
    }
    FeatureBase* feature = findFeature(featureName);
    if (feature == nullptr) {
        QVR_LOG_WARNING(logger(), "HipService::reload() - feature not found").addParam("feature", featureName);
        return;
    }
    feature->reload(config, nullptr);
}

void HipService::setInterface(const std::string& name)
{
    // Assigns over the same member, so a pointer taken earlier from getInterface stays valid and
    // now refers to the new interface.
    interface = NetInterface(name);
}

NetInterface* HipService::getInterface()
{
    return &interface;
}

void HipService::configure(KeyValueMap& config, JsonHash* reply)
{
    (void)config;
    (void)reply;
}

void HipService::bridgeUp()
{
    for (FeatureBase* feature : features())
        feature->bridgeUp();
}

void HipService::connected()
{
    for (FeatureBase* feature : features())
        feature->connected();
}

void HipService::disconnected()
{
    for (FeatureBase* feature : features())
        feature->disconnected();
}

void HipService::setFeatureFlags(const JsonArray* flags)
{
    for (FeatureBase* feature : features())
        feature->setFeatureFlags(flags);
}

void HipService::systemChanged(uint32_t mask, void* detail)
{
    for (FeatureBase* feature : features())
        feature->systemChanged(mask, detail);
}

void HipService::runModeChanged(uint32_t oldMode, uint32_t newMode)
{
    for (FeatureBase* feature : features())
        feature->runModeChanged(oldMode, newMode);
}

void HipService::activeLinksChanged()
{
    ActiveLinks links;
    // links starts default-constructed; whatever the call leaves in it is handed unchanged to
    // every feature, so all see the same snapshot.
    FeatureCall {&LinkManagerFeatureInterface::getActiveLinks}(links, uint16_t(0));
    for (FeatureBase* feature : features())
        feature->activeLinksChanged(links);
}

FeatureBase* HipService::getFeature(const std::string& name)
{
    return findFeature(name);
}
