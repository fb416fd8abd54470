#pragma once

// The addresses and routes of the overlay TAP device: the LSI (/8) and the
// "devices_basic" address, and one protocol-139 route per device behind a
// peer, via that peer's LSI. It remembers the configuration it last applied,
// applies a new one only when it differs, and repairs drift whenever it is
// asked to verify. A route the kernel refuses is reported to the server once.
//
// Address texts come from the management server: the LSI, the device address
// and the peers' device addresses are taken only as canonical IPv4 texts (an
// address, optionally "/" and a length up to 32) and netmasks only as
// contiguous masks; anything else is refused and logged, never handed on.
//
// No lock: every caller runs on the dispatcher thread.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "device/NetInterface.h"
#include "netlink/Route.h"

class JsonHash;
class M2DeviceConfig;
class OverlayHost;

class RouteMan {
public:
    struct AddressRecord {
        std::string address;
        std::string netmask;
    };
    // By ascending prefix length; equal lengths keep their insertion order,
    // so wider routes come before narrower ones.
    using RouteMultimap = std::multimap<uint16_t, Route>;
    using RouteSet = std::set<Route>;
    using PrivateIps = std::map<std::string, std::string>;

    RouteMan(const NetInterface& interface, OverlayHost& host);
    virtual ~RouteMan() = default;

    void updateConfig(const M2DeviceConfig& config);
    void verifyConfig();
    void verifyOverlayIPs();
    void verifyRoutes();
    // Forgets everything but local_lsi and device_private_ips.
    void reset();
    void setDeviceAddress(const std::string& ip, const std::string& netmask);
    void updateOverlayAddress(const std::string& ip, const std::string& netmask);
    void addRoute(const NetInterface& interface, const Route& route);
    void removeRoute(const NetInterface& interface, const Route& route);
    void replaceRoute(const NetInterface& interface, const Route& oldRoute, const Route& newRoute);
    void sendBadRouteAlert(const Route& route);
    void addIPAddress(const AddressRecord& record, const std::string& label);
    void removeIPAddress(const std::string& label);

    std::string getLocalLsi() const { return local_lsi; }
    std::string getDeviceIp() const { return device_ip; }
    std::string getDeviceNetmask() const { return device_netmask; }
    const std::string& devicePrivateIpOf(const std::string& address) const;
    bool isDeviceAddress(const std::string& address) const;
    void fillRouteSource(Route& route) const;

    static void computeDeviceRoutes(RouteMultimap& out, const PrivateIps& privateIps, const RouteSet& configured,
                                    const std::string& overlayIp, const std::string& overlayNetmask);
    static void dropCoveredRoutes(RouteMultimap& routes);
    // The alert for the server about a route the kernel refused; the caller
    // passes it on.
    static JsonHash* badRouteAlert(const std::string& target, const std::string& nextHop);
    // -1 when the part after "/" holds no length.
    static int prefixLengthOf(const std::string& text, int family);
    static int appendPrefixLength(std::string& text, int family);

    // The address settings of a configuration are usable: logs an ERROR
    // naming the first field that is not and answers false.
    static bool checkAddressSettings(const M2DeviceConfig& config);
    // A plain IPv4 address in its one text form ("10.9.0.1").
    static bool isIpv4Text(const std::string& text);
    // A contiguous IPv4 netmask ("255.255.255.0").
    static bool isIpv4Netmask(const std::string& text);
    // An IPv4 address in its text form, optionally "/" and a length 0..32.
    static bool isIpv4PrefixText(const std::string& text);

private:
    bool sameConfig(const PrivateIps& privateIps, const RouteMultimap& deviceRoutes, const RouteMultimap& peerRoutes,
                    const RouteSet& configured, const std::string& overlayIp, const std::string& overlayNetmask,
                    const std::string& deviceIp, const std::string& deviceNetmask, const std::string& lsi) const;
    void noteFailedRoute(const Route& route);

    NetInterface interface;
    PrivateIps device_private_ips;
    RouteMultimap device_routes;
    RouteMultimap peer_device_routes;
    RouteSet configured_routes;
    RouteSet failed_routes;
    std::string local_lsi;
    std::string overlay_ip;
    std::string overlay_netmask;
    std::string device_ip;
    std::string device_netmask;
    std::map<std::string, AddressRecord> extra_addresses;
    OverlayHost& host;
};
