/*
 * Keeps a packet path's overlay MAC, its addresses and its routes, and answers ARP for those
 * addresses. An address counts as on-link when it equals a domain address once both are masked to
 * that address's own length. Route lookup walks the route set in its ordering and takes the first
 * route whose destination contains the address. Resolution follows route gateways recursively
 * within the same domain, with a depth limit. The ARP reply checks a request against the addresses
 * and then rewrites the frame in place.
 */
#include "datapath/L3Domain.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "datapath/pkt_path.h"
#include "datapath/pktbuf.h"
#include "device/nk_bridge.h"

namespace {

bool sameSubnet(IpAddr a, IpAddr b, unsigned length)
{
    a.applyPrefixLength(length);
    b.applyPrefixLength(length);
    return a == b;
}

// The domain address that shares a subnet with addr (under its own length).
const IpPrefix* onLinkAddress(const L3Domain* domain, const IpAddr& addr)
{
    // The iteration order of an unordered_map is unspecified, so when several subnets contain
    // addr, which prefix comes back is not fixed.
    for (const auto& [address, prefix] : domain->addresses) {
        if (sameSubnet(addr, address, prefix.length()))
            return &prefix;
    }
    return nullptr;
}

// A destination stored with host bits set matches nothing: the masked address
// is compared with the destination as stored.
const L3Route* firstContainingRoute(const L3Domain* domain, const IpAddr& addr)
{
    IpAddr masked;
    // The masked address is recomputed only when the length changes from one route to the next; -1
    // forces a mask on the first route of the right family.
    int maskedLength = -1;
    for (const L3Route& route : domain->routes) {
        if (route.destination.family() != addr.family())
            continue;
        if (maskedLength != route.destination.length()) {
            masked = addr;
            masked.applyPrefixLength(route.destination.length());
            maskedLength = route.destination.length();
        }
        if (masked == route.destination.address())
            return &route;
    }
    return nullptr;
}

const IpPrefix* resolveWithin(const L3Domain* domain, const IpAddr& addr, int depth)
{
    // Depths 0 through 8 are tried, so a gateway chain that loops ends with null after nine
    // lookups instead of recursing forever.
    if (addr.family() != AF_INET || depth > L3DOMAIN_RESOLVE_DEPTH)
        return nullptr;
    if (const IpPrefix* own = onLinkAddress(domain, addr))
        return own;
    const L3Route* route = firstContainingRoute(domain, addr);
    return route == nullptr ? nullptr : resolveWithin(domain, route->gateway, depth + 1);
}

} // namespace

L3Domain* l3domain_create(const char* mac_text)
{
    // Returns null when the allocation fails. A null text leaves the MAC default-constructed.
    auto* domain = new (std::nothrow) L3Domain();
    if (domain != nullptr && mac_text != nullptr)
        domain->mac = MacAddr::fromText(mac_text);
    return domain;
}

void l3domain_free(L3Domain* domain)
{
    delete domain;
}

bool l3domain_add_addr(L3Domain* domain, const char* text)
{
    if (domain == nullptr || text == nullptr)
        return false;
    IpPrefix prefix = IpPrefix::fromString(text);
    if (!prefix.isSet() || prefix.length() == ADDR_UNKNOWN)
        return false;
    // try_emplace never overwrites, so the same address with a different length is also refused.
    return domain->addresses.try_emplace(prefix.address(), prefix).second;
}

bool l3domain_del_addr(L3Domain* domain, const IpPrefix& prefix)
{
    if (domain == nullptr)
        return false;
    auto it = domain->addresses.find(prefix.address());
    // A matching address with another length is left in place.
    if (it == domain->addresses.end() || it->second.length() != prefix.length())
        return false;
    domain->addresses.erase(it);
    return true;
}

bool l3domain_add_route(L3Domain* domain, const char* destination, const char* gateway)
{
    if (domain == nullptr || destination == nullptr || gateway == nullptr)
        return false;
    L3Route route {IpPrefix::fromString(destination), IpAddr::fromString(gateway)};
    // The gateway is checked only now; deleting its address later leaves the route in the set.
    if (onLinkAddress(domain, route.gateway) == nullptr)
        return false;
    // The set orders routes by destination alone, so a second route to the same destination is
    // refused whatever its gateway.
    return domain->routes.insert(route).second;
}

bool l3domain_del_route(L3Domain* domain, const IpPrefix& destination)
{
    if (domain == nullptr)
        return false;
    // The ordering ignores the gateway, so an unset one is enough to find the route.
    return domain->routes.erase(L3Route {destination, IpAddr()}) > 0;
}

IpAddr l3domain_next_hop(const L3Domain* domain, const IpAddr& addr)
{
    if (domain == nullptr || addr.family() != AF_INET)
        return IpAddr();
    if (onLinkAddress(domain, addr) != nullptr)
        return addr;
    const L3Route* route = firstContainingRoute(domain, addr);
    // Only one hop is followed here, unlike l3domain_resolve.
    return route == nullptr ? IpAddr() : route->gateway;
}

const IpPrefix* l3domain_resolve(const L3Domain* domain, const IpAddr& addr)
{
    return domain == nullptr ? nullptr : resolveWithin(domain, addr, 0);
}

const L3Domain* l3domain_arp_target(const L3Domain* domain, const IpAddr& sender, const IpAddr& target)
{
    if (domain == nullptr)
        return nullptr;
    auto it = domain->addresses.find(target);
    if (it == domain->addresses.end() || !sameSubnet(sender, target, it->second.length()))
        return nullptr;
    return domain;
}

// Ethernet II with an ARP packet for IPv4 over Ethernet:
//
//   0        6        12     14    16    18  19  20    22       28      32       38      42
//   | dst    | src    | 0806 | htype=1 | ptype=0800 | 6 | 4 | oper | sha | spa | tha | tpa |
bool l3domain_arp_reply(const L3Domain* domain, pkt_buf* pkt)
{
    // The frame must span 42 bytes, the end of the target IP, both in its length and within the
    // buffer.
    if (domain == nullptr || pkt->len <= 41 || pkt->offset < 0 || pkt->offset + 42 > BUFF_LEN)
        return false;
    uint8_t* f = pkt->data + pkt->offset;
    static const uint8_t arpRequestHeader[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
    // Ten bytes from offset 12 must match the request header in the layout above, so only requests
    // are rewritten.
    if (std::memcmp(f + 12, arpRequestHeader, sizeof arpRequestHeader) != 0)
        return false;
    // The sender hardware address must equal the Ethernet source.
    if (std::memcmp(f + 22, f + 6, 6) != 0)
        return false;
    IpAddr sender(f + 28, AF_INET);
    IpAddr target(f + 38, AF_INET);
    if (l3domain_arp_target(domain, sender, target) == nullptr)
        return false;
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t* own = domain->mac.bytes();
    if (std::memcmp(f, broadcast, 6) != 0 && std::memcmp(f, own, 6) != 0)
        return false;

    // Copies are kept because the rewrite overwrites the source MAC and the sender IP before they
    // are written to their new places.
    uint8_t requester[6];
    uint8_t senderIp[4];
    std::memcpy(requester, f + 6, 6);
    std::memcpy(senderIp, f + 28, 4);
    std::memcpy(f, requester, 6);
    std::memcpy(f + 6, own, 6);
    f[21] = 2;
    std::memcpy(f + 22, own, 6);
    // The reply's sender IP is the requested address, and its target pair is the requester.
    std::memcpy(f + 28, f + 38, 4);
    std::memcpy(f + 32, requester, 6);
    std::memcpy(f + 38, senderIp, 4);
    pkt->in_port_group_id = 0;
    return true;
}

void l3domain_dump(const L3Domain* domain, FILE* out)
{
    if (domain == nullptr || out == nullptr)
        return;
    fprintf(out, "MAC Address:\n    %s\n\nIP Addresses:\n", macToString(domain->mac).c_str());
    for (const auto& [address, prefix] : domain->addresses)
        fprintf(out, "    %s/%u\n", address.toString().c_str(), unsigned(prefix.length()));
    fprintf(out, "\nRoutes:\n");
    for (const L3Route& route : domain->routes)
        fprintf(out, "    %s/%u via %s\n", route.destination.addrToString().c_str(),
                unsigned(route.destination.length()), route.gateway.toString().c_str());
}

L3Domain* setup_lsi_l3_domain()
{
    const char* caller = "setup_lsi_l3_domain";
    const char* macText = pkt_path_own_mac_text();
    L3Domain* domain = l3domain_create(macText);
    if (domain == nullptr) {
        nk_clog(BasicLog::INFO, "%s: failed to initialize L3 domain with %s\n", caller, macText);
        return nullptr;
    }
    in_addr lsi {pkt_path_own_lsi()};
    char text[INET_ADDRSTRLEN + 3];
    inet_ntop(AF_INET, &lsi, text, INET_ADDRSTRLEN);
    strcat(text, "/8");
    if (!l3domain_add_addr(domain, text)) {
        nk_clog(BasicLog::INFO, "%s: failed to add %s to L3 domain\n", caller, text);
        // On failure the domain is freed, so the caller gets null with nothing to release.
        l3domain_free(domain);
        return nullptr;
    }
    return domain;
}
