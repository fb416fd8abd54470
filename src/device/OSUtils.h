#pragma once

// The daemon's thin layer over the Linux host: interface addresses and routes
// (keeping the overlay's own routes alone), per-interface DNS through
// systemd-resolved, address texts, temporary files, sysfs and procfs readers,
// LSI and HIT tests, and restarts. Free functions without state of their own
// apart from the cached LSI prefix and a spare flag. Nothing here builds a
// shell line: programs get argument vectors, and addresses and interface
// names from callers are checked with the address types first.

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "device/DeviceUtils.h"
#include "device/NetInterface.h"
#include "netlink/IpPrefix.h"
#include "netlink/Route.h"
#include "netlink/SockAddr.h"

// ---- Addresses of an interface ----

// (address, netmask) in dotted form, in the host's order.
using AddressPairList = std::vector<std::pair<std::string, std::string>>;

// Appends one pair per IPv4 address of the interface; false when the host's
// address list cannot be read.
bool getIPv4Addrs(const NetInterface& interface, AddressPairList& out);
// Appends the interface's addresses of a family (0: all).
void readInterfaceAddrs(const std::string& ifname, std::vector<IpPrefix>& out, int family);
// The address (IPv4 text) with the prefix of the netmask text. Refused
// (false), with nothing sent, when either text or the interface name is
// unusable; a failure of the kernel is logged.
bool addInterfaceAddress(const NetInterface& interface, const std::string& address, const std::string& netmask);
bool deleteInterfaceAddress(const NetInterface& interface, const std::string& address, const std::string& netmask);
void addAddressOnDevice(const std::string& ifname, const SockAddr& address, int prefixLength, bool flag);
void addAddressPrefix(const std::string& ifname, const IpPrefix& prefix, bool flag);
void deleteAddressOnDevice(const std::string& ifname, const SockAddr& address, int prefixLength);
void deleteAddressPrefix(const std::string& ifname, const IpPrefix& prefix);
// 0 when no interface has the name.
unsigned getInterfaceIndex(const std::string& ifname);
// The record of the overlay TAP device "hip0".
NetInterface getOverlayInterface();

// ---- Routes ----

// Routes keyed by "destination/length" ("0.0.0.0/0", "::/0" for defaults).
using RouteMap = std::map<std::string, Route>;

// The daemon's (protocol 139) routes of the interface. Family 0 both, AF_INET
// or AF_INET6; table "" is the main table.
void readInterfaceRoutes(const std::string& ifname, RouteMap& out, int family, const std::string& table,
                         unsigned protocol);
void readInterfaceRoutesV4(const NetInterface& interface, RouteMap& out, const std::string& table, unsigned protocol);
bool getDefaultGateway(const std::string& ifname, int family, IpAddr& gateway);
// Adds the route as it is.
bool addRouteOnDevice(const std::string& ifname, const Route& route);
// Skips (false) a route to 0.0.0.0, without a target or into the LSI network:
// those are the overlay's own.
bool addInterfaceRoute(const NetInterface& interface, const Route& route);
// Skips a route to 0.0.0.0, without a target or to the LSI prefix itself.
void deleteInterfaceRoute(const NetInterface& interface, const Route& route);
void deleteRouteOnDevice(const std::string& ifname, const Route& route);

// ---- DNS through systemd-resolved ----

struct DnsSettings {
    std::string domain;
    std::vector<std::string> servers; // IPv4 addresses
};

// Always for the overlay interface "hip0": reverts its link settings, then
// sets the servers and the domain; true when all three succeed.
bool setInterfaceDNSSettings(const NetInterface& interface, const DnsSettings& settings);
// 0, or the status of busctl.
int dbus_systemd_resolve1_revert_link(int ifindex);
// 0, the status of busctl, or -1 when there is nothing (usable) to send.
int dbus_systemd_resolve1_set_link_dns(int ifindex, const std::vector<std::string>& servers);
int dbus_systemd_resolve1_set_link_domains(int ifindex, const std::string& domain);

// ---- Address texts ----

// 1 with the first address the resolver gives for the text, else 0.
int ptonAgnostic(const std::string& text, SockAddr& out);
std::string ntopAgnostic(const SockAddr& address);
// "24", "/24" or "255.255.255.0" as a host-order mask; 0xFFFFFFFF for anything else.
uint32_t parseNetmask(const char* text);
// Upper-case, "AA:BB:CC:DD:EE:FF".
std::string formatMacAddress(const uint8_t mac[6]);
// The lsi_prefix setting as an address; family 0 until it has parsed.
const SockAddr& lsiPrefix();
// address in network byte order.
bool isLsiAddress(int family, uint32_t address);
// The ORCHID prefix 2001:10::/28.
bool isHitAddress(int family, const in6_addr& address);
bool isInLsiNetwork(const std::string& address);

// ---- Files, devices and processes ----

// A new empty file (mode 0600) in the temporary directory named by the prefix
// and six unique characters; "" on failure.
std::string makeTempFile(const std::string& prefix);
// The same in the folder (ending in "/").
std::string makeTempFileIn(const std::string& folder, const std::string& prefix);

struct NicInfo {
    std::string mac;
    int32_t mtu = 0;
};

bool getNicInfo(const std::string& ifname, NicInfo& info);
bool findProcessesByName(const std::string& name, std::vector<pid_t>& pids);
// The key writer has already set the mode: nothing more to do on this platform.
bool restrictKeyFileAccess(const std::string& path);

// ---- Randomness and restart ----

// A seed for rand(); predictable, so it must never feed anything secret.
unsigned getSeedValue();
[[noreturn]] void rebootDevice(const std::string& reason);
[[noreturn]] void restartManagementClient();

// ---- Small wrappers ----

const char* getLineSeparator();
char getPathSeparator();
// Adds O_NONBLOCK to the descriptor's status flags.
int setNonBlocking(int fd);
unsigned sleepSeconds(unsigned seconds);
int sleepMicroseconds(unsigned microseconds);
bool setOsFlag(bool value);
bool setOsFlagFromInt(int value);
bool getOsFlag();
