// Addresses and routes of the host's interfaces, through route netlink.
#include "device/OSUtils.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <cstring>

#include "common/BasicLog.h"
#include "netlink/Netlink.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// What the kernel takes as an interface name: short, and none of "/", ":" or
// white space.
bool usableInterfaceName(const std::string& name)
{
    // IFNAMSIZ counts the terminating NUL, so the longest name accepted is IFNAMSIZ - 1 characters
    // (15 where IFNAMSIZ is 16). An empty name, "." and ".." are refused outright.
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..")
        return false;
    for (char c : name) {
        // The test c <= ' ' covers the space and every control character. Where char is signed,
        // bytes above 0x7F compare as negative, so they are refused as well.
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
    // Both texts must parse as IPv4 before the mask is examined. Only a result of exactly 1 from
    // parseAddressText counts as success.
    if (parseAddressText(AF_INET, address, &bytes) != 1 || parseAddressText(AF_INET, netmask, &mask) != 1)
        return false;
    // Only contiguous masks: 255.0.255.0 has no prefix length.
    uint32_t inverted = ~ntohl(mask.s_addr);
    if ((inverted & (inverted + 1)) != 0)
        return false;
    out = IpPrefix(IpAddr(bytes), unsigned(__builtin_popcount(~inverted)));
    return true;
}

// The result reports only whether the name and the address/mask pair were accepted. The add or
// delete request itself returns nothing here, so true does not mean the kernel applied the change.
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
    if (add)
        addAddressPrefix(interface.name, prefix, false);
    else
        deleteAddressPrefix(interface.name, prefix);
    return true;
}

// The overlay keeps its own routes to these targets.
bool isReservedTarget(const std::string& target)
{
    return target.empty() || target == "0.0.0.0";
}

void deleteRoute(const std::string& ifname, const Route& route)
{
    // Deletions of the default and empty targets, and of the target exactly equal to the LSI
    // prefix setting, are dropped silently. This means the overlay's own routes survive any
    // caller.
    if (isReservedTarget(route.getTarget()) || route.getTarget() == DeviceUtils::getLsiPrefixSetting())
        return;
    Netlink().delRoute(route, ifname);
}

} // namespace

// Results are appended to out, which is not cleared. An interface carrying several IPv4 addresses
// yields one pair per address. An entry that fails to convert is logged and skipped, and the
// function still returns true, even when nothing matched.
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
        // The length is fixed at sizeof(sockaddr_in) because the family was checked to be AF_INET
        // just above.
        int rc = getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST);
        if (rc != 0) {
            QVR_LOG_WARNING(logger(), "getIPv4Addrs(): getnameinfo() for address failed")
                .addParam("err", gai_strerror(rc));
            continue;
        }
        // Some drivers leave the netmask's family unset.
        sockaddr_in netmask;
        // The mask is copied into a local so that its family can be set without writing into the
        // list that getifaddrs owns.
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

void readInterfaceAddrs(const std::string& ifname, std::vector<IpPrefix>& out, int family)
{
    Netlink().readAddrs(ifname, out, family);
}

bool addInterfaceAddress(const NetInterface& interface, const std::string& address, const std::string& netmask)
{
    return changeInterfaceAddress(interface, address, netmask, true);
}

bool deleteInterfaceAddress(const NetInterface& interface, const std::string& address, const std::string& netmask)
{
    return changeInterfaceAddress(interface, address, netmask, false);
}

void addAddressOnDevice(const std::string& ifname, const SockAddr& address, int prefixLength, bool)
{
    // The trailing bool parameter is unnamed and unused, so addAddressPrefix's flag has no effect.
    Netlink().addAddr(ifname, address, prefixLength);
}

void addAddressPrefix(const std::string& ifname, const IpPrefix& prefix, bool flag)
{
    addAddressOnDevice(ifname, SockAddr(prefix.address()), prefix.length(), flag);
}

void deleteAddressOnDevice(const std::string& ifname, const SockAddr& address, int prefixLength)
{
    Netlink().delAddr(ifname, address, prefixLength);
}

void deleteAddressPrefix(const std::string& ifname, const IpPrefix& prefix)
{
    deleteAddressOnDevice(ifname, SockAddr(prefix.address()), prefix.length());
}

unsigned getInterfaceIndex(const std::string& ifname)
{
    // if_nametoindex answers 0 when no interface has that name.
    return if_nametoindex(ifname.c_str());
}

NetInterface getOverlayInterface()
{
    return NetInterface("hip0");
}

void readInterfaceRoutes(const std::string& ifname, RouteMap& out, int family, const std::string& table,
                         unsigned protocol)
{
    Netlink netlink;
    // A family of 0 reads IPv4 and then IPv6 routes into the same map. Any family other than 0,
    // AF_INET or AF_INET6 reads nothing.
    if (family == 0 || family == AF_INET)
        netlink.readRoutes(out, AF_INET, ifname, table, int(protocol));
    if (family == 0 || family == AF_INET6)
        netlink.readRoutes(out, AF_INET6, ifname, table, int(protocol));
}

void readInterfaceRoutesV4(const NetInterface& interface, RouteMap& out, const std::string& table, unsigned protocol)
{
    readInterfaceRoutes(interface.name, out, AF_INET, table, protocol);
}

bool getDefaultGateway(const std::string& ifname, int family, IpAddr& gateway)
{
    RouteMap routes;
    readInterfaceRoutes(ifname, routes, family, "", 0);
    // The lookup is by the route map's text key. Any family other than AF_INET, including 0, looks
    // up "::/0".
    auto it = routes.find(family == AF_INET ? "0.0.0.0/0" : "::/0");
    if (it == routes.end())
        return false;
    gateway = IpAddr::fromString(it->second.getNextHop());
    return true;
}

bool addRouteOnDevice(const std::string& ifname, const Route& route)
{
    return Netlink().addRoute(route, ifname, false);
}

bool addInterfaceRoute(const NetInterface& interface, const Route& route)
{
    // A reserved target, or one inside the LSI network, is refused with false before any request
    // is sent.
    if (isReservedTarget(route.getTarget()) || isInLsiNetwork(route.getTarget()))
        return false;
    return addRouteOnDevice(interface.name, route);
}

void deleteInterfaceRoute(const NetInterface& interface, const Route& route)
{
    // This goes through the same filter as deleteRouteOnDevice, so overlay routes are skipped
    // without any report.
    deleteRoute(interface.name, route);
}

void deleteRouteOnDevice(const std::string& ifname, const Route& route)
{
    deleteRoute(ifname, route);
}
