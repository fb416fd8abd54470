#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>

#include "netlink/IpAddr.h"
#include "netlink/MacAddr.h"

// The flow key of a policy verdict: the frame's ingress port group (-1 from
// the overlay), its MAC addresses, VLAN id and IP addresses. A plain value
// that the cache copies around; keys compare by all six fields.
struct PolicyCacheKey {
    PolicyCacheKey() = default;
    // The reply flow of `other` entering on port group `portGroup`.
    PolicyCacheKey(const PolicyCacheKey& other, int32_t portGroup);

    // The key of an Ethernet frame (destination MAC first). False when the
    // frame is shorter than the fields the key reads: such a frame has no
    // trustworthy key and must be dropped, never cached.
    //
    //   | dst MAC 6 | src MAC 6 | [0x8100 | TCI 2] | EtherType 2 | payload
    //   IPv4: src at payload+12, dst at +16; IPv6: +8, +24;
    //   ARP: sender protocol address at +14, target at +24.
    static bool fromFrame(int32_t portGroup, const uint8_t* frame, size_t length, PolicyCacheKey& out);

    // "[portGroup, srcMac, dstMac, vlanId, srcIp, dstIp]".
    std::string toString() const;
    void print(std::ostream& out) const;

    bool operator==(const PolicyCacheKey& o) const
    {
        return portGroup == o.portGroup && srcMac == o.srcMac && dstMac == o.dstMac && vlanId == o.vlanId &&
               srcIp == o.srcIp && dstIp == o.dstIp;
    }

    int32_t portGroup = 0;
    MacAddr srcMac;
    MacAddr dstMac;
    uint16_t vlanId = 0; // 12 bits of the 802.1Q tag, 0 when untagged
    IpAddr srcIp; // unset when the frame carries none
    IpAddr dstIp;
};

static_assert(std::is_trivially_copyable_v<PolicyCacheKey>);

struct PolicyCacheKeyHash {
    size_t operator()(const PolicyCacheKey& k) const
    {
        uint64_t seed = 0;
        seed = combineHash64(seed, static_cast<uint64_t>(static_cast<int64_t>(k.portGroup)));
        seed = combineHash64(seed, MacAddrHash()(k.srcMac));
        seed = combineHash64(seed, MacAddrHash()(k.dstMac));
        seed = combineHash64(seed, k.vlanId);
        seed = combineHash64(seed, IpAddrHash()(k.srcIp));
        seed = combineHash64(seed, IpAddrHash()(k.dstIp));
        return seed;
    }

    static uint64_t combineHash64(uint64_t seed, uint64_t v)
    {
        return seed ^ (v + 0x9e3779b9u + (seed << 6) + (seed >> 2));
    }
};
