// Addresses and routes of the host's interfaces, through route netlink.
#include "device/OSUtils.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/BasicLog.h"
#include "netlink/rtnl.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// One route-netlink handle per operation, so that concurrent callers never
// share a socket.
struct Rtnl {
    rtnl_handle* h = rtnl_open();
    ~Rtnl()
    {
        if (h)
            rtnl_close(h);
    }
    explicit operator bool() const { return h != nullptr; }
};

struct ListOwner {
    rtnl_list* head;
    ~ListOwner() { rtnl_list_free(head); }
};

// What the kernel takes as an interface name: short, and none of "/", ":" or
// white space.
bool usableInterfaceName(const std::string& name)
{
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..")
        return false;
    for (char c : name) {
        if (c == '/' || c == ':' || c <= ' ' || c == 0x7F)
            return false;
    }
    return true;
}

// An IPv4 address text and an IPv4 prefix mask text, as one prefix.
bool ipv4Prefix(const std::string& address, const std::string& netmask, IpPrefix& out)
{
    in_addr bytes;
    in_addr mask;
    if (parseAddressText(AF_INET, address, &bytes) != 1 || parseAddressText(AF_INET, netmask, &mask) != 1)
        return false;
    // Only contiguous masks: 255.0.255.0 has no prefix length.
    uint32_t inverted = ~ntohl(mask.s_addr);
    if ((inverted & (inverted + 1)) != 0)
        return false;
    out = IpPrefix(IpAddr(bytes), unsigned(__builtin_popcount(~inverted)));
    return true;
}

bool changeInterfaceAddress(const NetInterface& interface, const std::string& address, const std::string& netmask,
                            bool add)
{
    IpPrefix prefix;
    if (!usableInterfaceName(interface.name) || !ipv4Prefix(address, netmask, prefix)) {
        QVR_LOG_ERROR(logger(), add ? "refusing to add an invalid address" : "refusing to delete an invalid address")
            .addParam("dev", interface.name)
            .addParam("address", address)
            .addParam("netmask", netmask);
        return false;
    }
    return add ? addAddressPrefix(interface.name, prefix, false) : deleteAddressPrefix(interface.name, prefix);
}

// "" and "main" are the main table; other names must be numbers.
bool routeTableId(const std::string& name, uint32_t& id)
{
    if (name.empty() || name == "main") {
        id = RT_TABLE_MAIN;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(name.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value == 0 || value > UINT32_MAX) {
        QVR_LOG_ERROR(logger(), "unknown routing table").addParam("table", name);
        return false;
    }
    id = uint32_t(value);
    return true;
}

const char* orNull(const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

// The route's own protocol, or the daemon's when it names none.
unsigned protocolOf(const Route& route)
{
    return route.getProto() ? route.getProto() : Route::PROTO_HIP;
}

bool readRoutesOfFamily(rtnl_handle* h, const std::string& ifname, RouteMap& out, int family, const std::string& table,
                        unsigned protocol)
{
    uint32_t tableId;
    if (!routeTableId(table, tableId))
        return false;
    errno = 0;
    ListOwner routes {rtnl_route_read(h, family, ifname.c_str(), protocol, tableId)};
    if (!routes.head && errno != 0)
        return false;
    for (rtnl_list* node = routes.head; node; node = node->next) {
        const auto* info = static_cast<const rtnl_route_info*>(node->data);
        std::string dst = info->dst ? info->dst : (info->family == AF_INET6 ? "::" : "0.0.0.0");
        std::string key = dst + "/" + std::to_string(info->dst_len);
        Route route(key, info->gateway ? info->gateway : "", info->prefsrc ? info->prefsrc : "", info->family, table);
        route.setProto(info->protocol);
        out[key] = route;
    }
    return true;
}

// The overlay keeps its own routes to these targets.
bool isReservedTarget(const std::string& target)
{
    return target.empty() || target == "0.0.0.0";
}

void deleteRoute(const std::string& ifname, const Route& route)
{
    if (isReservedTarget(route.getTarget()) || route.getTarget() == DeviceUtils::getLsiPrefixSetting())
        return;
    uint32_t tableId;
    Rtnl nl;
    if (!nl || !routeTableId(route.getRtTable(), tableId))
        return;
    if (rtnl_route_delete(nl.h, route.getFamily(), route.getTarget().c_str(), route.prefixLength(),
                          orNull(route.getNextHop()), orNull(route.getSrc()), ifname.c_str(), tableId,
                          route.getProto()) != 0) {
        QVR_LOG_WARNING(logger(), "route deletion failed").addParam("route", route.toString()).addErrno();
    }
}

} // namespace

bool getIPv4Addrs(const NetInterface& interface, AddressPairList& out)
{
    ifaddrs* addresses = nullptr;
    // A transient failure is the caller's to handle: it must never end the daemon.
    if (getifaddrs(&addresses) != 0) {
        QVR_LOG_ERROR(logger(), "getIPv4Addrs(): getifaddrs failed").addErrno();
        return false;
    }
    for (const ifaddrs* entry = addresses; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_netmask || interface.name != entry->ifa_name ||
            entry->ifa_addr->sa_family != AF_INET)
            continue;
        char host[NI_MAXHOST];
        char mask[NI_MAXHOST];
        int rc = getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST);
        if (rc != 0) {
            QVR_LOG_WARNING(logger(), "getIPv4Addrs(): getnameinfo() for address failed")
                .addParam("err", gai_strerror(rc));
            continue;
        }
        // Some drivers leave the netmask's family unset.
        sockaddr_in netmask;
        std::memcpy(&netmask, entry->ifa_netmask, sizeof netmask);
        netmask.sin_family = AF_INET;
        rc = getnameinfo(reinterpret_cast<const sockaddr*>(&netmask), sizeof netmask, mask, sizeof mask, nullptr, 0,
                         NI_NUMERICHOST);
        if (rc != 0) {
            QVR_LOG_WARNING(logger(), "getIPv4Addrs(): getnameinfo() for netmask failed")
                .addParam("err", gai_strerror(rc));
            continue;
        }
        out.emplace_back(host, mask);
        QVR_LOG_TRACE(logger(), "getIPv4Addrs(): added ").addParam("host", host);
    }
    freeifaddrs(addresses);
    return true;
}

bool readInterfaceAddrs(const std::string& ifname, std::vector<IpPrefix>& out, int family)
{
    Rtnl nl;
    if (!nl)
        return false;
    errno = 0;
    ListOwner addresses {rtnl_addr_read(nl.h, family, ifname.c_str())};
    if (!addresses.head && errno != 0)
        return false;
    for (rtnl_list* node = addresses.head; node; node = node->next) {
        const auto* info = static_cast<const rtnl_addr_info*>(node->data);
        if (info->address)
            out.emplace_back(info->address, unsigned(info->prefixlen));
    }
    return true;
}

bool addInterfaceAddress(const NetInterface& interface, const std::string& address, const std::string& netmask)
{
    return changeInterfaceAddress(interface, address, netmask, true);
}

bool deleteInterfaceAddress(const NetInterface& interface, const std::string& address, const std::string& netmask)
{
    return changeInterfaceAddress(interface, address, netmask, false);
}

bool addAddressOnDevice(const std::string& ifname, const SockAddr& address, int prefixLength, bool)
{
    Rtnl nl;
    if (nl && rtnl_addr_add(nl.h, address.sockaddrConst(), prefixLength, ifname.c_str()) == 0)
        return true;
    QVR_LOG_ERROR(logger(), "Netlink - error setting IP address")
        .addParam("dev", ifname)
        .addParam("address", address.toString())
        .addErrno();
    return false;
}

bool addAddressPrefix(const std::string& ifname, const IpPrefix& prefix, bool flag)
{
    return addAddressOnDevice(ifname, SockAddr(prefix.address()), prefix.length(), flag);
}

bool deleteAddressOnDevice(const std::string& ifname, const SockAddr& address, int prefixLength)
{
    Rtnl nl;
    if (nl && rtnl_addr_delete(nl.h, address.sockaddrConst(), prefixLength, ifname.c_str()) == 0)
        return true;
    QVR_LOG_ERROR(logger(), "Netlink - error removing IP address")
        .addParam("dev", ifname)
        .addParam("address", address.toString())
        .addErrno();
    return false;
}

bool deleteAddressPrefix(const std::string& ifname, const IpPrefix& prefix)
{
    return deleteAddressOnDevice(ifname, SockAddr(prefix.address()), prefix.length());
}

unsigned getInterfaceIndex(const std::string& ifname)
{
    return if_nametoindex(ifname.c_str());
}

NetInterface getOverlayInterface()
{
    return NetInterface("hip0");
}

bool readInterfaceRoutes(const std::string& ifname, RouteMap& out, int family, const std::string& table,
                         unsigned protocol)
{
    Rtnl nl;
    if (!nl)
        return false;
    bool ok = true;
    if (family == 0 || family == AF_INET)
        ok = readRoutesOfFamily(nl.h, ifname, out, AF_INET, table, protocol) && ok;
    if (family == 0 || family == AF_INET6)
        ok = readRoutesOfFamily(nl.h, ifname, out, AF_INET6, table, protocol) && ok;
    return ok;
}

bool readInterfaceRoutesV4(const NetInterface& interface, RouteMap& out, const std::string& table, unsigned protocol)
{
    return readInterfaceRoutes(interface.name, out, AF_INET, table, protocol);
}

bool getDefaultGateway(const std::string& ifname, int family, IpAddr& gateway)
{
    RouteMap routes;
    readInterfaceRoutes(ifname, routes, family, "", 0);
    auto it = routes.find(family == AF_INET ? "0.0.0.0/0" : "::/0");
    if (it == routes.end())
        return false;
    gateway = IpAddr::fromString(it->second.getNextHop());
    return true;
}

bool addRouteOnDevice(const std::string& ifname, const Route& route)
{
    uint32_t tableId;
    Rtnl nl;
    if (!nl || !routeTableId(route.getRtTable(), tableId))
        return false;
    int rc =
        rtnl_route_add(nl.h, route.getFamily(), route.getTarget().c_str(), route.prefixLength(),
                       orNull(route.getNextHop()), orNull(route.getSrc()), ifname.c_str(), tableId, protocolOf(route));
    if (rc != 0) {
        QVR_LOG_ERROR(logger(), "Netlink:addRoute: rtnl_route result")
            .addLong("rc", rc)
            .addParam("route", route.toString());
        return false;
    }
    return true;
}

bool addInterfaceRoute(const NetInterface& interface, const Route& route)
{
    if (isReservedTarget(route.getTarget()) || isInLsiNetwork(route.getTarget()))
        return false;
    return addRouteOnDevice(interface.name, route);
}

void deleteInterfaceRoute(const NetInterface& interface, const Route& route)
{
    deleteRoute(interface.name, route);
}

void deleteRouteOnDevice(const std::string& ifname, const Route& route)
{
    deleteRoute(ifname, route);
}
