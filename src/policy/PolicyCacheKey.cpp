/*
 * Builds the policy cache's flow keys from raw Ethernet frames and prints them. fromFrame reads
 * both MACs and at most one 802.1Q tag. For IPv4, IPv6 and ARP payloads it also reads the two
 * addresses at the offsets layoutOf gives. The reply-flow constructor swaps each pair, so the key
 * of the return direction can be stored before that traffic arrives.
 */
#include "policy/PolicyCacheKey.h"

#include <netinet/in.h>

#include <ostream>
#include <sstream>

#include "hip/hip_util.h"

namespace {

constexpr size_t kMacHeader = 12;
constexpr size_t kEtherTypeLength = 2;
constexpr size_t kTagLength = 4;

constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeIpv6 = 0x86dd;
constexpr uint16_t kEtherTypeArp = 0x0806;

// Where the two addresses sit in the payload, and how far the payload must
// reach for both to be inside it.
struct AddressLayout {
    int family;
    size_t src;
    size_t dst;
    size_t size;
};

// Any other EtherType returns false and leaves out untouched. Example: ARP needs 24 + 4 = 28
// payload bytes.
bool layoutOf(uint16_t etherType, AddressLayout& out)
{
    switch (etherType) {
    case kEtherTypeIpv4:
        out = {AF_INET, 12, 16, 4};
        return true;
    case kEtherTypeIpv6:
        out = {AF_INET6, 8, 24, 16};
        return true;
    case kEtherTypeArp:
        out = {AF_INET, 14, 24, 4};
        return true;
    default:
        return false;
    }
}

} // namespace

// A reply frame entering on portGroup carries swapped MACs and IPs and the same VLAN, so its key
// compares equal to this one.
PolicyCacheKey::PolicyCacheKey(const PolicyCacheKey& other, int32_t portGroup)
    : portGroup(portGroup), srcMac(other.dstMac), dstMac(other.srcMac), vlanId(other.vlanId), srcIp(other.dstIp),
      dstIp(other.srcIp)
{
}

bool PolicyCacheKey::fromFrame(int32_t portGroup, const uint8_t* frame, size_t length, PolicyCacheKey& out)
{
    // Reset first, so an early return leaves no field of an earlier key behind: addresses unset,
    // VLAN 0, and portGroup 0 for a frame too short for the MAC header.
    out = PolicyCacheKey();
    if (frame == nullptr || length < kMacHeader + kEtherTypeLength)
        return false;
    out.portGroup = portGroup;
    out.dstMac.assign(frame);
    out.srcMac.assign(frame + 6);
    size_t payload = kMacHeader + kEtherTypeLength;
    uint16_t etherType = read_be16(frame + kMacHeader);
    // One tag only: an 802.1ad outer tag (0x88a8) is not looked into.
    if (etherType == kEtherTypeVlan) {
        if (length < kMacHeader + kTagLength + kEtherTypeLength)
            return false;
        // The VLAN id is the low 12 bits of the TCI, with priority and DEI bits dropped. Example:
        // TCI 0x2064 gives 100.
        out.vlanId = read_be16(frame + kMacHeader + 2) & 0x0fff;
        etherType = read_be16(frame + kMacHeader + kTagLength);
        payload += kTagLength;
    }
    AddressLayout layout {};
    // Other EtherTypes still give a usable key, but without IP addresses; evaluate drops such
    // keys.
    if (!layoutOf(etherType, layout))
        return true;
    // The farther address bounds the check, since dst is never before src. Example: a tagged IPv4
    // payload starts at 18, so the frame needs 18 + 16 + 4 = 38 bytes, and 37 returns false.
    if (length < payload + layout.dst + layout.size)
        return false;
    out.srcIp = IpAddr(frame + payload + layout.src, layout.family);
    out.dstIp = IpAddr(frame + payload + layout.dst, layout.family);
    return true;
}

void PolicyCacheKey::print(std::ostream& out) const
{
    out << "[" << portGroup << ", " << macToString(srcMac) << ", " << macToString(dstMac) << ", " << vlanId << ", "
        << srcIp.toString() << ", " << dstIp.toString() << "]";
}

std::string PolicyCacheKey::toString() const
{
    std::ostringstream out;
    print(out);
    return out.str();
}
