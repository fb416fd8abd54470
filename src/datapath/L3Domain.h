#pragma once

// The L3 domain of a packet path: the device's overlay MAC and the addresses
// it answers ARP for through the tunnel (the own LSI with prefix length 8),
// with an optional route list. Built once when the packet path is made and
// only read afterwards, by that packet path's thread alone.

#include <cstdio>
#include <set>
#include <unordered_map>

#include "netlink/IpPrefix.h"
#include "netlink/MacAddr.h"

struct pkt_buf;

struct L3Route {
    IpPrefix destination;
    IpAddr gateway;
    // Ordered by destination alone: one route per destination.
    bool operator<(const L3Route& o) const { return destination < o.destination; }
};

struct L3Domain {
    MacAddr mac;
    // One entry per address; the prefix keeps the address's own length.
    std::unordered_map<IpAddr, IpPrefix, IpAddrHash> addresses;
    std::set<L3Route> routes;
};

// How deep l3domain_resolve follows gateways: a route whose gateway is only
// reached through itself must not recurse without end.
constexpr int L3DOMAIN_RESOLVE_DEPTH = 8;

// A new empty domain; a MAC text that does not parse gives the all-zero MAC.
L3Domain* l3domain_create(const char* mac_text);
void l3domain_free(L3Domain* domain);
// "a.b.c.d/len" (no "/": 32 or 128). True when the address was not yet in the
// domain and has been added.
bool l3domain_add_addr(L3Domain* domain, const char* text);
// True when the address was present with the same length and is removed.
bool l3domain_del_addr(L3Domain* domain, const IpPrefix& prefix);
// True when the gateway shares a subnet with one of the domain's addresses
// and the destination had no route yet.
bool l3domain_add_route(L3Domain* domain, const char* destination, const char* gateway);
bool l3domain_del_route(L3Domain* domain, const IpPrefix& destination);
// IPv4 only: the address itself when on-link, else the gateway of the first
// route containing it; the unset address otherwise.
IpAddr l3domain_next_hop(const L3Domain* domain, const IpAddr& addr);
// IPv4 only: the domain address through which addr is reached, or none.
const IpPrefix* l3domain_resolve(const L3Domain* domain, const IpAddr& addr);
// The domain when target is one of its addresses and sender is in the same
// subnet as target under that address's length; else none.
const L3Domain* l3domain_arp_target(const L3Domain* domain, const IpAddr& sender, const IpAddr& target);
// Rewrites an ARP request for one of the domain's addresses into the reply
// in place; true when it did.
bool l3domain_arp_reply(const L3Domain* domain, pkt_buf* pkt);
void l3domain_dump(const L3Domain* domain, FILE* out);

// The domain of a packet path: the own MAC and the own LSI with length 8, or
// none (logged).
L3Domain* setup_lsi_l3_domain();
