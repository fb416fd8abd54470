// The Netlink facade over the route-netlink library.

#include "netlink/Netlink.h"

#include "netlink/iwnl.h"

#include "common/BasicLog.h"
#include "common/KeyValueFile.h"
#include "common/PortableMutex.h"
#include "common/TimeUtils.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <net/if.h>

QVR_FILE_LOGGER("nkcommon")

namespace {

// Never destroyed: objects may still be used while statics go away at exit.
PortableMutex& facadeLock()
{
    // A function-local static is made on first use, so code running at any point of start-up gets
    // a ready lock.
    static PortableMutex* lock = new PortableMutex;
    return *lock;
}

// Maps table names to ids. loadTableNames builds it under facadeLock and destroy frees it. Null
// means not built, and the constructor uses that to decide whether to run initStatics.
std::map<std::string, int>* tableNames = nullptr;

// An empty text becomes null, so the library call gets no name rather than an empty one.
const char* textOrNone(const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

// Null library texts become empty strings, so no std::string is built from a null pointer.
std::string textOf(const char* text)
{
    return text ? text : "";
}

// Selects the interface in the wireless list; false (logged) when it is not there.
bool selectWireless(const std::string& ifname)
{
    if (iwnl_select_interface(ifname.c_str()) >= 0)
        return true;
    QVR_LOG_ERROR(logger(), "Netlink - Interface is not a wireless interface").addParam("interface", ifname);
    return false;
}

// Everything that is not AF_INET counts as AF_INET6, including 0 (AF_UNSPEC).
int familyOf(int family)
{
    return family == AF_INET ? AF_INET : AF_INET6;
}

} // namespace

Netlink::Netlink()
{
    // The check under the lock is only a quick test. initStatics locks and checks again, so two
    // threads that both see null still build the map once.
    bool built;
    {
        ScopedLock guard(&facadeLock());
        built = tableNames != nullptr;
    }
    if (!built)
        initStatics();
    // handle_ stays null when the open fails, and the destructor then skips the close.
    handle_ = rtnl_open();
    if (!handle_)
        QVR_LOG_ERROR(logger(), "rtnl_open() failed");
}

Netlink::~Netlink()
{
    if (handle_)
        rtnl_close(handle_);
}

void Netlink::initStatics()
{
    ScopedLock guard(&facadeLock());
    if (tableNames)
        return;
    loadTableNames();
    // The wireless interface list is built once, together with the table map and under the same
    // lock.
    iwnl_build_interface_list();
}

// Callers hold facadeLock. initStatics calls this directly, and readRoutes, addRoute and delRoute
// reach it through tableIdOf, all under the lock.
const std::map<std::string, int>& Netlink::loadTableNames()
{
    if (tableNames)
        return *tableNames;
    tableNames = new std::map<std::string, int>;
    KeyValueMap ids;
    // Each file line is id, tab, name. It is read keyed by id and stored keyed by name, and atoi
    // turns a non-numeric id into 0.
    readKeyValueFile("/etc/iproute2/rt_tables", ids, '\t');
    // emplace never overwrites, so the built-in names added next never replace a file entry of the
    // same name.
    for (const auto& [id, name] : ids)
        tableNames->emplace(name, atoi(id.c_str()));
    // The ip tool knows these without the file, and hosts may ship none.
    for (const auto& [name, id] :
         {std::pair<const char*, int> {"local", 255}, {"main", 254}, {"default", 253}, {"unspec", 0}})
        tableNames->emplace(name, id);
    return *tableNames;
}

void Netlink::destroy()
{
    {
        // Constructing this temporary also rebuilds the statics when they are missing, so a second
        // destroy builds the map and frees it again. Its handle closes at the end of this block,
        // before the map is freed.
        Netlink netlink;
        if (rtnl_routes_clear(netlink.handle_, AF_INET, RTNL_PROTO_HIP) < 0)
            QVR_LOG_ERROR(logger(), "rtnl_routes_clear failed");
    }
    // Under the lock, so that an object made meanwhile never reads a freed map.
    ScopedLock guard(&facadeLock());
    delete tableNames;
    tableNames = nullptr;
}

extern "C" void netlink_destroy()
{
    Netlink::destroy();
}

int Netlink::tableIdOf(const std::string& name, const char* method)
{
    const auto& names = loadTableNames();
    const auto found = names.find(name);
    if (found != names.end())
        return found->second;
    // The record is built by hand so that it carries the caller's method name passed in, not this
    // function's.
    if (logger()->isEnabled(BasicLog::ERROR))
        BasicLog::LogRecord(logger()->sink(), logger()->name().c_str(), BasicLog::ERROR, "routing table not found",
                            __FILE__, method)
            .addParam("table", name);
    return -1;
}

bool Netlink::readRoutes(std::map<std::string, Route>& out, int family, const std::string& ifname,
                         const std::string& table, int protocol)
{
    ScopedLock guard(&facadeLock());
    // An empty table name means the main table, and the Route keeps the empty name.
    uint32_t tableId = RT_TABLE_MAIN;
    if (!table.empty()) {
        const int id = tableIdOf(table, "readRoutes");
        if (id < 0)
            return false;
        tableId = static_cast<uint32_t>(id);
    }
    // The library gets RTNL_PROTO_HIP whatever protocol is. The protocol argument then only
    // filters the returned list, and 0 keeps every protocol.
    rtnl_list* list = rtnl_route_read(handle_, family, textOrNone(ifname), RTNL_PROTO_HIP, tableId);
    if (!list) {
        QVR_LOG_TRACE(logger(), "rtnl_route_read failed").addParam("interface", ifname);
        return false;
    }
    for (const rtnl_list* node = list; node; node = node->next) {
        const auto* info = static_cast<const rtnl_route_info*>(node->data);
        // Tables compare in full: the library reads RTA_TABLE, so ids above 255 stay apart.
        if (info->table != tableId || info->type != RTN_UNICAST ||
            (protocol != 0 && info->protocol != static_cast<uint8_t>(protocol)))
            continue;
        std::string key;
        if (info->dst && *info->dst)
            key = std::string(info->dst) + "/" + std::to_string(info->dst_len);
        else
            key = family == AF_INET ? "0.0.0.0/0" : "::/0";
        Route route(key, textOf(info->gateway), textOf(info->prefsrc), familyOf(family), table);
        route.setProto(info->protocol);
        // emplace keeps the first route per key, so later routes to the same destination, and keys
        // already in out, are dropped.
        out.emplace(key, route);
    }
    rtnl_list_free(list);
    return true;
}

bool Netlink::addRoute(const Route& route, const std::string& ifname, bool replace)
{
    ScopedLock guard(&facadeLock());
    if (ifname.empty())
        return false;
    // Table 0: the library sends the main table.
    const int tableId = route.getRtTable().empty() ? 0 : tableIdOf(route.getRtTable(), "addRoute");
    if (tableId < 0)
        return false;
    // Both library calls share one signature, so one call site serves add and replace.
    const auto modify = replace ? rtnl_route_replace : rtnl_route_add;
    const int rc = modify(handle_, familyOf(route.getFamily()), route.getTarget().c_str(), route.prefixLength(),
                          route.getNextHop().c_str(), route.getSrc().c_str(), ifname.c_str(),
                          static_cast<uint32_t>(tableId), route.getProto());
    // Failures are logged at debug level only; rc 0 is success.
    if (rc != 0)
        QVR_LOG_DEBUG(logger(), "Netlink:addRoute: rtnl_route result")
            .addLong("rc", rc)
            .addParam("route", route.toString());
    return rc == 0;
}

bool Netlink::delRoute(const Route& route, const std::string& ifname)
{
    ScopedLock guard(&facadeLock());
    if (ifname.empty())
        return false;
    // Table 0: the library sends the main table.
    const int tableId = route.getRtTable().empty() ? 0 : tableIdOf(route.getRtTable(), "delRoute");
    if (tableId < 0)
        return false;
    return rtnl_route_delete(handle_, familyOf(route.getFamily()), route.getTarget().c_str(), route.prefixLength(),
                             route.getNextHop().c_str(), route.getSrc().c_str(), ifname.c_str(),
                             static_cast<uint32_t>(tableId), route.getProto()) == 0;
}

bool Netlink::readDefaultRoutes(std::string& ifname, std::string& address, std::string& gateway, int family)
{
    ScopedLock guard(&facadeLock());
    // Fixed buffers for the library to fill: an interface name (IFNAMSIZ is 16 on Linux) and two
    // address texts, zeroed so they stay terminated.
    char name[16] = {};
    char addr[48] = {};
    char gw[72] = {};
    // A non-zero result is failure, and the output strings are then left untouched.
    if (rtnl_routes_read_default(handle_, family, name, addr, gw) != 0) {
        QVR_LOG_WARNING(logger(), "Netlink - error reading default routes").addLong("errno", errno);
        return false;
    }
    ifname = name;
    address = addr;
    gateway = gw;
    return true;
}

bool Netlink::readGateway(const std::string& ifname, int family, IpAddr& gateway)
{
    ScopedLock guard(&facadeLock());
    if (ifname.empty())
        return false;
    rtnl_list* list = rtnl_route_read(handle_, family, ifname.c_str(), 0, RT_TABLE_MAIN);
    const rtnl_route_info* best = nullptr;
    // A null list from a failed read skips the loop and gives false, the same as finding no
    // gateway.
    for (const rtnl_list* node = list; node; node = node->next) {
        const auto* info = static_cast<const rtnl_route_info*>(node->data);
        // Only main-table unicast default routes (prefix length 0) that have a gateway count.
        if (info->table != RT_TABLE_MAIN || info->type != RTN_UNICAST || info->dst_len != 0 || !info->gateway)
            continue;
        // The lowest priority wins and the first route stays on a tie. For example, metrics 100
        // and 50 pick the 50 route.
        if (!best || info->priority < best->priority)
            best = info;
    }
    // gateway is left as it was when no route qualifies.
    if (best)
        gateway = IpAddr::fromString(best->gateway);
    rtnl_list_free(list);
    return best != nullptr;
}

void Netlink::readAddrs(const std::string& ifname, std::vector<IpPrefix>& out, int family)
{
    ScopedLock guard(&facadeLock());
    rtnl_list* list = rtnl_addr_read(handle_, family, ifname.c_str());
    for (const rtnl_list* node = list; node; node = node->next) {
        const auto* info = static_cast<const rtnl_addr_info*>(node->data);
        // Entries must name exactly this interface. Family 0 keeps both families, and entries
        // without an interface name or address are skipped. out is appended to, not cleared.
        if (!info->ifname || ifname != info->ifname || (family != 0 && info->family != family) || !info->address)
            continue;
        out.emplace_back(info->address, static_cast<unsigned>(info->prefixlen));
    }
    rtnl_list_free(list);
}

void Netlink::changeAddr(bool add, const std::string& ifname, const SockAddr& addr, int prefixLength, bool prefixForm)
{
    ScopedLock guard(&facadeLock());
    const auto change = add ? rtnl_addr_add : rtnl_addr_delete;
    // Failure shows only in the log, because this and its four callers return nothing. The
    // function returns quietly on success or when warnings are off.
    if (change(handle_, addr.sockaddrConst(), prefixLength, ifname.c_str()) == 0 ||
        !logger()->isEnabled(BasicLog::WARNING))
        return;
    BasicLog::LogRecord record(logger()->sink(), logger()->name().c_str(), BasicLog::WARNING,
                               add ? "Netlink - error setting IP address" : "Netlink - error removing IP address",
                               __FILE__, add ? "addAddr" : "delAddr");
    if (prefixForm) {
        record.addParam("ip", addr.toString() + "/" + std::to_string(prefixLength));
    } else {
        record.addParam("ip", addr.toString());
        record.addLong("length", prefixLength);
    }
    record.addParam("interface", ifname);
}

void Netlink::addAddrPrefix(const std::string& ifname, const IpPrefix& prefix)
{
    changeAddr(true, ifname, SockAddr(prefix.address()), prefix.length(), true);
}

void Netlink::addAddr(const std::string& ifname, const SockAddr& addr, int prefixLength)
{
    changeAddr(true, ifname, addr, prefixLength, false);
}

void Netlink::delAddrPrefix(const std::string& ifname, const IpPrefix& prefix)
{
    changeAddr(false, ifname, SockAddr(prefix.address()), prefix.length(), true);
}

void Netlink::delAddr(const std::string& ifname, const SockAddr& addr, int prefixLength)
{
    changeAddr(false, ifname, addr, prefixLength, false);
}

namespace {

void fillLinkInfo(const rtnl_link_info& link, LinkInfo* info)
{
    // Zeroed first so that missing texts stay empty. snprintf cuts long texts to the field size
    // and always terminates them.
    memset(info, 0, sizeof(*info));
    info->ifindex = link.ifindex;
    if (link.ifname)
        snprintf(info->ifname, sizeof(info->ifname), "%s", link.ifname);
    if (link.address)
        snprintf(info->mac, sizeof(info->mac), "%s", link.address);
    info->mtu = link.mtu;
    // up needs both the administrative IFF_UP and the operational IFF_RUNNING flag.
    info->up = (link.flags & IFF_UP) && (link.flags & IFF_RUNNING);
    if (link.master)
        snprintf(info->master, sizeof(info->master), "%s", link.master);
}

} // namespace

bool Netlink::readLink(const std::string& name, LinkInfo* info)
{
    if (name.empty() || !info)
        return false;
    // info is zeroed before the lookup, so a failed read leaves it empty.
    memset(info, 0, sizeof(*info));
    ScopedLock guard(&facadeLock());
    rtnl_list* list = rtnl_link_read(handle_, name.c_str());
    if (!list)
        return false;
    // Only the first list entry is used.
    fillLinkInfo(*static_cast<const rtnl_link_info*>(list->data), info);
    rtnl_list_free(list);
    return true;
}

bool Netlink::readLinks(std::vector<LinkInfo>& out)
{
    ScopedLock guard(&facadeLock());
    // Every namespace has "lo": an empty dump means the request failed.
    rtnl_list* list = rtnl_link_read(handle_, nullptr);
    // A null list is the only failure signal. out is appended to, not cleared.
    const bool read = list != nullptr;
    for (rtnl_list* entry = list; entry; entry = entry->next) {
        LinkInfo info;
        fillLinkInfo(*static_cast<const rtnl_link_info*>(entry->data), &info);
        out.push_back(info);
    }
    rtnl_list_free(list);
    return read;
}

bool Netlink::readLinkStats(const std::string& name, uint64_t stats[RTNL_LINK_STATS_COUNT])
{
    if (name.empty() || !stats)
        return false;
    // Zeroed first, so a failed read leaves every counter at 0.
    memset(stats, 0, sizeof(uint64_t) * RTNL_LINK_STATS_COUNT);
    ScopedLock guard(&facadeLock());
    rtnl_list* list = rtnl_link_read(handle_, name.c_str());
    if (!list)
        return false;
    memcpy(stats, static_cast<const rtnl_link_info*>(list->data)->stats, sizeof(uint64_t) * RTNL_LINK_STATS_COUNT);
    rtnl_list_free(list);
    return true;
}

bool Netlink::setLinkUp(const std::string& name, bool up)
{
    if (name.empty())
        return false;
    ScopedLock guard(&facadeLock());
    return rtnl_link_set_up(handle_, name.c_str(), up) == 0;
}

bool Netlink::setMacAddress(const std::string& name, const MacAddr& mac)
{
    if (name.empty())
        return false;
    ScopedLock guard(&facadeLock());
    return rtnl_link_set_address(handle_, name.c_str(), macToString(mac).c_str()) == 0;
}

bool Netlink::setMtu(const std::string& name, int mtu)
{
    // An MTU of 0 is refused before the lock is taken.
    if (name.empty() || mtu == 0)
        return false;
    ScopedLock guard(&facadeLock());
    return rtnl_link_set_mtu(handle_, name.c_str(), mtu) == 0;
}

bool Netlink::setMaster(const std::string& name, const std::string& master)
{
    if (name.empty() || master.empty())
        return false;
    ScopedLock guard(&facadeLock());
    return rtnl_link_set_master(handle_, name.c_str(), master.c_str()) == 0;
}

bool Netlink::releaseFromMaster(const std::string& name)
{
    if (name.empty())
        return false;
    ScopedLock guard(&facadeLock());
    // Passes a null master where setMaster passes a name.
    return rtnl_link_set_master(handle_, name.c_str(), nullptr) == 0;
}

void Netlink::setSendHook(rtnl_send_hook hook, void* context)
{
    ScopedLock guard(&facadeLock());
    rtnl_set_send_hook(handle_, hook, context);
}

bool Netlink::moveLinkToNamespace(const std::string& name, const std::string& netns)
{
    if (name.empty() || netns.empty())
        return false;
    ScopedLock guard(&facadeLock());
    return rtnl_link_set_netns(handle_, name.c_str(), netns.c_str()) == 0;
}

bool Netlink::deleteLink(const std::string& name)
{
    if (name.empty())
        return false;
    ScopedLock guard(&facadeLock());
    return rtnl_link_delete(handle_, name.c_str()) == 0;
}

bool Netlink::createBridge(const std::string& name, bool stp)
{
    if (name.empty())
        return false;
    ScopedLock guard(&facadeLock());
    return rtnl_bridge_create(handle_, name.c_str(), stp ? 1 : 0, 61440, 0, 1) == 0;
}

bool Netlink::createVlan(const std::string& name, const std::string& parent, uint16_t vlanId)
{
    if (name.empty() || parent.empty())
        return false;
    ScopedLock guard(&facadeLock());
    return rtnl_vlan_create(handle_, name.c_str(), parent.c_str(), vlanId) == 0;
}

bool Netlink::readNeighbors(std::map<std::string, Neighbor>& out, int, uint16_t stateMask, const std::string& ifname)
{
    ScopedLock guard(&facadeLock());
    rtnl_list* list = rtnl_neighbor_read(handle_, textOrNone(ifname));
    if (!list) {
        QVR_LOG_TRACE(logger(), "readNeighbors() : rtnl_neighbor_read failed for interface = ")
            .addParam("interface", ifname);
        return false;
    }
    for (const rtnl_list* node = list; node; node = node->next) {
        const auto* info = static_cast<const rtnl_neighbor_info*>(node->data);
        // With a non-zero mask, an entry is kept only when all its state bits lie inside the mask.
        // Mask 0x06 keeps state 0x02 but drops 0x08, and mask 0 keeps everything.
        if (stateMask != 0 && (info->state & ~stateMask) != 0)
            continue;
        const std::string lladdr = textOf(info->lladdr);
        // Entries are keyed by link-layer address and the first is kept, so two destinations
        // behind one MAC give one entry. Each record gets the ifname asked for, which is empty
        // when every interface was read.
        out.emplace(lladdr, Neighbor(lladdr, familyOf(info->family), info->state, ifname, textOf(info->destination)));
    }
    rtnl_list_free(list);
    return true;
}

bool Netlink::addNeighbor(const Neighbor& neighbor, const std::string& ifname, bool replace)
{
    ScopedLock guard(&facadeLock());
    if (ifname.empty())
        return false;
    const auto modify = replace ? rtnl_neighbor_replace : rtnl_neighbor_add;
    // The family is cut to its low byte and then mapped, so anything but AF_INET becomes AF_INET6.
    // The state is narrowed to 8 bits.
    const int rc = modify(handle_, familyOf(neighbor.getFamily() & 0xFF), neighbor.getLladdr().c_str(),
                          neighbor.getDestination().c_str(), static_cast<uint8_t>(neighbor.getState()), ifname.c_str());
    if (rc != 0)
        QVR_LOG_ERROR(logger(), "rtnl_neighbor_add() returned  for neighbor ")
            .addLong("rc", rc)
            .addParam("mac", neighbor.getLladdr())
            .addLong("errno", errno);
    return rc == 0;
}

bool Netlink::delNeighbor(const Neighbor& neighbor, const std::string& ifname)
{
    ScopedLock guard(&facadeLock());
    if (ifname.empty())
        return false;
    const int rc = rtnl_neighbor_delete(handle_, familyOf(neighbor.getFamily() & 0xFF), neighbor.getLladdr().c_str(),
                                        neighbor.getDestination().c_str(), ifname.c_str());
    if (rc != 0)
        QVR_LOG_ERROR(logger(), "rtnl_neighbor_delete() returned for neighbor ")
            .addLong("rc", rc)
            .addParam("mac", neighbor.getLladdr())
            .addLong("errno", errno);
    return rc == 0;
}

bool Netlink::readWirelessAPs(WirelessAPMap& aps, const std::string& ifname)
{
    if (ifname.empty())
        return false;
    ScopedLock guard(&facadeLock());
    // An interface that is not in the wireless list is refused before any scan.
    if (!selectWireless(ifname))
        return false;
    QVR_LOG_INFO(logger(), "Wireless Scanning ...");
    rtnl_list* list = nullptr;
    const int rc = iwnl_scan_cb(ifname.c_str(), &list);
    if (rc != 0) {
        QVR_LOG_ERROR(logger(), "iwnl_scan_cb rc=").addLong("rc", rc);
        rtnl_list_free(list);
        return false;
    }
    for (const rtnl_list* node = list; node; node = node->next) {
        WirelessAccessPoint ap(static_cast<const iwnl_ap_info*>(node->data));
        // Entries are keyed by BSSID, and a BSSID seen twice keeps its first entry.
        aps.emplace(ap.getBssid(), ap);
    }
    rtnl_list_free(list);
    return true;
}

bool Netlink::findAssociatedAP(const WirelessAPMap& aps, WirelessAccessPoint& ap)
{
    // Returns the first associated access point in map order, leaving ap untouched when there is
    // none.
    for (const auto& [bssid, candidate] : aps) {
        if (candidate.isAssociated()) {
            ap = candidate;
            return true;
        }
    }
    return false;
}

std::string Netlink::accessPointsToJson(const WirelessAPMap& aps)
{
    std::string now;
    formatTimestamp(now, currentTimeMicros(), true, ' ');
    std::ostringstream out;
    out << "{ \"timestamp\" :\"" << now << "\",\"accesspoints\" : [";
    // Commas go only between entries.
    bool first = true;
    for (const auto& [bssid, ap] : aps) {
        if (!first)
            out << ",";
        first = false;
        ap.toJson(out);
    }
    return out.str();
}

bool Netlink::readWirelessClient(const WirelessAPMap& aps, WirelessClientInfo& info, const std::string& ifname)
{
    if (ifname.empty())
        return false;
    ScopedLock guard(&facadeLock());
    if (!selectWireless(ifname))
        return false;
    // Needs an associated access point in aps. Interface info and then station stats are stored
    // into info one after the other, so a later failure leaves the earlier part set.
    WirelessAccessPoint ap;
    if (!findAssociatedAP(aps, ap))
        return false;
    QVR_LOG_INFO(logger(), "Associated to ").addParam("BSSID", ap.getBssid()).addParam("interface", ifname);
    QVR_LOG_INFO(logger(), "Info ...");
    iwnl_interface_info interfaceInfo {};
    int rc = iwnl_info_cb(ifname.c_str(), &interfaceInfo);
    if (rc != 0) {
        QVR_LOG_ERROR(logger(), "iwnl_info_cb rc=").addLong("rc", rc);
        return false;
    }
    info.setInterfaceInfo(&interfaceInfo);
    QVR_LOG_INFO(logger(), "Stats ...");
    iwnl_station_info stationInfo {};
    // Station stats are looked up by the access point's MAC, not by the interface name.
    rc = iwnl_linkstats_cb(ap.getMac(), &stationInfo);
    if (rc != 0) {
        QVR_LOG_ERROR(logger(), "iwnl_linkstats_cb rc=").addLong("rc", rc);
        return false;
    }
    info.setStationInfo(&stationInfo);
    return true;
}

bool Netlink::getWirelessInterface(std::string& ifname)
{
    // ifname is left unchanged when nothing is selected, so the result is true if it already held
    // a name.
    if (const char* selected = iwnl_selected_interface())
        ifname = selected;
    return !ifname.empty();
}
