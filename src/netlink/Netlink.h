#pragma once

// The object interface to the host's network stack: routes (by table name),
// addresses, links, devices and neighbours over one route-netlink handle per
// object. Every operation of every object runs under one process-wide lock, so
// objects are cheap to make per call and safe to use from any thread (one
// thread per object at a time).
//
// Routing-table names come from /etc/iproute2/rt_tables, read once per process
// (again after destroy); the names "local", "main", "default" and "unspec" are
// known also when the file does not list them, as the ip tool knows them.

#include "netlink/IpPrefix.h"
#include "netlink/MacAddr.h"
#include "netlink/Neighbor.h"
#include "netlink/Route.h"
#include "netlink/SockAddr.h"
#include "netlink/WirelessAccessPoint.h"
#include "netlink/WirelessClientInfo.h"
#include "netlink/rtnl.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Scanned access points by BSSID text.
using WirelessAPMap = std::map<std::string, WirelessAccessPoint>;

struct LinkInfo {
    int ifindex;
    char ifname[16];
    char mac[18]; // "aa:bb:cc:dd:ee:ff"
    int mtu;
    bool up; // IFF_UP and IFF_RUNNING
    char master[16]; // empty when none
};

class Netlink {
public:
    Netlink();
    virtual ~Netlink();
    Netlink(const Netlink&) = delete;
    Netlink& operator=(const Netlink&) = delete;

    // Builds the table names and the wireless interface list when not built.
    static void initStatics();
    // The table names (name -> id), built on first use; call under the lock.
    static const std::map<std::string, int>& loadTableNames();
    // At daemon stop, when no other thread uses the facade: deletes every IPv4
    // route of protocol 139 in any table and forgets the table names.
    static void destroy();

    // The unicast protocol-139 routes of the table (empty name: main), keyed by
    // "<dst>/<len>" ("0.0.0.0/0" or "::/0" for a default route); with protocol
    // not 0 only routes of that protocol. False also when nothing matches.
    bool readRoutes(std::map<std::string, Route>& out, int family, const std::string& ifname, const std::string& table,
                    int protocol);
    // A route of protocol 0 is installed with protocol 139.
    bool addRoute(const Route& route, const std::string& ifname, bool replace);
    bool delRoute(const Route& route, const std::string& ifname);
    bool readDefaultRoutes(std::string& ifname, std::string& address, std::string& gateway, int family);
    // The next hop of the interface's default route in the main table, of any
    // protocol (the lowest metric wins); false when it has none with a next hop.
    bool readGateway(const std::string& ifname, int family, IpAddr& gateway);

    // Family 0: both families.
    void readAddrs(const std::string& ifname, std::vector<IpPrefix>& out, int family);
    void addAddrPrefix(const std::string& ifname, const IpPrefix& prefix);
    void addAddr(const std::string& ifname, const SockAddr& addr, int prefixLength);
    void delAddrPrefix(const std::string& ifname, const IpPrefix& prefix);
    void delAddr(const std::string& ifname, const SockAddr& addr, int prefixLength);

    // Each is false at once for an empty name it needs.
    bool readLink(const std::string& name, LinkInfo* info);
    // Every link of the namespace; false when the kernel could not be asked.
    bool readLinks(std::vector<LinkInfo>& out);
    // 24 counters of the kernel's 64-bit link statistics, in its order.
    bool readLinkStats(const std::string& name, uint64_t stats[RTNL_LINK_STATS_COUNT]);
    bool setLinkUp(const std::string& name, bool up);
    bool setMacAddress(const std::string& name, const MacAddr& mac);
    // False for mtu 0.
    bool setMtu(const std::string& name, int mtu);
    // False for an empty master: detaching is not offered.
    bool setMaster(const std::string& name, const std::string& master);
    // Takes the link out of its master (a bridge).
    bool releaseFromMaster(const std::string& name);
    bool moveLinkToNamespace(const std::string& name, const std::string& netns);
    bool deleteLink(const std::string& name);
    bool createBridge(const std::string& name, bool stp);
    bool createVlan(const std::string& name, const std::string& parent, uint16_t vlanId);

    // Entries whose state has no bit outside the mask (0: all), keyed by their
    // link-layer address text; of equal keys the first read stays.
    bool readNeighbors(std::map<std::string, Neighbor>& out, int family, uint16_t stateMask, const std::string& ifname);
    bool addNeighbor(const Neighbor& neighbor, const std::string& ifname, bool replace);
    bool delNeighbor(const Neighbor& neighbor, const std::string& ifname);

    // Wireless. A scan holds the facade lock while the kernel scans; the
    // methods leave the named interface selected in the wireless list.
    // Scans the interface into the map (a BSSID already there keeps its
    // record); true also when nothing was found.
    bool readWirelessAPs(WirelessAPMap& aps, const std::string& ifname);
    // The first associated record in map order.
    static bool findAssociatedAP(const WirelessAPMap& aps, WirelessAccessPoint& ap);
    // The opening of the site-survey text, up to and with the access points:
    // the caller closes the array and the object.
    static std::string accessPointsToJson(const WirelessAPMap& aps);
    // Interface and station information for the map's associated access point.
    bool readWirelessClient(const WirelessAPMap& aps, WirelessClientInfo& info, const std::string& ifname);
    // The selected wireless interface when there is one; whether ifname is not empty after.
    bool getWirelessInterface(std::string& ifname);

    // Diverts this object's requests to hook instead of the kernel (none
    // restores sending); for tests that look at the request bytes.
    void setSendHook(rtnl_send_hook hook, void* context);

private:
    // Table id of the name, or -1 (logged for method) when it is not known.
    static int tableIdOf(const std::string& name, const char* method);
    // prefixForm: logs "ip" as one prefix text instead of address and "length".
    void changeAddr(bool add, const std::string& ifname, const SockAddr& addr, int prefixLength, bool prefixForm);

    rtnl_handle* handle_ = nullptr;
};

// For the protocol engine: Netlink::destroy.
extern "C" void netlink_destroy();
