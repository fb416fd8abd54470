/*
 * Builds the lm_linkstat monitor's configuration, with freq_s defaulting to 60, and runs it in
 * three steps that must come in this order. The constructor copies the link names under the
 * manager's mutex. exec then reads each port's state from netlink, and the DNS servers from the
 * platform configuration, into the ports snapshot without a lock. updateMonitorResults folds that
 * snapshot into one link at a time, copying each differing value onto the link and raising a
 * change flag where one exists. The DNS pass also adds any missing host route to each server
 * through its port.
 */
#include "linkmon/LinkStatusMonitorConfig.h"

#include "common/BasicLog.h"
#include "common/JsonNode.h"
#include "device/DeviceUtils.h"
#include "device/OSUtils.h"
#include "device/PlatformConfig.h"
#include "linkmon/LinkManagerBase.h"
#include "linkmon/Monitorable.h"
#include "netlink/Netlink.h"
#include "netlink/Route.h"

QVR_FILE_LOGGER("map2")

namespace {

// Index into the Snapshot arrays: 1 for IPv6, 0 for IPv4 and for any other family.
int slot(uint16_t family)
{
    return family == AF_INET6 ? 1 : 0;
}

const char* familyText(uint16_t family)
{
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

// The link's value becomes the port's; a port without one clears it. True
// when the link's value changed.
template <typename Value>
bool takeSnapshot(Value& current, const std::map<std::string, Value>& snapshot, const std::string& name)
{
    auto found = snapshot.find(name);
    // A missing name gives a default value, such as an empty address list or an unset address, so
    // a port that has no entry clears the link's copy.
    const Value wanted = found != snapshot.end() ? found->second : Value();
    if (current == wanted)
        return false;
    current = wanted;
    return true;
}

} // namespace

std::unique_ptr<JsonHash> LinkStatusMonitorConfig::createConfig(const JsonHash* global, const KeyValueMap& settings)
{
    auto config = std::make_unique<JsonHash>();
    config->setString("ident", "lm_linkstat");
    config->setBool("internal", true);
    auto* params = new JsonHash();
    config->set("params", params);
    // A freq_s found in neither the global configuration nor the settings falls back to 60
    // seconds.
    setIntParams(*params, "lm_linkstat", {{"freq_s", 60}}, global, settings);
    markDebug(*config, settings, "LinkStatusMonitorConfig::createConfig");
    return config;
}

LinkStatusMonitorConfig::LinkStatusMonitorConfig(Monitor& monitor, LinkManagerBase& manager)
    : LMRunConfiguration(monitor.id, multiPort(manager))
{
    // Debug is on only when the monitor has a configuration whose "debug" is true.
    debug = monitor.config && monitor.config->getBool("debug");
    // exec reads the kernel without the link manager's mutex: the names are
    // taken now, under it.
    manager.getLinkNames(linkNames);
}

void LinkStatusMonitorConfig::exec()
{
    for (const std::string& name : linkNames)
        readPort(name);
    readDnsServers();
    // Set last, once every port and DNS read has finished, whatever those reads found.
    filled = true;
}

void LinkStatusMonitorConfig::readPort(const std::string& name)
{
    Netlink netlink;
    LinkInfo info {};
    // A port that cannot be read, or is down, counts as unavailable, not as absent.
    ports.portAvailable[name] = netlink.readLink(name, &info) && info.up;
    for (uint16_t family : kLinkFamilies) {
        std::vector<IpPrefix> read;
        netlink.readAddrs(name, read, family);
        std::vector<IpPrefix> kept;
        for (const IpPrefix& address : read)
            if (!address.isIpv6LinkLocal())
                kept.push_back(address);
        // Only ports with a non-link-local address get an entry; a port holding only fe80::
        // addresses has none, so its link's IPv6 list is emptied.
        if (!kept.empty())
            ports.addresses[slot(family)][name] = std::move(kept);
        IpAddr gateway;
        // Stored only when read and set, so a port without a default route clears the link's
        // gateway.
        if (netlink.readGateway(name, family, gateway) && gateway.isSet())
            ports.gateways[slot(family)][name] = gateway;
    }
}

void LinkStatusMonitorConfig::readDnsServers()
{
    // Without a readable platform configuration no DNS entries exist, and every link's DNS lists
    // are emptied on update.
    if (!DeviceUtils::platformConfigExists())
        return;
    PlatformConfig platform;
    if (!platform.load())
        return;
    for (const std::string& name : linkNames) {
        std::vector<PlatformIpConfig> ipConfigs;
        PlatformLink(platform.findLinkByPortName(name)).getIpConfigs(ipConfigs);
        for (const PlatformIpConfig& ipConfig : ipConfigs) {
            const JsonArray* dns = ipConfig.getDns();
            if (dns == nullptr)
                continue;
            for (const JsonNode* server : *dns) {
                // Skips null entries, non-string entries and strings that are not addresses.
                if (server == nullptr || server->asStringConst() == nullptr ||
                    !DeviceUtils::isIpAddress(server->toString()))
                    continue;
                const IpAddr address = IpAddr::fromString(server->toString());
                // Filed under the server address's own family, not that of the IP configuration it
                // came from.
                ports.dnsServers[slot(address.family())][name].push_back(address);
            }
        }
    }
}

bool LinkStatusMonitorConfig::updateMonitorResults(Monitorable& link, Monitor&)
{
    if (!filled)
        return false;
    const std::string& name = link.getInterfaceName();
    bool changed = false;
    auto availableAt = ports.portAvailable.find(name);
    const bool available = availableAt != ports.portAvailable.end() && availableAt->second;
    // The up bit, not "enabled and up": a disabled link would otherwise
    // differ from its available port on every run.
    const bool up = (link.getFlags() & Monitorable::UP) != 0;
    if (debug)
        QVR_LOG_DEBUG(logger(), "lm_linkstat").addBool("port_available", up).addBool("new_link", available);
    // When the port's availability differs from the link's UP bit, the link takes the port's state
    // and is marked with LINK_CHANGE.
    if (available != up) {
        if (debug)
            QVR_LOG_DEBUG(logger(), "lm_linkstat: link change detected")
                .addParam("device", name)
                .addParam("direction", available ? " (down -> up)" : " (up -> down)");
        if (available)
            link.setFlags(Monitorable::UP);
        else
            link.clearFlags(Monitorable::UP);
        link.setFlags(Monitorable::LINK_CHANGE);
        changed = true;
    }
    for (uint16_t family : kLinkFamilies)
        changed = updateAddresses(link, family) || changed;
    for (uint16_t family : kLinkFamilies)
        changed = updateGateway(link, family) || changed;
    for (uint16_t family : kLinkFamilies)
        changed = updateDnsServers(link, family) || changed;
    if (debug)
        QVR_LOG_DEBUG(logger(), "LinkStatusMonitorConfig::updateMonitorResults").addBool("updated", changed);
    return changed;
}

bool LinkStatusMonitorConfig::updateAddresses(Monitorable& link, uint16_t family)
{
    const std::string& name = link.getInterfaceName();
    if (!takeSnapshot(link.addressesOf(family), ports.addresses[slot(family)], name))
        return false;
    // Only address changes raise a family-specific flag; gateway and DNS changes only count toward
    // the return value.
    link.setFlags(family == AF_INET6 ? Monitorable::V6_ADDRESS_CHANGE : Monitorable::V4_ADDRESS_CHANGE);
    if (debug)
        QVR_LOG_DEBUG(logger(), "lm_linkstat: Address change")
            .addParam("family", familyText(family))
            .addParam("device", name);
    return true;
}

bool LinkStatusMonitorConfig::updateGateway(Monitorable& link, uint16_t family)
{
    const std::string& name = link.getInterfaceName();
    if (!takeSnapshot(link.gatewayOf(family), ports.gateways[slot(family)], name))
        return false;
    if (debug)
        QVR_LOG_DEBUG(logger(), "lm_linkstat: Gateway change")
            .addParam("family", familyText(family))
            .addParam("device", name);
    return true;
}

bool LinkStatusMonitorConfig::updateDnsServers(Monitorable& link, uint16_t family)
{
    const std::string& name = link.getInterfaceName();
    const bool changed = takeSnapshot(link.dnsServersOf(family), ports.dnsServers[slot(family)], name);
    // Whether or not the list changed: a route deleted meanwhile comes back.
    if (ports.dnsServers[slot(family)].count(name) != 0)
        addHostRoutes(name, family);
    if (changed && debug)
        QVR_LOG_DEBUG(logger(), "lm_linkstat: DNS change")
            .addParam("family", familyText(family))
            .addParam("device", name);
    return changed;
}

void LinkStatusMonitorConfig::addHostRoutes(const std::string& name, uint16_t family)
{
    RouteMap routes;
    // Existing routes of the port in this family, keyed by target text, so host routes already
    // present are not added again.
    readInterfaceRoutes(name, routes, family, "", 0);
    const auto& addresses = ports.addresses[slot(family)];
    auto own = addresses.find(name);
    // With no address on the port there is no subnet to judge servers against, so no routes are
    // added.
    if (own == addresses.end() || own->second.empty())
        return;
    const IpPrefix& first = own->second.front();
    const IpAddr network = first.network();
    const auto& gateways = ports.gateways[slot(family)];
    auto gatewayAt = gateways.find(name);
    const IpAddr gateway = gatewayAt != gateways.end() ? gatewayAt->second : IpAddr();
    // at cannot throw here: updateDnsServers calls this only when the port has DNS entries in this
    // family.
    for (const IpAddr& server : ports.dnsServers[slot(family)].at(name)) {
        const std::string target = server.toString() + (family == AF_INET ? "/32" : "/128");
        if (routes.count(target) != 0)
            continue;
        IpAddr masked = server;
        masked.applyPrefixLength(first.length());
        // Off the port's first subnet, a server is reached through the
        // gateway; on it, or without a gateway, directly.
        std::string nextHop;
        if (gateway.isSet() && server != gateway && masked != network)
            nextHop = gateway.toString();
        // With nextHop empty the route names only the device.
        addRouteOnDevice(name, Route(target, nextHop, "", family, ""));
    }
}
