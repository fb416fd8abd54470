/*
 * Computes, for each "device" link id, the addresses its port group carries and three route
 * tables, and assigns each pushed device to port groups, all into OverlayIPConfig's public maps.
 * createConfig fixes the order. generateCustomRoutes fills ovl_addrs and custom_routes, then
 * generatePortGroupAssignment matches device private addresses against custom_routes. For each
 * device link, generateLocalRoutes and generateRemoteRoutes then read ovl_addrs through addressOf,
 * and RouteMan::dropCoveredRoutes prunes each table. Only deviceAssignments is cleared here, and
 * emplace keeps an ovl_addrs name already present, so the first prefix recorded under a name wins.
 */
#include "hostnet/OverlayIPConfig.h"

#include <memory>

#include "channels/M2ClientHooks.h"
#include "chanmodel/M2DeviceConfig.h"
#include "common/BasicLog.h"
#include "device/PlatformConfig.h"
#include "hostnet/RouteMan.h"

QVR_FILE_LOGGER("map2")

namespace {

// The next hop of local routes (or its IPv4-mapped form for IPv6); generateCustomRoutes also gives
// each namespace a host route to both forms.
const char* const kLoopback = "127.1.1.1";
const char* const kLoopbackMapped = "::ffff:127.1.1.1";

void insertRoute(RouteTable& table, const Route& route)
{
    // Tables are keyed by the route's prefix length.
    table.emplace(route.prefixLength(), route);
}

std::string addressPart(const std::string& text)
{
    return text.substr(0, text.find('/'));
}

// A "device" link's port group, logged when configure has not made it.
bool hasPortGroup(const std::map<int32_t, PortGroupInfo>& portGroups, int32_t id)
{
    // Logs on every call for a missing id; createConfig checks each link twice, through
    // generateCustomRoutes and in its own loop.
    if (portGroups.count(id))
        return true;
    QVR_LOG_ERROR(logger(), "Missing overlay info for link").addLong("id", id);
    return false;
}

} // namespace

void OverlayIPConfig::createConfig(const PlatformConfig& platform, const M2DeviceConfig& deviceConfig,
                                   const std::map<int32_t, PortGroupInfo>& portGroups,
                                   DeviceAssignments& deviceAssignments)
{
    QVR_LOG_DEBUG(logger(), "OverlayIPConfig::createConfig");
    // An invalid device configuration returns before any map or deviceAssignments is touched, and
    // valid keeps its previous value.
    if (!deviceConfig.isValid()) {
        QVR_LOG_ERROR(logger(), "OverlayIPConfig - invalid configuration");
        return;
    }
    // Order matters: the assignment step reads custom_routes, and the per-link steps read
    // ovl_addrs and the assignments.
    generateCustomRoutes(platform, deviceConfig, portGroups);
    generatePortGroupAssignment(platform, deviceConfig, deviceAssignments);
    std::vector<PlatformLink> links;
    platform.getLinks(links);
    for (const PlatformLink& link : links) {
        if (link.getRole() != "device")
            continue;
        const int32_t id = link.getId();
        if (!hasPortGroup(portGroups, id))
            continue;
        generateLocalRoutes(deviceAssignments, id);
        RouteMan::dropCoveredRoutes(local_routes[id]);
        generateRemoteRoutes(deviceConfig, id);
        RouteMan::dropCoveredRoutes(remote_routes[id]);
    }
    valid = validate();
    dump();
}

void OverlayIPConfig::generateCustomRoutes(const PlatformConfig& platform, const M2DeviceConfig& deviceConfig,
                                           const std::map<int32_t, PortGroupInfo>& portGroups)
{
    // The local LSI becomes an /8 IPv4 prefix and a /28 IPv6 prefix; both go into every device
    // link's addresses and routes.
    lsi = IpPrefix(deviceConfig.getLocalLsi(AF_INET), 8);
    lsi6 = IpPrefix(deviceConfig.getLocalLsi(AF_INET6), 28);
    // With the server's "platform_config" capability, the link's own routes from platform.json are
    // used; without it, the device configuration's overlay address and routes are used.
    const bool platformRoutes = m2ClientHasServerCapability("platform_config");
    std::unique_ptr<JsonHash> dummy;
    for (const PlatformLink& link : LinuxNetManager::portGroupLinks(platform, dummy)) {
        const int32_t id = link.getId();
        if (link.getRole() != "device" || !hasPortGroup(portGroups, id))
            continue;
        std::map<std::string, IpPrefix>& addresses = ovl_addrs[id];
        RouteTable& routes = custom_routes[id];
        addresses.emplace("lsi", lsi);
        addresses.emplace("lsi6", lsi6);
        insertRoute(routes, Route(lsi.networkToString(), "", lsi.addrToString(), 0, ""));
        insertRoute(routes, Route(lsi6.networkToString(), "", lsi6.addrToString(), 0, ""));
        insertRoute(routes, Route(std::string(kLoopback) + "/32", "", "", 0, ""));
        insertRoute(routes, Route(std::string(kLoopbackMapped) + "/128", "", "", 0, ""));

        std::string firstV4;
        std::string firstV6;
        std::vector<PlatformIpConfig> ipConfigs;
        link.getIpConfigs(ipConfigs);
        for (const PlatformIpConfig& ipConfig : ipConfigs) {
            if (ipConfig.getProto() != "static" || ipConfig.getIpAddr().empty())
                continue;
            const IpPrefix address = IpPrefix::fromString(ipConfig.getIpAddr());
            if (!address.isSet()) {
                QVR_LOG_ERROR(logger(), "OverlayIPConfig - invalid address (ignored)")
                    .addParam("ipaddr", ipConfig.getIpAddr());
                continue;
            }
            const bool v4 = address.family() == AF_INET;
            addresses.emplace(v4 ? "ovl_ip" : "ovl_ip6", address);
            std::string& first = v4 ? firstV4 : firstV6;
            if (first.empty())
                first = address.addrToString();
            // Each static address gets a route to its network with itself as source.
            insertRoute(routes, Route(address.networkToString(), "", address.addrToString(), 0, ""));
            const std::string& gateway = ipConfig.getGateway();
            if (gateway.empty())
                continue;
            const std::string via = addressPart(gateway);
            const std::string source = addressPart(ipConfig.getIpAddr());
            if (addressFamilyOfText(via) == AF_INET)
                insertRoute(routes, Route("0.0.0.0/0", via, source, AF_INET, ""));
            else
                insertRoute(routes, Route("::/0", via, source, AF_INET6, ""));
        }

        if (platformRoutes) {
            std::vector<Route> linkRoutes;
            link.getRoutes(linkRoutes);
            for (Route& route : linkRoutes) {
                // Platform routes take the link's first static address of their family as source,
                // or "" when the link has none.
                route.setSrc(route.getFamily() == AF_INET ? firstV4 : firstV6);
                insertRoute(routes, route);
            }
        } else if (!deviceConfig.getOverlayIp().empty()) {
            const IpPrefix overlay(deviceConfig.getOverlayIp(), deviceConfig.getOverlayNetmask());
            if (!overlay.isSet()) {
                QVR_LOG_ERROR(logger(), "OverlayIPConfig - invalid address (ignored)")
                    .addParam("ipaddr", deviceConfig.getOverlayIp());
                // This continue skips only the device-configured part for this link; the LSI,
                // loopback and static entries already added stay.
                continue;
            }
            // Has no effect when a static IPv4 address already holds "ovl_ip".
            addresses.emplace("ovl_ip", overlay);
            for (const auto& [target, configured] : deviceConfig.getRoutes()) {
                Route route = configured;
                route.setSrc(deviceConfig.getOverlayIp());
                insertRoute(routes, route);
            }
        }
    }
}

void OverlayIPConfig::generatePortGroupAssignment(const PlatformConfig& platform, const M2DeviceConfig& deviceConfig,
                                                  DeviceAssignments& deviceAssignments)
{
    // Cleared first, so devices gone from the configuration drop out.
    deviceAssignments.clear();
    for (const auto& [ip, device] : deviceConfig.getDevices()) {
        const std::string& privText = device->getString("ip_priv");
        const IpPrefix ipPriv = IpPrefix::fromString(privText);
        // An address that does not parse would match nothing sound.
        if (!ip.isSet() || !ipPriv.isSet()) {
            QVR_LOG_ERROR(logger(), "OverlayIPConfig - invalid device address (ignored)")
                .addParam("ip", ip.isSet() ? ip.toString() : std::string("invalid"))
                .addParam("ip_priv", privText);
            continue;
        }
        DeviceAssignment entry {ip, ipPriv, {}};
        if (const JsonNode* group = device->get("port_group")) {
            const int64_t g = group->intValue();
            const std::string path = "links[id=" + std::to_string(g) + ",role=device]";
            // An explicit port group counts only if platform.json has a device link with that id;
            // the entry is then keyed by the public ip's length. An unknown id is logged, and the
            // device falls back to route matching below.
            if (platform.getConfig().getPath(path)) {
                entry.groups.insert(static_cast<int32_t>(g));
                deviceAssignments.emplace(ip.length(), entry);
                continue;
            }
            QVR_LOG_ERROR(logger(), "Invalid port group assignment for device (ignored)")
                .addParam("device", ipPriv.toString())
                .addLong("pgid", static_cast<long>(g));
        }
        for (const auto& [id, routes] : custom_routes) {
            for (const auto& [length, route] : routes) {
                if (route.containsAddress(ipPriv)) {
                    entry.groups.insert(id);
                    break;
                }
            }
        }
        deviceAssignments.emplace(ipPriv.length(), entry);
    }
}

std::string OverlayIPConfig::addressOf(int32_t id, const char* name) const
{
    auto group = ovl_addrs.find(id);
    if (group == ovl_addrs.end())
        return std::string();
    auto address = group->second.find(name);
    return address == group->second.end() ? std::string() : address->second.addrToString();
}

void OverlayIPConfig::generateLocalRoutes(const DeviceAssignments& deviceAssignments, int32_t id)
{
    for (const auto& [length, entry] : deviceAssignments) {
        if (entry.groups.empty() || entry.groups.count(id))
            continue;
        const bool v6 = entry.ip.family() == AF_INET6;
        const std::string source = addressOf(id, v6 ? "ovl_ip6" : "ovl_ip");
        insertRoute(local_routes[id], Route(entry.ip.toString(), v6 ? kLoopbackMapped : kLoopback, source, 0, ""));
    }
}

void OverlayIPConfig::generateRemoteRoutes(const M2DeviceConfig& deviceConfig, int32_t id)
{
    for (int family : {AF_INET, AF_INET6}) {
        // The source is the group's overlay address of this family, or "" when it has none.
        const std::string source = addressOf(id, family == AF_INET ? "ovl_ip" : "ovl_ip6");
        for (const auto& [peer, subnets] : deviceConfig.getRemoteSubnets(family)) {
            for (const std::string& subnet : subnets) {
                if (subnet == "0.0.0.0") {
                    Route route;
                    route.initWithNetmask("0.0.0.0", "0.0.0.0", peer, source, AF_INET, "");
                    remote_routes[id].emplace(0, route);
                    continue;
                }
                const IpPrefix prefix = IpPrefix::fromString(subnet);
                if (!prefix.isSet()) {
                    QVR_LOG_ERROR(logger(), "OverlayIPConfig - invalid subnet (ignored)").addParam("subnet", subnet);
                    continue;
                }
                if (prefix.addrToString() != peer)
                    insertRoute(remote_routes[id], Route(prefix.toString(), peer, source, 0, ""));
            }
        }
    }
}

void OverlayIPConfig::addExtraAddresses(const PortGroupAddresses& extraAddresses)
{
    for (const auto& [id, addresses] : extraAddresses)
        for (const auto& [name, prefix] : addresses)
            ovl_addrs[id].emplace(name, prefix);
}

void OverlayIPConfig::dump() const
{
    BasicLog::Logger* common = getLogger("common");
    // Returns unless TRACE is on for the "common" logger, although the lines go to this file's
    // logger.
    if (!common || !common->isEnabled(BasicLog::TRACE))
        return;
    for (const auto& [id, addresses] : ovl_addrs)
        for (const auto& [name, prefix] : addresses)
            QVR_LOG_TRACE(logger(), "OverlayIPConfig ovl_addrs")
                .addParam("addr", "ovl" + std::to_string(id))
                .addParam("key", name)
                .addParam("value", prefix.toString());
    const std::pair<const std::map<int32_t, RouteTable>*, const char*> tables[] = {
        {&custom_routes, "custom"}, {&local_routes, "local"}, {&remote_routes, "remote"}};
    for (const auto& [table, key] : tables) {
        const std::string message = std::string("OverlayIPConfig ") + key + "_routes";
        for (const auto& [id, routes] : *table)
            for (const auto& [length, route] : routes)
                QVR_LOG_TRACE(logger(), message.c_str())
                    .addParam(key, "ovl" + std::to_string(id))
                    .addParam("route", route.toString());
    }
}
