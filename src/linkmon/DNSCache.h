#pragma once

// Names of ping targets turned into one IPv4 and one IPv6 address by two
// runs of `dig` (an A query, then an AAAA query), optionally against the
// monitored link's own DNS servers, kept per name for 180 seconds. Address
// literals come back at once and are never stored; failed resolutions are
// not stored either, so the next run asks again.
//
// Used from the monitor workers at once: `mutex` guards `entries` only and is
// never held while dig runs.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "netlink/IpAddr.h"

struct DNSCacheEntry {
    IpAddr addr4;
    IpAddr addr6;
    // Wall-clock microseconds of the store.
    int64_t createdUs = 0;
};

class DNSCache {
public:
    DNSCache() = default;
    virtual ~DNSCache() = default;
    DNSCache(const DNSCache&) = delete;
    DNSCache& operator=(const DNSCache&) = delete;

    // From the cache alone: true for a literal or a fresh entry. A stale
    // entry (older than 180 s, or stamped after now) is dropped.
    bool lookup(const std::string& name, IpAddr& addr4, IpAddr& addr6);
    // Both queries, then the entry when either found an address. A name that
    // is neither a host name nor a literal runs nothing.
    bool resolve(const std::string& name, const std::vector<IpAddr>& dnsServers, const IpAddr& source, IpAddr& addr4,
                 IpAddr& addr6);

    // The words dig runs with; `kind` 0 any record type, AF_INET A records,
    // anything else AAAA records.
    static std::vector<std::string> digArguments(const std::vector<IpAddr>& dnsServers, const IpAddr& source,
                                                 const std::string& name, int kind);
    // The same words as one line, as the log shows it.
    static std::string makeDigCommand(const std::vector<IpAddr>& dnsServers, const IpAddr& source,
                                      const std::string& name, int kind);
    // dig's "+short" answer: the last address of each family wins; alias
    // lines (ending in ".") and anything else are skipped.
    static bool parseDigOutput(const std::string& output, IpAddr& addr4, IpAddr& addr6);
    // Letter-digit-hyphen labels of 1 to 63 characters, at most 253 in all:
    // what may reach dig as a name.
    static bool isHostName(const std::string& name);

private:
    std::map<std::string, DNSCacheEntry> entries;
    std::mutex mutex;
};

// The process's one cache; never destroyed.
extern DNSCache* const dnsCache;
