// Brings the port groups' bridges in line with the device configuration:
// addresses, routes, the overlay next hop, the bridge and NAT rules, and the
// device-to-port-group mapping for the plug-in.

#include "chanmodel/M2DeviceConfig.h"
#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/HbClient.h"
#include "common/JsonNode.h"
#include "hipcfg/HipConfigFifoWriter.h"
#include "hostnet/LinuxNetManager.h"
#include "hostnet/OverlayIPConfig.h"
#include "hostnet/RouteMan.h"
#include "netlink/LinuxNamespaces.h"

// sync() builds an OverlayIPConfig from the platform and device settings plus the addresses added
// at run time. Only when that config comes out valid does it enter each port group's namespace in
// turn, reconcile the bridge's addresses and routes against what netlink reads back, and then send
// the device-to-group map. addOverlayAddress and removeOverlayAddress record run-time addresses in
// extraAddresses, which later sync() calls fold back in, and they change the bridge directly when
// the group can be entered. Public entry points take the manager's mutex first; sendMapping relies
// on its caller holding it.
QVR_FILE_LOGGER("map2")

namespace {

// Beats only when a heartbeat client exists; the netlink loops below call it between kernel
// requests.
void heartbeat()
{
    if (HbClient::hbc != nullptr)
        HbClient::hbc->beat();
}

// The address and route sync never removes these, so kernel-assigned link-local addresses survive;
// e.g. fe80::1/64 lies in fe80::/10 and is kept.
bool isIpv6LinkLocal(const IpPrefix& prefix)
{
    static const IpPrefix linkLocal = IpPrefix::fromString("fe80::/10");
    return prefix.family() == AF_INET6 && linkLocal.contains(prefix.address());
}

// The bridge of a configured port group whose namespace the thread entered;
// null when there is none.
const PortGroupInfo* enterGroup(const std::map<int32_t, PortGroupInfo>& portGroups, bool configured, int32_t id)
{
    auto group = portGroups.find(id);
    // Short-circuits, so the namespace is switched only for a configured manager and a known group
    // id.
    if (!configured || group == portGroups.end() || !setNamespace(group->second.ovl_ns))
        return nullptr;
    return &group->second;
}

} // namespace

// Holds the mutex throughout, so addOverlayAddress cannot change extraAddresses between building
// the config and applying it.
void LinuxNetManager::sync(const PlatformConfig& platform, const M2DeviceConfig& deviceConfig)
{
    ScopedLock guard(&mutex);
    OverlayIPConfig overlay;
    overlay.createConfig(platform, deviceConfig, portGroups, deviceAssignments);
    // Run-time addresses are merged before validity is judged, so every full sync puts them back
    // on their bridges.
    overlay.addExtraAddresses(extraAddresses);
    if (overlay.valid) {
        const MacAddr nextHopMac = lsiToMac(localLsi);
        // devices is null when the channel is absent or is not a hash; configureNat then receives
        // null.
        const JsonNode* devicesNode = deviceConfig.getConfig().get(M2Utils::deviceChannel("devices"));
        const JsonHash* devices = devicesNode ? devicesNode->asHash() : nullptr;
        // A group with no entry in a table gets this empty table, so syncRoutes deletes every
        // non-link-local route on its bridge.
        static const RouteTable none;
        auto tableOf = [](const std::map<int32_t, RouteTable>& tables, int32_t id) -> const RouteTable& {
            auto found = tables.find(id);
            return found == tables.end() ? none : found->second;
        };
        {
            ReturnToNamespace back;
            for (const auto& [id, group] : portGroups) {
                if (!setNamespace(group.ovl_ns))
                    continue;
                // A netlink socket works in the namespace it was created in, so each group needs a
                // fresh one opened after the switch.
                std::unique_ptr<Netlink> netlink = environment.openNetlink();
                auto addresses = overlay.ovl_addrs.find(id);
                // A group without an address entry gets an empty wanted map, so every
                // non-link-local address is removed from its bridge.
                syncIPAddrs(*netlink, group.bridge_device,
                            addresses == overlay.ovl_addrs.end() ? std::map<std::string, IpPrefix>()
                                                                 : addresses->second);
                syncRoutes(*netlink, group.bridge_device, tableOf(overlay.local_routes, id),
                           tableOf(overlay.remote_routes, id), tableOf(overlay.custom_routes, id));
                setNeighborCache(kLoopbackNeighbor, group.bridge_device, nextHopMac, netlink.get());
                configureBridgeRules(deviceConfig, overlay, group);
                configureNat(group, devices);
            }
        }
        sendMapping();
    }
    // Runs even when the overlay config is invalid and nothing above was applied.
    externalize(platform);
}

void LinuxNetManager::syncIPAddrs(Netlink& netlink, const std::string& ifname, std::map<std::string, IpPrefix> wanted)
{
    std::vector<IpPrefix> current;
    netlink.readAddrs(ifname, current, 0);
    heartbeat();
    for (const IpPrefix& address : current) {
        if (isIpv6LinkLocal(address))
            continue;
        auto match = std::find_if(wanted.begin(), wanted.end(),
                                  [&address](const auto& entry) { return entry.second == address; });
        if (match != wanted.end()) {
            wanted.erase(match);
            continue;
        }
        QVR_LOG_DEBUG(logger(), "removing addr from bridge")
            .addParam("addr", address.toString())
            .addParam("interface", ifname);
        netlink.delAddrPrefix(ifname, address);
        heartbeat();
    }
    // The overlay addresses go last, after every other address.
    for (const auto& [name, prefix] : wanted) {
        // The LSI entries are held back for the loop below.
        if (name == "lsi" || name == "lsi6")
            continue;
        QVR_LOG_DEBUG(logger(), "adding address to bridge")
            .addParam("addr", prefix.toString())
            .addParam("interface", ifname);
        netlink.addAddrPrefix(ifname, prefix);
    }
    // lsi is added before lsi6 when both are wanted.
    for (const auto& [name, message] : {std::pair {"lsi", "adding LSI to bridge"}, {"lsi6", "adding LSI6 to bridge"}}) {
        auto entry = wanted.find(name);
        if (entry == wanted.end())
            continue;
        QVR_LOG_DEBUG(logger(), message).addParam("ip", entry->second.toString()).addParam("interface", ifname);
        netlink.addAddrPrefix(ifname, entry->second);
    }
}

// existing is keyed by prefix text, and syncRoute erases each entry it accounts for. Whatever is
// left after the three tables is deleted, except IPv6 link-local routes.
void LinuxNetManager::syncRoutes(Netlink& netlink, const std::string& ifname, const RouteTable& local,
                                 const RouteTable& remote, const RouteTable& custom)
{
    std::map<std::string, Route> existing;
    netlink.readRoutes(existing, 0, ifname, "", 0);
    heartbeat();
    // On-link custom routes come first, so a next hop they make reachable is in place before the
    // gateway routes that use it.
    for (bool withNextHop : {false, true})
        for (const auto& [length, route] : custom)
            if (route.getNextHop().empty() != withNextHop)
                syncRoute(netlink, ifname, route, existing);
    // When a prefix occurs in more than one table, only its first occurrence can match the kernel
    // entry. Later copies go through the plain add.
    for (const RouteTable* table : {&local, &remote})
        for (const auto& [length, route] : *table)
            syncRoute(netlink, ifname, route, existing);
    for (const auto& [key, route] : existing) {
        if (route.isIpv6LinkLocal())
            continue;
        QVR_LOG_DEBUG(logger(), "LinuxNetManager deleting route").addParam("route", route.toString());
        netlink.delRoute(route, ifname);
        heartbeat();
    }
}

// For a prefix already present with the same next hop and source, the result is true with no
// kernel call. When they differ, a replace is tried, and its failure still counts as success if
// only the source differs. For a new prefix, the result is that of the plain add. Failure raises
// an alert only while a session exists.
bool LinuxNetManager::syncRoute(Netlink& netlink, const std::string& ifname, const Route& route,
                                std::map<std::string, Route>& existing)
{
    const std::string key = route.prefixText();
    bool ok = false;
    auto found = existing.find(key);
    if (found != existing.end()) {
        const Route& present = found->second;
        ok = true;
        if (present.getNextHop() != route.getNextHop() || present.getSrc() != route.getSrc())
            ok = netlink.addRoute(route, ifname, true) || present.getNextHop() == route.getNextHop();
        existing.erase(found);
    } else {
        ok = netlink.addRoute(route, ifname, false);
    }
    if (!ok && environment.hasSession())
        environment.publishAlert(RouteMan::badRouteAlert(key, route.getNextHop()));
    return ok;
}

namespace {

// Whether the bridge already carries the address.
bool bridgeHolds(Netlink& netlink, const std::string& bridge, const IpPrefix& prefix)
{
    std::vector<IpPrefix> current;
    netlink.readAddrs(bridge, current, 0);
    return std::find(current.begin(), current.end(), prefix) != current.end();
}

} // namespace

void LinuxNetManager::addOverlayAddress(const std::string& name, const IpPrefix& prefix, int32_t id)
{
    ScopedLock guard(&mutex);
    // Recorded even when the bridge cannot be reached now, so the next sync() applies it.
    extraAddresses[id][name] = prefix;
    ReturnToNamespace back;
    const PortGroupInfo* group = enterGroup(portGroups, configured, id);
    if (!group)
        return;
    std::unique_ptr<Netlink> netlink = environment.openNetlink();
    // Checked first so that adding an address the bridge already holds is not attempted.
    if (!bridgeHolds(*netlink, group->bridge_device, prefix))
        netlink->addAddrPrefix(group->bridge_device, prefix);
}

void LinuxNetManager::removeOverlayAddress(const std::string& name, int32_t id)
{
    ScopedLock guard(&mutex);
    auto names = extraAddresses.find(id);
    if (names == extraAddresses.end())
        return;
    auto entry = names->second.find(name);
    if (entry == names->second.end())
        return;
    // Copied before the erase, because entry points into the map.
    const IpPrefix prefix = entry->second;
    names->second.erase(entry);
    ReturnToNamespace back;
    const PortGroupInfo* group = enterGroup(portGroups, configured, id);
    if (!group)
        return;
    std::unique_ptr<Netlink> netlink = environment.openNetlink();
    if (bridgeHolds(*netlink, group->bridge_device, prefix))
        netlink->delAddrPrefix(group->bridge_device, prefix);
}

void LinuxNetManager::sendPortGroupMapping()
{
    ScopedLock guard(&mutex);
    sendMapping();
}

void LinuxNetManager::sendMapping()
{
    PortGroupAddressMap addresses;
    for (const auto& [length, assignment] : deviceAssignments) {
        // Assignments that share an address have their group lists concatenated under one key.
        std::vector<int32_t>& groups = addresses[assignment.ip.toString()];
        groups.insert(groups.end(), assignment.groups.begin(), assignment.groups.end());
    }
    HipConfigFifoWriter::getInstance()->portGroupMapping(addresses, portGroups);
}
