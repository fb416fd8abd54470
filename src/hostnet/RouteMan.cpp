/*
 * RouteMan turns a device configuration into the addresses and routes wanted on one interface, and
 * brings that interface in line through OverlayHost. updateConfig validates the address settings
 * and derives routes for device private addresses and for peers' devices. It stores them only when
 * something differs from the stored set. verifyConfig then reconciles the interface's addresses
 * and the peer-device routes against what the host reads back. setDeviceAddress and
 * updateOverlayAddress change part of that state and verify again. A failed route add raises one
 * bad-route alert until that route is removed or a new configuration clears failed_routes.
 */
#include "hostnet/RouteMan.h"

#include <arpa/inet.h>

#include "chanmodel/M2DeviceConfig.h"
#include "common/BasicLog.h"
#include "common/JsonNode.h"
#include "device/DeviceUtils.h"
#include "features/FeatureBase.h"
#include "features/FeatureInterfaces.h"
#include "hostnet/OverlayHost.h"
#include "netlink/IpAddr.h"
#include "netlink/SockAddr.h"

QVR_FILE_LOGGER("map2")

namespace {

// The LSI always goes on the interface with this /8 mask, matching the /8 network route that
// verifyRoutes keeps.
const char* const kLsiNetmask = "255.0.0.0";

// The routes of a peer-device or device multimap, with the family of the
// target text.
int familyOfText(const std::string& text)
{
    // Any text that is not IPv4, including text that does not parse, is treated as IPv6.
    return addressFamilyOfText(text) == AF_INET ? AF_INET : AF_INET6;
}

void logRefused(const char* field, const std::string& value)
{
    QVR_LOG_ERROR(logger(), "RouteMan: refusing configuration with an invalid address")
        .addParam("field", field)
        .addParam("value", value);
}

} // namespace

RouteMan::RouteMan(const NetInterface& interface, OverlayHost& host) : interface(interface), host(host) {}

// Text that parses but does not print back identically is refused, so only the canonical
// dotted-quad form passes.
bool RouteMan::isIpv4Text(const std::string& text)
{
    in_addr bytes;
    if (parseAddressText(AF_INET, text, &bytes) != 1)
        return false;
    char canonical[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &bytes, canonical, sizeof canonical) != nullptr && text == canonical;
}

bool RouteMan::isIpv4Netmask(const std::string& text)
{
    in_addr mask;
    // Parsed a second time because isIpv4Text does not hand back the bytes.
    if (!isIpv4Text(text) || parseAddressText(AF_INET, text, &mask) != 1)
        return false;
    uint32_t inverted = ~ntohl(mask.s_addr);
    return (inverted & (inverted + 1)) == 0;
}

bool RouteMan::isIpv4PrefixText(const std::string& text)
{
    const size_t slash = text.find('/');
    if (slash == std::string::npos)
        return isIpv4Text(text);
    const std::string length = text.substr(slash + 1);
    // Only one or two digits up to 32 are accepted, without a leading zero: "/8" and "/32" pass;
    // "/", "/08", "/33" and "/+8" fail.
    if (length.empty() || length.size() > 2 || length.find_first_not_of("0123456789") != std::string::npos)
        return false;
    if ((length.size() == 2 && length[0] == '0') || std::stoi(length) > 32)
        return false;
    return isIpv4Text(text.substr(0, slash));
}

// An empty field is allowed. The first malformed field is logged and the whole configuration is
// refused.
bool RouteMan::checkAddressSettings(const M2DeviceConfig& config)
{
    const std::string lsi = config.getLocalLsi(AF_INET);
    if (!lsi.empty() && !isIpv4Text(lsi)) {
        logRefused("lsi", lsi);
        return false;
    }
    const std::string deviceIp = config.getDeviceIp();
    if (!deviceIp.empty() && !isIpv4Text(deviceIp)) {
        logRefused("device_ip", deviceIp);
        return false;
    }
    const std::string deviceNetmask = config.getDeviceNetmask();
    if (!deviceNetmask.empty() && !isIpv4Netmask(deviceNetmask)) {
        logRefused("device_netmask", deviceNetmask);
        return false;
    }
    if (!config.getOverlayIp().empty() && !isIpv4Text(config.getOverlayIp())) {
        logRefused("overlay_ip/ip", config.getOverlayIp());
        return false;
    }
    if (!config.getOverlayNetmask().empty() && !isIpv4Netmask(config.getOverlayNetmask())) {
        logRefused("overlay_ip/netmask", config.getOverlayNetmask());
        return false;
    }
    return true;
}

int RouteMan::prefixLengthOf(const std::string& text, int family)
{
    if (family == 0)
        family = addressFamilyOfText(text);
    const size_t slash = text.find('/');
    if (slash != std::string::npos) {
        const uint16_t length = prefixLengthNumber(std::string_view(text).substr(slash + 1));
        return length == ADDR_UNKNOWN ? -1 : length;
    }
    if (family == AF_INET)
        return text == "0.0.0.0" ? 0 : 32;
    return 128;
}

int RouteMan::appendPrefixLength(std::string& text, int family)
{
    const int length = prefixLengthOf(text, family);
    // Text that already carries a suffix is left as it is; the length is returned either way.
    if (!hasPrefixSuffix(text))
        text += "/" + std::to_string(length);
    return length;
}

void RouteMan::dropCoveredRoutes(RouteMultimap& routes)
{
    // Each entry erases every later entry its matches() accepts, keeping the earlier one. erase
    // returns the next iterator, so narrow stays valid, and wide is never erased because narrow
    // starts after it.
    for (auto wide = routes.begin(); wide != routes.end(); ++wide) {
        for (auto narrow = std::next(wide); narrow != routes.end();) {
            if (wide->second.matches(narrow->second))
                narrow = routes.erase(narrow);
            else
                ++narrow;
        }
    }
}

void RouteMan::computeDeviceRoutes(RouteMultimap& out, const PrivateIps& privateIps, const RouteSet& configured,
                                   const std::string& overlayIp, const std::string& overlayNetmask)
{
    // Device addresses inside the overlay network need no route of their own.
    Route overlayNetwork;
    const bool haveNetwork = !overlayIp.empty() && !overlayNetmask.empty();
    if (haveNetwork) {
        SockAddr network(overlayIp);
        network.applyNetmask(SockAddr(overlayNetmask));
        overlayNetwork.initWithNetmask(network.toString(), overlayNetmask, "", overlayIp, familyOfText(overlayIp), "");
    }
    for (const auto& [ip, privateIp] : privateIps) {
        std::string target = privateIp;
        // Most devices have no private address at all: nothing to parse.
        if (target.empty())
            continue;
        const int family = IpPrefix::fromString(target).family();
        const int length = prefixLengthOf(target, family);
        // family is 0 when the text does not parse; a suffix beyond the family's width cannot form
        // a route either.
        if (family == 0 || length < 0 || length > (family == AF_INET ? 32 : 128)) {
            // Nothing a route could carry.
            QVR_LOG_ERROR(logger(), "RouteMan: skipping a device with an invalid private address")
                .addParam("ip", ip)
                .addParam("ip_priv", privateIp);
            continue;
        }
        appendPrefixLength(target, addressFamilyOfText(target));
        if (haveNetwork && overlayNetwork.containsAddressText(target))
            continue;
        bool covered = false;
        // Once covered is true, the short-circuit stops calling containsAddressText.
        for (const Route& route : configured)
            covered = covered || route.containsAddressText(target);
        if (covered)
            continue;
        Route route(target, "", overlayIp, familyOfText(target), "");
        out.emplace(route.prefixLength(), route);
    }
}

bool RouteMan::sameConfig(const PrivateIps& privateIps, const RouteMultimap& deviceRoutes,
                          const RouteMultimap& peerRoutes, const RouteSet& configured, const std::string& overlayIp,
                          const std::string& overlayNetmask, const std::string& deviceIp,
                          const std::string& deviceNetmask, const std::string& lsi) const
{
    // failed_routes and extra_addresses take no part, so an unchanged configuration keeps its
    // alert history.
    return privateIps == device_private_ips && deviceRoutes == device_routes && peerRoutes == peer_device_routes &&
           configured == configured_routes && overlayIp == overlay_ip && overlayNetmask == overlay_netmask &&
           deviceIp == device_ip && deviceNetmask == device_netmask && lsi == local_lsi;
}

void RouteMan::updateConfig(const M2DeviceConfig& config)
{
    // Refusal at either check leaves every stored field and the interface as they were.
    if (!config.isValid()) {
        QVR_LOG_ERROR(logger(), "RouteMan::updateConfig() - invalid configuration");
        return;
    }
    if (!checkAddressSettings(config))
        return;
    const std::string deviceIp = config.getDeviceIp();
    const std::string deviceNetmask = config.getDeviceNetmask();
    const std::string overlayIp = config.getOverlayIp();
    const std::string overlayNetmask = config.getOverlayNetmask();
    const std::string lsi = config.getLocalLsi(AF_INET);

    RouteSet configured;
    for (const auto& [target, route] : config.getRoutes()) {
        // Configured routes take the overlay address as source whenever one is set.
        Route copy = route;
        if (!overlayIp.empty())
            copy.setSrc(overlayIp);
        configured.insert(copy);
    }
    const PrivateIps privateIps = config.getPrivateAddresses();
    RouteMultimap deviceRoutes;
    computeDeviceRoutes(deviceRoutes, privateIps, configured, overlayIp, overlayNetmask);
    dropCoveredRoutes(deviceRoutes);

    // Peer routes leave from the device address when there is one, else from the LSI.
    const std::string source = deviceIp.empty() ? lsi : deviceIp;
    RouteMultimap peerRoutes;
    for (const auto& [peerLsi, addresses] : config.getDeviceRoutes(AF_INET)) {
        if (!isIpv4Text(peerLsi)) {
            QVR_LOG_ERROR(logger(), "RouteMan: skipping the devices of a peer without a usable LSI")
                .addParam("lsi", peerLsi);
            continue;
        }
        for (const std::string& address : addresses) {
            // The peer's own LSI, bare or as its /32: hip0 reaches it already.
            if (address == peerLsi || address == peerLsi + "/32")
                continue;
            if (!isIpv4PrefixText(address)) {
                QVR_LOG_ERROR(logger(), "RouteMan: skipping a device with an invalid address")
                    .addParam("lsi", peerLsi)
                    .addParam("ip", address);
                continue;
            }
            std::string target = address;
            appendPrefixLength(target, AF_INET);
            Route route(target, peerLsi, source, AF_INET, "");
            peerRoutes.emplace(route.prefixLength(), route);
        }
    }
    dropCoveredRoutes(peerRoutes);

    // An unchanged configuration returns without verifying, so the interface is not re-read on
    // every update.
    if (sameConfig(privateIps, deviceRoutes, peerRoutes, configured, overlayIp, overlayNetmask, deviceIp, deviceNetmask,
                   lsi)) {
        QVR_LOG_TRACE(logger(), "routeman: config unchanged");
        return;
    }
    QVR_LOG_TRACE(logger(), "routeman: updating config");
    device_private_ips = privateIps;
    device_routes = std::move(deviceRoutes);
    peer_device_routes = std::move(peerRoutes);
    configured_routes = std::move(configured);
    overlay_ip = overlayIp;
    overlay_netmask = overlayNetmask;
    device_ip = deviceIp;
    device_netmask = deviceNetmask;
    local_lsi = lsi;
    // Cleared before verifyConfig so that routes failing again alert again.
    failed_routes.clear();
    verifyConfig();
    FeatureCall {&SystemFeatureInterface::routeConfigChanged}(false);
}

void RouteMan::verifyConfig()
{
    // Stored state is kept while the bridge is missing and applied at the next verification.
    if (!DeviceUtils::hipBridgeAvailable()) {
        QVR_LOG_DEBUG(logger(), "RouteMan::verifyConfig() - hip bridge unavailable");
        return;
    }
    verifyOverlayIPs();
    verifyRoutes();
}

void RouteMan::verifyOverlayIPs()
{
    if (local_lsi.empty()) {
        QVR_LOG_ERROR(logger(), "verifyOverlayIPs - local_lsi is not set").addParam("lsi", local_lsi);
        return;
    }
    // Matching is on both address and netmask: an address present with another mask is deleted and
    // re-added with the wanted one. The device address is skipped when it equals the LSI, so the
    // LSI keeps its /8 mask.
    std::map<std::string, std::string> wanted {{local_lsi, kLsiNetmask}};
    // A device address saved without a netmask has no length to go on hip0 with.
    if (!device_ip.empty() && !device_netmask.empty() && device_ip != local_lsi)
        wanted.emplace(device_ip, device_netmask);

    AddressPairList current;
    if (!host.readAddresses(interface, current))
        return; // logged; the next verification reads again
    for (const auto& [address, netmask] : current) {
        auto it = wanted.find(address);
        if (it != wanted.end() && it->second == netmask) {
            wanted.erase(it);
            continue;
        }
        QVR_LOG_INFO(logger(), "routeman removing IP")
            .addParam("ip", address)
            .addParam("mask", netmask)
            .addParam("interface", interface.name);
        host.deleteAddress(interface, address, netmask);
    }
    for (const auto& [address, netmask] : wanted) {
        QVR_LOG_INFO(logger(), "routeman adding IP")
            .addParam("ip", address)
            .addParam("mask", netmask)
            .addParam("interface", interface.name);
        host.addAddress(interface, address, netmask);
    }
}

// Only peer_device_routes are wanted here. Every other route read back is removed, except the
// LSI's /32 and its /8 network.
void RouteMan::verifyRoutes()
{
    RouteMap current;
    host.readRoutes(interface, current);
    for (const auto& [length, wanted] : peer_device_routes) {
        auto it = current.find(wanted.prefixText());
        if (it == current.end()) {
            addRoute(interface, wanted);
            continue;
        }
        const Route& existing = it->second;
        // A route whose next hop or source differs is replaced; one that matches is left in place.
        if (existing.getNextHop() != wanted.getNextHop() || existing.getSrc() != wanted.getSrc())
            replaceRoute(interface, existing, wanted);
        current.erase(it);
    }
    std::string lsiRoute;
    std::string lsiNetwork;
    if (!local_lsi.empty()) {
        lsiRoute = local_lsi + "/32";
        lsiNetwork = DeviceUtils::getLSIPrefix(local_lsi) + "/8";
    }
    for (const auto& [key, route] : current) {
        if (!local_lsi.empty() && (key == lsiRoute || key == lsiNetwork))
            continue;
        removeRoute(interface, route);
    }
}

void RouteMan::noteFailedRoute(const Route& route)
{
    // One alert per target until the route is removed or a new
    // configuration is taken over.
    if (failed_routes.insert(route).second)
        sendBadRouteAlert(route);
}

void RouteMan::addRoute(const NetInterface& interface, const Route& route)
{
    // The target is compared as text, so only a route whose target is exactly local_lsi is left
    // alone.
    if (route.getTarget() == local_lsi)
        return;
    QVR_LOG_DEBUG(logger(), "RouteMan adding route")
        .addParam("interface", interface.name)
        .addParam("route", route.toString());
    if (!host.addRoute(interface, route))
        noteFailedRoute(route);
}

void RouteMan::removeRoute(const NetInterface& interface, const Route& route)
{
    if (route.getTarget() == local_lsi)
        return;
    QVR_LOG_DEBUG(logger(), "RouteMan deleting route")
        .addParam("interface", interface.name)
        .addParam("route", route.toString());
    host.deleteRoute(interface, route);
    // Erased so that a later failure of the same route alerts again.
    failed_routes.erase(route);
}

void RouteMan::replaceRoute(const NetInterface& interface, const Route& oldRoute, const Route& newRoute)
{
    if (oldRoute.getTarget() == local_lsi || newRoute.getTarget() == local_lsi)
        return;
    QVR_LOG_DEBUG(logger(), "RouteMan replacing route")
        .addParam("interface", interface.name)
        .addParam("old_route", oldRoute.toString())
        .addParam("new_route", newRoute.toString());
    // The old route is deleted before the new one is added, so when the add fails neither is left
    // and the failure is noted.
    host.deleteRoute(interface, oldRoute);
    if (!host.addRoute(interface, newRoute))
        noteFailedRoute(newRoute);
}

// Returns a newly allocated hash; both callers shown hand it straight to publishAlert.
JsonHash* RouteMan::badRouteAlert(const std::string& target, const std::string& nextHop)
{
    auto* alert = new JsonHash();
    alert->setString("alert_type", "bad_route");
    alert->setString("target", target);
    alert->setString("next_hop", nextHop);
    alert->setString("level", "info");
    return alert;
}

void RouteMan::sendBadRouteAlert(const Route& route)
{
    host.publishAlert(badRouteAlert(route.getTarget(), route.getNextHop()));
}

void RouteMan::setDeviceAddress(const std::string& ip, const std::string& netmask)
{
    if (ip == device_ip && netmask == device_netmask)
        return;
    // Their source may be the old address; they come back with the next
    // configuration.
    for (const auto& [length, route] : peer_device_routes)
        removeRoute(interface, route);
    peer_device_routes.clear();
    device_ip = ip;
    device_netmask = netmask;
    verifyConfig();
}

void RouteMan::updateOverlayAddress(const std::string& ip, const std::string& netmask)
{
    // When the address pair has changed, the configured and device routes are rebuilt with the new
    // address as source. They are stored after a first verification that runs with the overlay
    // fields cleared.
    if (ip == overlay_ip && netmask == overlay_netmask)
        return;
    RouteSet configured;
    for (Route route : configured_routes) {
        route.setSrc(ip);
        configured.insert(route);
    }
    RouteMultimap deviceRoutes;
    computeDeviceRoutes(deviceRoutes, device_private_ips, configured, ip, netmask);
    dropCoveredRoutes(deviceRoutes);

    device_routes.clear();
    configured_routes.clear();
    overlay_ip.clear();
    overlay_netmask.clear();
    verifyConfig();

    overlay_ip = ip;
    overlay_netmask = netmask;
    device_routes = std::move(deviceRoutes);
    configured_routes = std::move(configured);
    for (auto& [length, route] : peer_device_routes)
        route.setSrc(ip);
    verifyConfig();
}

// Clears stored state only and leaves the interface as it is. local_lsi and device_private_ips are
// kept, so the next updateConfig is compared against them.
void RouteMan::reset()
{
    overlay_ip.clear();
    overlay_netmask.clear();
    device_ip.clear();
    device_netmask.clear();
    device_routes.clear();
    peer_device_routes.clear();
    configured_routes.clear();
    extra_addresses.clear();
    failed_routes.clear();
}

const std::string& RouteMan::devicePrivateIpOf(const std::string& address) const
{
    // A static empty string, so the returned reference stays valid after the call.
    static const std::string none;
    auto it = device_private_ips.find(address);
    return it == device_private_ips.end() ? none : it->second;
}

bool RouteMan::isDeviceAddress(const std::string& address) const
{
    const std::string plain = address.substr(0, address.find('/'));
    const uint16_t family = addressFamilyOfText(plain);
    for (const auto& [ip, privateIp] : device_private_ips) {
        if (addressFamilyOfText(privateIp) != family)
            continue;
        const int length = prefixLengthOf(privateIp, family);
        if (length < 0)
            continue;
        SockAddr own = SockAddr::fromPrefixText(privateIp);
        SockAddr tested(plain);
        if (own.family() == 0 || tested.family() == 0)
            continue;
        own.applyPrefixLength(unsigned(length));
        tested.applyPrefixLength(unsigned(length));
        if (own == tested)
            return true;
    }
    return false;
}

void RouteMan::fillRouteSource(Route& route) const
{
    // A source already set is kept; the fallback follows the same rule as the peer routes in
    // updateConfig.
    if (route.getSrc().empty())
        route.setSrc(device_ip.empty() ? local_lsi : device_ip);
}

void RouteMan::addIPAddress(const AddressRecord& record, const std::string& label)
{
    // The same label overwrites the earlier record. verifyOverlayIPs does not read
    // extra_addresses.
    extra_addresses[label] = record;
    QVR_LOG_TRACE(logger(), "RouteMan::addIPAddress")
        .addParam("addr", record.address)
        .addParam("netmask", record.netmask)
        .addParam("label", label);
}

void RouteMan::removeIPAddress(const std::string& label)
{
    auto it = extra_addresses.find(label);
    // An unknown label is a no-op.
    if (it == extra_addresses.end())
        return;
    QVR_LOG_TRACE(logger(), "RouteMan::removeIPAddress").addParam("addr", it->second.address).addParam("label", label);
    extra_addresses.erase(it);
}
