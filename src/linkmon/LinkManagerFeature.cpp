/*
 * Connects the link manager to the daemon. Platform "shared" links from platform.json become links
 * of the platform group, and the three link monitor types are registered with factories that tie
 * each run to this manager. Monitor configurations are built under `mutex` but posted to the
 * dispatcher, so the Monitor feature is never called while `mutex` is held. Interface events
 * trigger a link status run. When HA is active, the HIP address of a link is chosen from the
 * addresses HA gives for its port. The feature's entry points pass `alreadyLocked` false, so the
 * base class takes `mutex` itself.
 */
#include "linkmon/LinkManagerFeature.h"

#include <memory>
#include <utility>

#include "common/BasicLog.h"
#include "common/JsonNode.h"
#include "device/DeviceUtils.h"
#include "device/PlatformConfig.h"
#include "hostnet/PortGroupNames.h"
#include "linkmon/LMPingConfiguration.h"
#include "linkmon/LinkManagerServices.h"
#include "linkmon/LinkRepairMonitorConfig.h"
#include "linkmon/LinkStatusMonitorConfig.h"
#include "linkmon/Monitor.h"

QVR_FILE_LOGGER("map2")

namespace {

// The one manager instance; the factories registered below capture it by reference, so it must
// outlive every monitor run they build.
LinkManagerFeaturePluggableImpl linkManager;

// Stored for both ping monitors of a link in a group whose "lm_m2status/disable_pings" is "true",
// unless the link is wireless; otherwise 0.
constexpr uint32_t kPingsDisabled = 0x100;

using MonitorPush = std::pair<std::string, std::shared_ptr<JsonHash>>;

// A run configuration of the type T for a link monitor of this manager.
template <typename T>
void registerLinkMonitorType(const char* type, LinkManagerBase& manager)
{
    // Each run of a monitor of this type builds a new T bound to the monitor and to `manager`. If
    // the Monitor feature is missing, both factories are deleted.
    LinkManagerServices::get().registerMonitorType(
        type, new MonitorRunConfigurationFactory([&manager](Monitor& monitor) -> RunConfiguration* {
            return new T(monitor, manager);
        }),
        new MonitorFactory(
            [](const std::string& id, const JsonHash& config) -> Monitor* { return new Monitor(id, config); }));
}

} // namespace

void LinkManagerFeaturePluggableImpl::applyConfig(const std::string& section, const JsonNode* node)
{
    LinkManagerBase::applyConfig(section, node);
}

void LinkManagerFeaturePluggableImpl::getLinkNames(std::set<std::string>& names)
{
    LinkManagerBase::getLinkNames(names);
}

void LinkManagerFeaturePluggableImpl::getLinks(std::vector<Monitorable*>& links)
{
    LinkManagerBase::getLinks(links);
}

void LinkManagerFeaturePluggableImpl::getActiveLinks(ActiveLinks& links, uint16_t family)
{
    LinkManagerBase::getActiveLinks(links, family);
}

void LinkManagerFeaturePluggableImpl::notify(const std::string& client)
{
    LinkManagerBase::notify(client, false);
}

void LinkManagerFeaturePluggableImpl::publishUnderlayIPs()
{
    LinkManagerBase::publishUnderlayIPs(false);
}

void LinkManagerFeaturePluggableImpl::initialize(KeyValueMap& config, JsonHash* reply)
{
    (void)reply;
    configure(&config);
}

void LinkManagerFeaturePluggableImpl::reload(KeyValueMap& config, JsonHash* reply)
{
    (void)reply;
    configure(&config);
}

void LinkManagerFeaturePluggableImpl::connected()
{
    publishUnderlayIPs();
    connectionStateChanged(true);
}

void LinkManagerFeaturePluggableImpl::disconnected()
{
    connectionStateChanged(false);
}

void LinkManagerFeaturePluggableImpl::systemChanged(uint32_t mask, void* detail)
{
    (void)detail;
    // Only a mask with bit 0x2 reconfigures, and it passes no main configuration, so the current
    // settings stay.
    if ((mask & 0x2) != 0)
        configure(nullptr);
}

void LinkManagerFeaturePluggableImpl::runModeChanged(uint32_t oldMode, uint32_t newMode)
{
    LinkManagerBase::runModeChanged(oldMode, newMode);
}

void LinkManagerFeaturePluggableImpl::updateMonitors()
{
    // Shared so the posted job can keep the list alive after this call returns; `push` appends to
    // it by reference.
    auto pushes = std::make_shared<std::vector<MonitorPush>>();
    auto push = [&](const std::string& id, std::unique_ptr<JsonHash> config, const char* debugText) {
        if (debug && debugText != nullptr)
            QVR_LOG_DEBUG(logger(), debugText).addParam("cfg", config->toJson());
        pushes->emplace_back(id, std::shared_ptr<JsonHash>(std::move(config)));
    };
    // Order of the pushes: link status, link repair, then the IPv4 and IPv6 ping monitors of each
    // link, group by group. The dispatcher runs them in that order.
    push("lm_linkstat", LinkStatusMonitorConfig::createConfig(nullptr, settings), "lm_linkstat: updating monitor");
    push("lm_linkrepair",
         LinkRepairMonitorConfig::createConfig(groupConfigs, globalConfig.get(), settings, hasWirelessLink()),
         "lm_linkrepair: updating monitor");
    for (LinkGroup& group : groups) {
        bool pingsDisabled = getGroupParam(group.id, "lm_m2status", "disable_pings", true) == "true";
        const JsonHash* pingGroup = getGroupMonitorConfig(group.id, "lm_ping");
        for (auto& [name, entry] : group.links) {
            Monitorable& link = *entry;
            std::unique_ptr<JsonHash> v4 = LMPingConfiguration::createConfig(link, pingGroup, settings);
            if (debug)
                QVR_LOG_DEBUG(logger(), "update lm_ping monitor").addParam("cfg", v4->toJson());
            // The IPv6 configuration is cloned before the family loop, because the loop moves `v4`
            // into the push list.
            std::unique_ptr<JsonHash> v6(static_cast<JsonHash*>(v4->clone()));
            v6->setString("addrfam", "ipv6");
            for (uint16_t family : kLinkFamilies) {
                // For example, interface "eth0" gives "lm_ping-eth0-ipv4" and "lm_ping-eth0-ipv6".
                std::string id = "lm_ping-" + link.getInterfaceName() + (family == AF_INET ? "-ipv4" : "-ipv6");
                link.monitorsOf(family).emplace(id, pingsDisabled && !link.isWireless() ? kPingsDisabled : 0);
                push(id, family == AF_INET ? std::move(v4) : std::move(v6), nullptr);
                link.updateOk(family);
            }
        }
        updateM2Status(group, 0);
    }
    // The Monitor feature takes its lock before `mutex`: push from the
    // dispatcher, once the caller has released `mutex`.
    postJob(LinkManagerServices::get().dispatcher(), [pushes](JsonMessage*) {
        for (const auto& [id, config] : *pushes)
            LinkManagerServices::get().configureMonitor(id, *config);
    });
}

void LinkManagerFeaturePluggableImpl::loadPorts()
{
    // The platform group is found or created before platform.json is checked, so it exists even
    // when there is no platform file or it fails to load.
    LinkGroup* group = nullptr;
    for (LinkGroup& existing : groups)
        if (existing.id == kPlatformLinkGroup)
            group = &existing;
    if (group == nullptr)
        group = &groups.emplace_back(kPlatformLinkGroup);
    if (!DeviceUtils::platformConfigExists())
        return;
    PlatformConfig platform;
    if (!platform.load())
        return;
    std::vector<PlatformLink> links;
    platform.getLinks(links);
    for (const PlatformLink& link : links) {
        if (link.getRole() != "shared")
            continue;
        std::vector<std::string> interfaces;
        link.getInterfaceNames(interfaces);
        if (interfaces.empty())
            continue;
        // With several interfaces, the link is named after the bridge. The port is still looked up
        // by the first interface, and a missing port entry gives port number 0.
        std::string ifname = interfaces.size() == 1 ? interfaces.front() : getBridgeName(platform, link, -1);
        const JsonHash* portEntry = platform.findPortByIfname(interfaces.front());
        PlatformPort port(portEntry);
        // Cellular is tested before wireless, and wired is the fallback.
        auto kind = port.isCellular()   ? MonitoredPlatformLink::Kind::Cellular
                    : port.isWireless() ? MonitoredPlatformLink::Kind::Wifi
                                        : MonitoredPlatformLink::Kind::Wired;
        uint32_t number = portEntry != nullptr ? uint32_t(portEntry->getInt("num")) : 0;
        if (debug)
            QVR_LOG_DEBUG(logger(), "LinkManagerBase::loadPorts() link")
                .addParam("iface", ifname)
                .addParam("port", number)
                .addParam("prio", link.getPrio());
        group->addLink(std::make_unique<MonitoredPlatformLink>(ifname, number, link.getPrio(), link.getName(), kind));
    }
}

void LinkManagerFeaturePluggableImpl::registerMonitors(const KeyValueMap* config)
{
    (void)config;
    registerLinkMonitorType<LMPingConfiguration>("lm_ping", *this);
    registerLinkMonitorType<LinkStatusMonitorConfig>("lm_linkstat", *this);
    registerLinkMonitorType<LinkRepairMonitorConfig>("lm_linkrepair", *this);
}

void LinkManagerFeaturePluggableImpl::registerNetworkEvents()
{
    // `wantsLinkStatus` releases `mutex` when it returns, so `runNow` reaches the Monitor feature
    // without it, which keeps the lock order.
    LinkManagerServices::get().addLinkListener(
        "link_manager", [this](const std::string& ifname, int32_t, uint32_t, const std::string& ns) {
            // Decided under `mutex`; the Monitor feature is called without it.
            if (wantsLinkStatus(ifname, ns))
                LinkManagerServices::get().runNow("lm_linkstat");
        });
}

bool LinkManagerFeaturePluggableImpl::wantsLinkStatus(const std::string& ifname, const std::string& ns)
{
    std::lock_guard<std::mutex> guard(mutex);
    // Only events in the default namespace count; an empty name is treated as the default.
    if (!ns.empty() && ns != "default")
        return false;
    // An empty interface name asks for a run; otherwise the interface must be one of the managed
    // links.
    return ifname.empty() || findLink(ifname) != nullptr;
}

void LinkManagerFeaturePluggableImpl::selectAddresses(std::vector<IpPrefix>& addresses, Monitorable& link,
                                                      int32_t trafficClasses)
{
    auto* platformLink = dynamic_cast<MonitoredPlatformLink*>(&link);
    // HA chooses only among two or more addresses, for a group that carries HIP, on a platform
    // link, while HA is configured and active.
    if (addresses.size() > 1 && (trafficClasses & TRAFFIC_HIP) != 0 && platformLink != nullptr &&
        FeatureCall {&HAFeatureInterface::isConfigured}() && FeatureCall {&HAFeatureInterface::isActive}()) {
        std::vector<IpPrefix> wanted;
        FeatureCall {&HAFeatureInterface::getLinkAddresses}(platformLink->getPlatformPort(), wanted);
        for (const IpPrefix& address : wanted)
            for (const IpPrefix& candidate : addresses)
                if (candidate.address() == address.address()) {
                    // `candidate` refers into `addresses`, so it is copied before `assign`
                    // replaces the vector's contents.
                    IpPrefix chosen = candidate;
                    addresses.assign(1, chosen);
                    return;
                }
    }
    // If no HA address matches, or the conditions fail, the base rule keeps the first address.
    LinkManagerBase::selectAddresses(addresses, link, trafficClasses);
}
