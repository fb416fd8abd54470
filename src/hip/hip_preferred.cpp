// The preferred underlay address: picked from the master interface or the
// host's first usable IPv4 address, marked in the local list and reported to
// the configuration plug-in.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>
#include <mutex>
#include <string>

#include "device/StatsReportingUnderlay.h"
#include "device/nk_bridge.h"
#include "hip/hip_addr.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_hi.h"
#include "hip/hip_netlink.h"
#include "hip/hip_util.h"

namespace {

// Both limits count the single spaces that join entries, as the check in report_underlay_addresses
// shows.
constexpr size_t kAddressesMax = 459; // characters of the reported address list
constexpr size_t kNamesMax = 159; // characters of the reported interface names

bool linkLocalV4(const sockaddr* addr)
{
    if (addr->sa_family != AF_INET)
        return false;
    uint32_t host = ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
    return (host >> 16) == 0xa9fe; // 169.254.0.0/16
}

// Only the IPv4 all-zero address matches; IPv6 always gives false.
bool zeroV4(const sockaddr* addr)
{
    return addr->sa_family == AF_INET && reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr == 0;
}

} // namespace

// Holds local_addr_lock and flags only the first entry whose address matches, ignoring ports.
// Returns 1 on a match and 0 when none matches.
int mark_preferred_address(const sockaddr* addr)
{
    std::lock_guard<std::mutex> guard(local_addr_lock);
    for (addr_entry* e = local_addr_list; e != nullptr; e = e->next) {
        if (sockaddr_same_addr(sockaddr_of(e->addr), addr)) {
            e->preferred = 1;
            return 1;
        }
    }
    return 0;
}

// Joins the addresses and interface names of the preferred local entries with spaces. It stops at
// the first entry that would push either string past its limit. When no entry is added, nothing is
// reported and 0 is returned.
int report_underlay_addresses()
{
    std::string addresses;
    std::string names; // for statistics reporting
    {
        std::lock_guard<std::mutex> guard(local_addr_lock);
        for (const addr_entry* e = local_addr_list; e != nullptr; e = e->next) {
            if (!e->preferred)
                continue;
            std::string text = hip_addr_to_str(sockaddr_of(e->addr));
            char name[IF_NAMESIZE] = "";
            // An index with no interface name is reported as "unknown".
            std::string ifname = if_indextoname(static_cast<unsigned>(e->if_index), name) != nullptr ? name : "unknown";
            // Example: addresses holds 10 characters and text holds 12, so 10 + 1 separator + 12 =
            // 23 is compared with 459.
            if (addresses.size() + !addresses.empty() + text.size() > kAddressesMax ||
                names.size() + !names.empty() + ifname.size() > kNamesMax)
                break;
            addresses += (addresses.empty() ? "" : " ") + text;
            names += (names.empty() ? "" : " ") + ifname;
        }
    }
    if (addresses.empty())
        return 0;
    hipcfg_setUnderlayIpAddress(addresses.c_str());
    StatsReportingFeature::setStatsReportingUnderlay(names);
    return 1;
}

int select_preferred_address()
{
    const char* master = HCNF.master_interface;
    nk_clog(BasicLog::INFO, "master interface = %s\n", master);
    // An empty name or an auto setting gives index 0, which goes straight to the getifaddrs
    // fallback.
    unsigned masterIndex = master[0] != '\0' && !hip_master_is_auto(master) ? if_nametoindex(master) : 0;
    if (masterIndex != 0) {
        addr_entry* v4 = nullptr;
        addr_entry* v6 = nullptr;
        // A unique_lock is used so the lock can be released before report_underlay_addresses,
        // which takes local_addr_lock itself.
        std::unique_lock<std::mutex> guard(local_addr_lock);
        for (addr_entry* e = local_addr_list; e != nullptr; e = e->next) {
            const sockaddr* addr = sockaddr_of(e->addr);
            if (e->if_index != static_cast<int>(masterIndex) || is_non_locator_address(addr))
                continue;
            // IPv4 takes the first master-interface entry that is neither zero nor link-local.
            // IPv6 takes the first entry of its family with no further filter.
            if (v4 == nullptr && addr->sa_family == AF_INET && !zeroV4(addr) && !linkLocalV4(addr))
                v4 = e;
            if (v6 == nullptr && addr->sa_family == AF_INET6)
                v6 = e;
        }
        if (v4 != nullptr) {
            v4->preferred = 1;
            nk_clog(BasicLog::INFO, "%s selected as the preferred IPv4 address\n",
                    hip_addr_to_str(sockaddr_of(v4->addr)));
        } else {
            nk_clog(BasicLog::WARNING, "%s\n", "select preferred no bestv4");
        }
        if (v6 != nullptr) {
            v6->preferred = 1;
            nk_clog(BasicLog::INFO, "%s selected as the preferred IPv6 address\n",
                    hip_addr_to_str(sockaddr_of(v6->addr)));
        }
        guard.unlock();
        // When nothing was found, or nothing could be reported, selection falls through to the
        // host-wide search.
        if ((v4 != nullptr || v6 != nullptr) && report_underlay_addresses() == 1)
            return 1;
    }

    // If getifaddrs fails, the list is empty, the loop does not run and the function returns 0.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        list = nullptr;
    const ifaddrs* chosen = nullptr;
    for (const ifaddrs* a = list; a != nullptr && chosen == nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        if (is_non_locator_address(a->ifa_addr) || linkLocalV4(a->ifa_addr) || zeroV4(a->ifa_addr))
            continue;
        if (std::strncmp(a->ifa_name, "tap", 3) == 0 || std::strncmp(a->ifa_name, "hip", 3) == 0)
            continue;
        chosen = a;
    }
    if (chosen == nullptr) {
        freeifaddrs(list);
        nk_clog(BasicLog::INFO, "Could not select preferred address/interface\n");
        return 0;
    }
    // The text, name and address are copied out before freeifaddrs, because chosen points into
    // that list.
    std::string text = hip_addr_to_str(chosen->ifa_addr);
    std::string name = chosen->ifa_name;
    sockaddr_storage addr {};
    // Only sockaddr_in bytes are copied, since chosen is always AF_INET.
    memcpy(&addr, chosen->ifa_addr, sizeof(sockaddr_in));
    freeifaddrs(list);
    // The fallback reports the single address without the length limits. It returns 1 even when
    // the address is missing from the local list and mark_preferred_address marks nothing.
    hipcfg_setUnderlayIpAddress(text.c_str());
    StatsReportingFeature::setStatsReportingUnderlay(name);
    if (mark_preferred_address(sockaddr_of(addr)) == 1)
        nk_clog(BasicLog::INFO, "%s selected as the preferred address (2).\n", text.c_str());
    nk_clog(BasicLog::INFO, "Preferred address selected: %s, interface: %s\n", text.c_str(), name.c_str());
    return 1;
}
