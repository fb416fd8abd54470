/*
 * Keeps lists of IP addresses, one per interface, for the local host and for each peer. There are
 * two kinds of list. local_addr_list is a pointer list of heap entries, and every function here
 * that touches it holds local_addr_lock. Per-peer lists start at an entry embedded in the owner:
 * the functions that take such a head fill it in place while it is empty, never unlink it, and
 * free only the entries behind it. Entries come from calloc and go back through free. Addresses
 * are compared by family and address bytes, with or without the port, through the sockaddr helpers
 * at the end.
 */
#include "hip/hip_addr.h"

#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/Clock.h"
#include "device/nk_bridge.h"
#include "hip/hip_conf.h"
#include "hip/hip_hi.h"
#include "hip/hip_util.h"

// Null when empty. New entries go at the tail.
addr_entry* local_addr_list = nullptr;
std::mutex local_addr_lock;

namespace {

// calloc zeroes the fields not set below, including next, preferred, lm_grp and relay_local, so
// the entry starts unlinked and not preferred.
addr_entry* newEntry(const sockaddr* addr, int if_index)
{
    auto* entry = static_cast<addr_entry*>(calloc(1, sizeof(addr_entry)));
    if (entry == nullptr)
        return nullptr;
    entry->addr = sockaddr_copy(addr);
    entry->if_index = if_index;
    entry->status = ADDR_NEW;
    entry->creation_time = static_cast<uint64_t>(Clock::monotonicMicros());
    return entry;
}

bool familyMatches(int wanted, int family)
{
    // A 0 on either side matches any family. A query for family 0 takes IPv4 and IPv6 alike, and
    // an empty head of family 0 passes every filter.
    return wanted == 0 || family == 0 || wanted == family;
}

} // namespace

int sockaddr_len_of(const sockaddr* addr)
{
    // 0 for a null address or any family but IPv4 and IPv6; callers use it as a copy and compare
    // length.
    if (addr == nullptr)
        return 0;
    if (addr->sa_family == AF_INET)
        return sizeof(sockaddr_in);
    if (addr->sa_family == AF_INET6)
        return sizeof(sockaddr_in6);
    return 0;
}

const uint8_t* sockaddr_addr_bytes(const sockaddr* addr, int* length)
{
    if (addr != nullptr && addr->sa_family == AF_INET) {
        *length = 4;
        return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
    }
    if (addr != nullptr && addr->sa_family == AF_INET6) {
        *length = 16;
        return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
    }
    *length = 0;
    return nullptr;
}

bool sockaddr_same_addr(const sockaddr* a, const sockaddr* b)
{
    int la = 0, lb = 0;
    const uint8_t* ba = sockaddr_addr_bytes(a, &la);
    const uint8_t* bb = sockaddr_addr_bytes(b, &lb);
    // Only family and address bytes count, not port or scope. A non-IP address on either side
    // gives false, even against itself.
    return ba != nullptr && bb != nullptr && a->sa_family == b->sa_family && memcmp(ba, bb, la) == 0;
}

bool sockaddr_same_endpoint(const sockaddr* a, const sockaddr* b)
{
    // Ports are compared as stored, in network order.
    return sockaddr_same_addr(a, b) && sockaddr_port(a) == sockaddr_port(b);
}

namespace {

// An entry is a duplicate only on the same interface: the same address on another if_index gets an
// entry of its own. Null for a null list, a non-IP or non-locator address, or a failed allocation.
// Because the list is not null, the loop runs at least once, so last is set before it is used
// below.
addr_entry* listAdd(addr_entry* list, const sockaddr* addr, int if_index, bool ports)
{
    if (list == nullptr || !sockaddr_is_ip(addr) || is_non_locator_address(addr))
        return nullptr;
    addr_entry* last = nullptr;
    for (addr_entry* entry = list; entry != nullptr; entry = entry->next) {
        const sockaddr* at = sockaddr_of(entry->addr);
        if (entry->if_index == if_index && (ports ? sockaddr_same_endpoint(at, addr) : sockaddr_same_addr(at, addr)))
            return entry;
        last = entry;
    }
    // A head with family 0 and nothing after it is the empty embedded entry, so it is filled in
    // place rather than an entry being appended.
    if (list->addr.ss_family == 0 && list->next == nullptr) {
        list->addr = sockaddr_copy(addr);
        list->if_index = if_index;
        list->status = ADDR_NEW;
        list->creation_time = static_cast<uint64_t>(Clock::monotonicMicros());
        return list;
    }
    addr_entry* entry = newEntry(addr, if_index);
    if (entry != nullptr)
        last->next = entry;
    return entry;
}

} // namespace

addr_entry* addr_list_add(addr_entry* list, const sockaddr* addr, int if_index)
{
    return listAdd(list, addr, if_index, false);
}

addr_entry* addr_list_add_endpoint(addr_entry* list, const sockaddr* addr, int if_index)
{
    return listAdd(list, addr, if_index, true);
}

void addr_list_unlink(addr_entry* list, addr_entry* entry)
{
    // The head is never removed, so a list always keeps its embedded first entry; an entry not
    // found is left alone.
    if (list == nullptr || entry == nullptr || entry == list)
        return;
    for (addr_entry* at = list; at->next != nullptr; at = at->next) {
        if (at->next == entry) {
            at->next = entry->next;
            free(entry);
            return;
        }
    }
}

void addr_list_free_tail(addr_entry* list)
{
    if (list == nullptr)
        return;
    // Everything after the head is freed; the head keeps its own address and status.
    addr_entry* entry = list->next;
    while (entry != nullptr) {
        addr_entry* next = entry->next;
        free(entry);
        entry = next;
    }
    list->next = nullptr;
}

void set_list_status(addr_entry* list, int status)
{
    for (addr_entry* entry = list; entry != nullptr; entry = entry->next)
        entry->status = status;
}

// Returns 1 for the first entry with both the status and the interface, copying its whole storage
// into out; 0 when none matches.
int find_by_status_and_index(addr_entry* list, int status, int if_index, sockaddr_storage* out)
{
    for (addr_entry* entry = list; entry != nullptr; entry = entry->next) {
        if (entry->status == status && entry->if_index == if_index) {
            if (out != nullptr)
                *out = entry->addr;
            return 1;
        }
    }
    return 0;
}

// Peer addresses sit every stride entries. With stride 2 and count 3, addrs[0], [2] and [4] are
// peer addresses, and [1], [3] and [5] are the local addresses paired with them for relay probing.
// The first non-IP address ends the merge. Entries already ADDR_ACTIVE keep that status; all
// others become ADDR_NEW.
void merge_peer_addresses(const sockaddr_storage* addrs, int count, hi_node* peer, int if_index, int stride)
{
    if (addrs == nullptr || peer == nullptr || stride < 1)
        return;
    bool probing = HCNF.relay_probe_interval.load() != 0;
    for (int i = 0; i < count; ++i) {
        const sockaddr* addr = sockaddr_of(addrs[i * stride]);
        if (!sockaddr_is_ip(addr))
            break;
        addr_entry* entry = addr_list_add(&peer->addrs, addr, if_index);
        if (entry == nullptr)
            continue;
        if (probing && stride > 1)
            entry->relay_local = addrs[i * stride + 1];
        if (entry->status != ADDR_ACTIVE)
            entry->status = ADDR_NEW;
    }
    addr_entry* first = &peer->addrs;
    // If the head still holds no IP address but entries follow it, the second entry, with its next
    // pointer, is copied over the head and then freed, so the head carries a real address.
    if (!sockaddr_is_ip(sockaddr_of(first->addr)) && first->next != nullptr) {
        addr_entry* second = first->next;
        *first = *second;
        free(second);
    }
}

void activate_relay_entry(addr_entry* list, const sockaddr* addr)
{
    // Exactly one entry is set active. The first choice is the first entry not deleted whose
    // stored sockaddr equals addr byte for byte over its family's length, port included; failing
    // that, the first entry on the relay interface. Other entries keep their status.
    addr_entry* chosen = nullptr;
    if (sockaddr_is_ip(addr)) {
        for (addr_entry* entry = list; entry != nullptr && chosen == nullptr; entry = entry->next) {
            if (entry->status != ADDR_DELETED && memcmp(&entry->addr, addr, sockaddr_len_of(addr)) == 0)
                chosen = entry;
        }
    }
    for (addr_entry* entry = list; entry != nullptr && chosen == nullptr; entry = entry->next) {
        if (entry->if_index == ADDR_IF_RELAY)
            chosen = entry;
    }
    if (chosen != nullptr)
        chosen->status = ADDR_ACTIVE;
}

void log_addrlist(const BasicLog::LogLevel* level, const char* prefix, const addr_entry* list)
{
    constexpr size_t kLine = 1024;
    static const char kTruncated[] = "... TRUNCATED!\n";
    char line[kLine];
    // snprintf returns the length it would have written, so used can pass kLine; that ends the
    // loop and the closing bracket is skipped.
    size_t used = static_cast<size_t>(snprintf(line, kLine, "%s [", prefix ? prefix : ""));
    for (const addr_entry* entry = list; entry != nullptr && used < kLine; entry = entry->next) {
        int n = snprintf(line + used, kLine - used, "(%s, idx:%d, pref:%d, lm_grp:%d) ",
                         hip_addr_to_str(sockaddr_of(entry->addr)), entry->if_index, entry->preferred, entry->lm_grp);
        if (n < 0) {
            nk_clog(level, "%s: snprintf error\n", "log_addrlist");
            return;
        }
        used += static_cast<size_t>(n);
    }
    if (used < kLine)
        used += static_cast<size_t>(snprintf(line + used, kLine - used, "]\n"));
    if (used >= kLine)
        memcpy(line + kLine - sizeof kTruncated, kTruncated, sizeof kTruncated);
    nk_clog(level, "%s", line);
}

// Among entries of a matching family, non-locators skipped on request, returns the first with
// preferred set, else the first at all. Iterating: *iterator is left at the entry after the one
// returned, and a null *iterator starts again from the head. When nothing matches, out is not
// touched, *iterator is set to null and -1 is returned.
int get_preferred_addr(const addr_entry* list, int family, int skip_non_locators, sockaddr_storage* out,
                       const addr_entry** iterator)
{
    const addr_entry* start = (iterator != nullptr && *iterator != nullptr) ? *iterator : list;
    const addr_entry* first = nullptr;
    const addr_entry* chosen = nullptr;
    for (const addr_entry* entry = start; entry != nullptr; entry = entry->next) {
        if (!familyMatches(family, entry->addr.ss_family))
            continue;
        if (skip_non_locators && is_non_locator_address(sockaddr_of(entry->addr)))
            continue;
        if (first == nullptr)
            first = entry;
        if (entry->preferred) {
            chosen = entry;
            break;
        }
    }
    if (chosen == nullptr)
        chosen = first;
    if (chosen == nullptr) {
        if (iterator != nullptr)
            *iterator = nullptr;
        return -1;
    }
    if (out != nullptr) {
        memset(out, 0, sizeof *out);
        int length = sockaddr_len_of(sockaddr_of(chosen->addr));
        // Only the family's length is copied onto the zeroed output; an unknown family copies the
        // whole storage.
        memcpy(out, &chosen->addr, length > 0 ? length : sizeof chosen->addr);
    }
    if (iterator != nullptr)
        *iterator = chosen->next;
    return 0;
}

int get_preferred_local_addr(int family, sockaddr_storage* out, const addr_entry** iterator)
{
    std::lock_guard<std::mutex> guard(local_addr_lock);
    // The lock covers only this scan: *iterator points into the shared list once it is released.
    return get_preferred_addr(local_addr_list, family, 1, out, iterator);
}

// The first entry with the same address on any interface and any port; -1 when none matches.
int addr_list_if_index(const addr_entry* list, const sockaddr* addr)
{
    for (const addr_entry* entry = list; entry != nullptr; entry = entry->next) {
        if (sockaddr_same_addr(sockaddr_of(entry->addr), addr))
            return entry->if_index;
    }
    return -1;
}

// Matches by address alone, whatever the interface. Returns 1 and fills the outputs that are not
// null from the first match; 0 otherwise.
int is_local_address(const sockaddr* addr, int* if_index, int* lm_grp)
{
    std::lock_guard<std::mutex> guard(local_addr_lock);
    for (const addr_entry* entry = local_addr_list; entry != nullptr; entry = entry->next) {
        if (sockaddr_same_addr(sockaddr_of(entry->addr), addr)) {
            if (if_index != nullptr)
                *if_index = entry->if_index;
            if (lm_grp != nullptr)
                *lm_grp = entry->lm_grp;
            return 1;
        }
    }
    return 0;
}

// Looks for the first local entry on the interface; lm_grp is written only when one is found.
int local_addr_value_by_ifindex(int if_index, int* lm_grp)
{
    std::lock_guard<std::mutex> guard(local_addr_lock);
    for (const addr_entry* entry = local_addr_list; entry != nullptr; entry = entry->next) {
        if (entry->if_index == if_index) {
            if (lm_grp != nullptr)
                *lm_grp = entry->lm_grp;
            return 1;
        }
    }
    return 0;
}

addr_entry* local_addr_add(const sockaddr* addr, int if_index)
{
    // These checks run before the lock is taken.
    if (!sockaddr_is_ip(addr) || is_non_locator_address(addr))
        return nullptr;
    std::lock_guard<std::mutex> guard(local_addr_lock);
    addr_entry** at = &local_addr_list;
    for (; *at != nullptr; at = &(*at)->next) {
        if ((*at)->if_index == if_index && sockaddr_same_addr(sockaddr_of((*at)->addr), addr))
            return *at;
    }
    *at = newEntry(addr, if_index);
    return *at;
}

void addr_list_remove(addr_entry** list, const sockaddr* addr, int if_index)
{
    addr_entry** at = list;
    while (*at != nullptr) {
        addr_entry* entry = *at;
        // With an address, the first entry having it on any interface is removed and the call
        // ends. Without one, every entry of if_index is removed, or every entry when if_index is
        // -1.
        bool match = addr != nullptr ? sockaddr_same_addr(sockaddr_of(entry->addr), addr)
                                     : (if_index == -1 || entry->if_index == if_index);
        if (match) {
            *at = entry->next;
            free(entry);
            if (addr != nullptr)
                return;
        } else {
            // The link advances only past kept entries, so a removed entry's successor is checked
            // next.
            at = &entry->next;
        }
    }
}

void local_addr_remove(const sockaddr* addr, int if_index)
{
    std::lock_guard<std::mutex> guard(local_addr_lock);
    addr_list_remove(&local_addr_list, addr, if_index);
}

sockaddr_storage sockaddr_copy(const sockaddr* addr)
{
    // Bytes past the family's length stay zero; an unknown family gives an all-zero storage of
    // family 0.
    sockaddr_storage out {};
    memcpy(&out, addr, sockaddr_len_of(addr));
    return out;
}

void sockaddr_set_port(sockaddr_storage* addr, uint16_t port_net)
{
    // port_net is stored as given, already in network order; other families are left unchanged.
    if (addr->ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(addr)->sin_port = port_net;
    else if (addr->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(addr)->sin6_port = port_net;
}

uint16_t sockaddr_port(const sockaddr* addr)
{
    // Returns the port in network order; 0 for families other than IPv4 and IPv6.
    if (addr->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(addr)->sin_port;
    if (addr->sa_family == AF_INET6)
        return reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port;
    return 0;
}
