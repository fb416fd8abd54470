/*
 * Holds a socket address in a union of sockaddr, sockaddr_in and sockaddr_in6 for socket calls,
 * while comparison, ordering, masking and text use only its address bytes. Each constructor starts
 * from the family constructor, which zero-fills the union. addressBytes and addressSize both
 * choose by family: sin_addr and 4 bytes for AF_INET, sin6_addr and 16 bytes otherwise. Every
 * byte-wise method relies on that pairing.
 */
#include "netlink/SockAddr.h"

#include <arpa/inet.h>

#include <cstring>

SockAddr::SockAddr(int family)
{
    std::memset(&u_, 0, sizeof u_);
    u_.sa.sa_family = sa_family_t(family);
}

SockAddr::SockAddr(const sockaddr* sa) : SockAddr(0)
{
    if (!sa)
        return;
    if (sa->sa_family == AF_INET)
        std::memcpy(&u_.sin, sa, sizeof u_.sin);
    else
        std::memcpy(&u_.sin6, sa, sizeof u_.sin6);
}

SockAddr::SockAddr(const IpAddr& a) : SockAddr(0)
{
    assignFromIpAddr(a);
}

SockAddr::SockAddr(std::string_view text) : SockAddr(0)
{
    uint16_t family = addressFamilyOfText(text);
    if (family != AF_INET && family != AF_INET6) {
        reportAddressError("Invalid IP address " + std::string(text));
        return;
    }
    u_.sa.sa_family = family;
    // parseAddressText counts as a success only when it returns 1. On any other result the bytes
    // are zeroed, so the address reads as all zero and keeps its family.
    if (parseAddressText(family, text, mutableAddressBytes()) == 1)
        return;
    std::memset(mutableAddressBytes(), 0, addressSize());
    reportAddressError(std::string(family == AF_INET ? "IPv4" : "IPv6") + " Address conversion failed for " +
                       std::string(text));
}

SockAddr SockAddr::fromPrefixText(std::string_view text)
{
    return SockAddr(text.substr(0, text.find('/')));
}

SockAddr& SockAddr::assignFromIpAddr(const IpAddr& a)
{
    std::memset(&u_, 0, sizeof u_);
    u_.sa.sa_family = a.family();
    std::memcpy(mutableAddressBytes(), a.bytes(), addressSize());
    return *this;
}

const uint8_t* SockAddr::addressBytes() const
{
    if (family() == AF_INET)
        return reinterpret_cast<const uint8_t*>(&u_.sin.sin_addr);
    return reinterpret_cast<const uint8_t*>(&u_.sin6.sin6_addr);
}

uint8_t* SockAddr::mutableAddressBytes()
{
    return const_cast<uint8_t*>(addressBytes());
}

bool SockAddr::operator==(const SockAddr& o) const
{
    return family() == o.family() && std::memcmp(addressBytes(), o.addressBytes(), addressSize()) == 0;
}

bool SockAddr::equals(const sockaddr* o) const
{
    return o && *this == SockAddr(o);
}

bool SockAddr::operator<(const SockAddr& o) const
{
    if (family() != o.family())
        return unsigned(family()) < unsigned(o.family());
    return std::memcmp(addressBytes(), o.addressBytes(), addressSize()) < 0;
}

void SockAddr::applyNetmask(const SockAddr& mask)
{
    if (family() != mask.family()) {
        reportAddressError("SockAddr::applyNetmask() - address family mismatch: addr = " + toString() +
                           ", netmask = " + mask.toString());
        return;
    }
    uint8_t* b = mutableAddressBytes();
    const uint8_t* m = mask.addressBytes();
    for (size_t i = 0; i < addressSize(); ++i)
        b[i] &= m[i];
}

SockAddr& SockAddr::applyPrefixLength(unsigned length)
{
    IpAddr a(*this);
    a.applyPrefixLength(length);
    return assignFromIpAddr(a);
}

uint16_t SockAddr::prefixLength() const
{
    const uint8_t* b = addressBytes();
    unsigned count = 0;
    for (size_t i = 0; i < addressSize(); ++i) {
        if (b[i] == 0xFF) {
            count += 8;
            continue;
        }
        // Only the first byte that is not 0xFF is looked at: 255.255.0.255 gives 16.
        uint8_t inverted = uint8_t(~b[i]);
        // A byte fits a prefix mask when its inverse is a run of low ones. 0xF0 inverts to 0x0F,
        // and 0x0F & 0x10 is 0, so popcount adds 4. 0x0F inverts to 0xF0, and 0xF0 & 0xF1 is not
        // 0, so the mask is rejected.
        if ((inverted & (inverted + 1)) != 0)
            return ADDR_UNKNOWN;
        return uint16_t(count + unsigned(__builtin_popcount(b[i])));
    }
    return uint16_t(count);
}

std::string SockAddr::toString() const
{
    char buf[INET6_ADDRSTRLEN];
    // inet_ntop refuses any family other than AF_INET and AF_INET6, so the family-0 address gives
    // "".
    if (!inet_ntop(family(), addressBytes(), buf, sizeof buf))
        return "";
    return buf;
}

bool SockAddr::netmaskFor(int family, unsigned length, SockAddr& out)
{
    IpAddr mask;
    if (!IpAddr::netmaskFor(family, length, mask))
        return false;
    out = SockAddr(0);
    out.assignFromIpAddr(mask);
    return true;
}
