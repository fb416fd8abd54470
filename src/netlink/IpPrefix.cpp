/*
 * Implements IpPrefix, an IpAddr plus a prefix length whose address part stays unmasked. The text
 * constructors parse the address through IpAddr::fromString, so a bad address gives family 0 and
 * one stderr line, and take the length from a number or from a netmask text. Queries that need a
 * mask either mask a copy, as network and networkToString do, or, as contains does, build the mask
 * bytes directly with maskBytes so nothing is reported per call.
 */
#include "netlink/IpPrefix.h"

#include "netlink/SockAddr.h"

IpPrefix::IpPrefix(std::string_view addressText, unsigned length)
    : IpAddr(IpAddr::fromString(addressText)), length_(uint16_t(length))
{
}

IpPrefix::IpPrefix(std::string_view addressText, std::string_view netmaskText)
    : IpAddr(IpAddr::fromString(addressText)), length_(prefixLengthOfNetmask(netmaskText))
{
}

IpPrefix IpPrefix::fromString(std::string_view text)
{
    return IpPrefix(text.substr(0, text.find('/')), prefixLengthOfText(text));
}

IpAddr IpPrefix::network() const
{
    IpAddr a = address();
    a.applyPrefixLength(length_);
    return a;
}

std::string IpPrefix::toString() const
{
    return addrToString() + "/" + std::to_string(length_);
}

std::string IpPrefix::networkToString() const
{
    SockAddr sa(address());
    sa.applyPrefixLength(length_);
    return sa.toString() + "/" + std::to_string(length_);
}

std::string IpPrefix::netmaskString() const
{
    IpAddr mask;
    IpAddr::netmaskFor(family(), length_, mask);
    return mask.toString();
}

// A length past the family's maximum gives a negative count.
int IpPrefix::hostBits() const
{
    if (family() == AF_INET)
        return 32 - int(length_);
    if (family() == AF_INET6)
        return 128 - int(length_);
    return 0;
}

bool IpPrefix::contains(const IpAddr& a) const
{
    if (a.family() != family())
        return false;
    if (family() != AF_INET && family() != AF_INET6)
        return family() == 0; // unset addresses are all equal
    // Called per frame by the policy code: mask without the stderr lines of
    // applyPrefixLength. A length the family cannot have compares unmasked, as
    // applyPrefixLength would leave both addresses.
    uint8_t mask[16];
    size_t n = family() == AF_INET ? 4 : 16;
    if (!maskBytes(family(), length_, mask))
        return std::memcmp(a.bytes(), bytes(), n) == 0;
    for (size_t i = 0; i < n; ++i)
        if ((a.bytes()[i] & mask[i]) != (bytes()[i] & mask[i]))
            return false;
    return true;
}

bool IpPrefix::containsPrefix(const IpPrefix& p) const
{
    return p.length_ >= length_ && contains(p.address());
}

bool IpPrefix::isDefaultRoute() const
{
    if (family() == AF_INET)
        return address() == IpAddr::anyV4 || *this == upperHalfV4;
    if (family() == AF_INET6)
        return address() == IpAddr::anyV6;
    return false;
}

bool IpPrefix::hostAddresses(std::vector<IpAddr>& out) const
{
    int maxLength;
    if (family() == AF_INET)
        maxLength = 32;
    else if (family() == AF_INET6)
        maxLength = 128;
    else
        return false;
    // Over-long lengths would make the host-bit count negative.
    if (length_ < maxLength - 8 || length_ > maxLength)
        return false;
    // For a /24 count is 255 and i runs 1..254, OR-ed into the last byte of the network, which
    // leaves out the network (0) and the all-ones (255) addresses; a /31 or /32 gives none.
    unsigned count = (1u << (maxLength - length_)) - 1;
    out.reserve(out.size() + count);
    IpAddr base = network();
    int last = family() == AF_INET ? 3 : 15;
    for (unsigned i = 1; i < count; ++i) {
        uint8_t b[16];
        std::memcpy(b, base.bytes(), 16);
        b[last] |= uint8_t(i);
        out.push_back(IpAddr(b, family()));
    }
    return true;
}
