#pragma once

#include <functional>
#include <map>
#include <set>
#include <utility>

#include "common/JsonNode.h"
#include "netlink/IpAddr.h"
#include "netlink/IpPrefix.h"

// Which local port groups serve which LAN subnet, from the last
// "port_group_mapping" message. An address belongs to the port groups of its
// longest matching prefix length; several entries of that length add up.
class PortGroupMap {
public:
    // Replaces the whole mapping with the elements of "map" ({"ip": prefix,
    // "groups": [ids]}); elements whose "ip" does not parse, without "groups",
    // and group ids that are not numbers are skipped.
    void set(const JsonArray& map);
    void clear() { entries.clear(); }
    bool empty() const { return entries.empty(); }

    // Adds the ids of the port groups serving the address to out. A prefix is
    // kept as given: one with host bits set never matches.
    void lookup(const IpAddr& address, std::set<int>& out) const;

private:
    // Prefix length -> (prefix, port-group id), longest first.
    std::multimap<unsigned, std::pair<IpPrefix, int>, std::greater<unsigned>> entries;
};
