#pragma once

// Address lists: the host's own underlay addresses (local_addr_list) and the
// locator list of every host identity. Plain singly linked records; the first
// entry of an identity's list is embedded in the identity.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>

#include "common/BasicLog.h"

enum addr_status {
    ADDR_NEW = 0, // own: not yet announced; peer: not yet verified
    ADDR_ACTIVE = 1,
    ADDR_DEPRECATED = 2, // peer locator dropped or expired, address check under way
    ADDR_DELETED = 3,
};

constexpr int ADDR_IF_RELAY = -1; // if_index of a relay entry in a peer list

struct addr_entry {
    sockaddr_storage addr; // port included
    // A relay entry of a peer list: the local address to use towards the relay.
    sockaddr_storage relay_local;
    int if_index; // 0 unknown, ADDR_IF_RELAY for a relay entry
    uint32_t lifetime; // seconds a peer locator stays valid; 0 no limit
    int status; // addr_status
    int preferred;
    uint32_t nonce; // sent in an address check to this peer address
    uint64_t creation_time; // monotonic µs of creation or last status change
    int lm_grp; // link-management group; -1 when set by a platform change
    addr_entry* next;
};

// The host's addresses, guarded by local_addr_lock. Unusable addresses
// (is_non_locator_address) never enter it.
extern addr_entry* local_addr_list;
extern std::mutex local_addr_lock;

// Bytes of the socket address of that family: 16 for IPv4, 28 for IPv6, else 0.
int sockaddr_len_of(const sockaddr* addr);
// The address bytes (4 or 16) and their number, or none.
const uint8_t* sockaddr_addr_bytes(const sockaddr* addr, int* length);
// Same family and address bytes; ports are not compared.
bool sockaddr_same_addr(const sockaddr* a, const sockaddr* b);
// Same family, address bytes and port.
bool sockaddr_same_endpoint(const sockaddr* a, const sockaddr* b);
// The storage as the socket address it holds.
inline const sockaddr* sockaddr_of(const sockaddr_storage& s)
{
    return reinterpret_cast<const sockaddr*>(&s);
}
inline sockaddr* sockaddr_of(sockaddr_storage& s)
{
    return reinterpret_cast<sockaddr*>(&s);
}
inline bool sockaddr_is_ip(const sockaddr* addr)
{
    return addr != nullptr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6);
}
// A copy of the address as long as its family says; zero after it.
sockaddr_storage sockaddr_copy(const sockaddr* addr);
// ---- Ports
// The UDP port of an IPv4 or IPv6 address in network order; 0 for others.
uint16_t sockaddr_port(const sockaddr* addr);
// Sets the port (network order) of an IPv4 or IPv6 address; others stay.
void sockaddr_set_port(sockaddr_storage* addr, uint16_t port_net);

// ---- List operations (no locking)

// The entry with that interface index and address, or a new one appended
// (status ADDR_NEW); none for an unusable address. An empty embedded head
// (family 0) is filled in place.
addr_entry* addr_list_add(addr_entry* list, const sockaddr* addr, int if_index);
// As addr_list_add, where an entry matches only with the same port too: a
// peer seen from another port is another locator.
addr_entry* addr_list_add_endpoint(addr_entry* list, const sockaddr* addr, int if_index);
// Removes the entry with that address from a list whose head is a pointer
// (not an embedded entry); without an address every entry of the interface
// (-1: all entries).
void addr_list_remove(addr_entry** list, const sockaddr* addr, int if_index);
// Unlinks and frees an entry that is not the list's first.
void addr_list_unlink(addr_entry* list, addr_entry* entry);
// Frees every allocated entry behind the embedded head.
void addr_list_free_tail(addr_entry* list);
void set_list_status(addr_entry* list, int status);
// 1 and the address of the first entry of that status and index, else 0.
int find_by_status_and_index(addr_entry* list, int status, int if_index, sockaddr_storage* out);
// Merges configured (if_index 0) or relay (ADDR_IF_RELAY) addresses into a
// peer's list. With relay pairs, each address slot is followed by the local
// address to use towards it (step 2: slot stride 2).
struct hi_node;
void merge_peer_addresses(const sockaddr_storage* addrs, int count, hi_node* peer, int if_index, int stride);
// Marks active the first non-deleted entry equal to the address (whole socket
// address), else the first relay entry; without an address, the first relay
// entry.
void activate_relay_entry(addr_entry* list, const sockaddr* addr);
void log_addrlist(const BasicLog::LogLevel* level, const char* prefix, const addr_entry* list);

// ---- Look-ups

// From the iterator's entry (or the head), among entries of the family (0
// matches any) that are locators when skip_non_locators is set: the first
// preferred one, else the first one. 0 with the address copied out and the
// iterator moved past it; -1 with the iterator cleared when none. After the
// last entry the iterator is none again and the next call starts over at the
// head: a caller walking the list stops when a call leaves it none.
int get_preferred_addr(const addr_entry* list, int family, int skip_non_locators, sockaddr_storage* out,
                       const addr_entry** iterator);
int get_preferred_local_addr(int family, sockaddr_storage* out, const addr_entry** iterator);
// The interface index of the first entry with that address, else -1.
int addr_list_if_index(const addr_entry* list, const sockaddr* addr);
// 1 with the interface index and link-management group when the address is a
// local one, else 0.
int is_local_address(const sockaddr* addr, int* if_index, int* lm_grp);
// 1 with the link-management group of the first local entry of that
// interface, else 0.
int local_addr_value_by_ifindex(int if_index, int* lm_grp);

// ---- The local address list

addr_entry* local_addr_add(const sockaddr* addr, int if_index);
// Removes the entry with that address; without an address every entry of the
// interface (-1: all entries).
void local_addr_remove(const sockaddr* addr, int if_index);
