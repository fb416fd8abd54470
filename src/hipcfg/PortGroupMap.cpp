/*
 * Maps LAN prefixes to port-group ids, stored in a multimap ordered by prefix length, longest
 * first. A lookup scans from the longest length down and stops once it passes the first length
 * that matched.
 */
#include "hipcfg/PortGroupMap.h"

#include <sys/socket.h>

void PortGroupMap::set(const JsonArray& map)
{
    // Clearing first means that a message whose elements are all skipped leaves an empty map.
    entries.clear();
    for (const JsonNode* element : map) {
        const JsonArray* groups = element->getArray("groups");
        IpPrefix prefix = IpPrefix::fromString(element->getString("ip"));
        uint8_t mask[16];
        // An element is also skipped when maskBytes rejects its family and length.
        if (groups == nullptr || !prefix.isSet() || !IpAddr::maskBytes(prefix.family(), prefix.length(), mask))
            continue;
        for (const JsonNode* id : *groups) {
            if (id->asNum() != nullptr)
                entries.emplace(prefix.length(), std::make_pair(prefix, id->intValue()));
        }
    }
}

void PortGroupMap::lookup(const IpAddr& address, std::set<int>& out) const
{
    bool found = false;
    unsigned foundLength = 0;
    for (const auto& [length, entry] : entries) {
        // Entries are sorted by descending length, so a shorter length can never be the longest
        // match; entries of equal length keep being added.
        if (found && length < foundLength)
            break;
        if (entry.first.family() != address.family())
            continue;
        IpAddr masked = address;
        // The address is masked to the entry's length before comparing it with the stored prefix
        // address.
        masked.applyPrefixLength(length);
        if (masked == entry.first.address()) {
            out.insert(entry.second);
            found = true;
            foundLength = length;
        }
    }
}
