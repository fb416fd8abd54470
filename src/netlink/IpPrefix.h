#pragma once

#include "netlink/IpAddr.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// An address with a prefix length, for networks and routes. Read as an IpAddr it
// gives its address part, which is kept as given (not masked). Nothing limits the
// length; the operations that need a mask refuse lengths the family cannot have.
class IpPrefix : public IpAddr {
public:
    static const IpPrefix anyV4;
    static const IpPrefix anyV6;
    static const IpPrefix upperHalfV4;

    constexpr IpPrefix() = default;
    IpPrefix(const IpAddr& a, unsigned length) : IpAddr(a), length_(uint16_t(length)) {}
    IpPrefix(std::string_view addressText, unsigned length);
    IpPrefix(std::string_view addressText, std::string_view netmaskText);

    // "10.1.2.3/24", or an address alone (length 32 or 128). The length is
    // ADDR_UNKNOWN when the family of the text cannot be told or the length part is
    // no number.
    static IpPrefix fromString(std::string_view text);
    static IpPrefix fromTextAndLength(std::string_view addressText, unsigned length)
    {
        return IpPrefix(addressText, length);
    }
    static IpPrefix fromTextAndMask(std::string_view addressText, std::string_view netmaskText)
    {
        return IpPrefix(addressText, netmaskText);
    }

    uint16_t length() const { return length_; }
    const IpAddr& address() const { return *this; }

    bool operator==(const IpPrefix& o) const { return length_ == o.length_ && address() == o.address(); }
    bool operator!=(const IpPrefix& o) const { return !(*this == o); }
    // Shorter prefixes first, then by address.
    bool operator<(const IpPrefix& o) const
    {
        if (length_ != o.length_)
            return length_ < o.length_;
        return address() < o.address();
    }

    void applyPrefixLength() { IpAddr::applyPrefixLength(length_); }
    IpAddr network() const;
    std::string addrToString() const { return IpAddr::toString(); }
    // The address as given, "/", the length: 10.1.2.3/24.
    std::string toString() const;
    std::string networkToString() const;
    // "invalid" when the length does not fit the family.
    std::string netmaskString() const;
    int hostBits() const;
    bool contains(const IpAddr& a) const;
    bool containsPrefix(const IpPrefix& p) const;
    bool isDefaultRoute() const;
    // The host addresses of a /24../31 (IPv4) or /120../127 (IPv6), without the
    // network and the all-ones address; false, out untouched, for larger networks.
    bool hostAddresses(std::vector<IpAddr>& out) const;

private:
    constexpr IpPrefix(uint16_t family, uint8_t firstByte, uint16_t length) : IpAddr(family, firstByte), length_(length)
    {
    }

    uint16_t length_ = 0;
};

inline constexpr IpPrefix IpPrefix::anyV4 {AF_INET, 0, 0};
inline constexpr IpPrefix IpPrefix::anyV6 {AF_INET6, 0, 0};
inline constexpr IpPrefix IpPrefix::upperHalfV4 {AF_INET, 0x80, 1};
