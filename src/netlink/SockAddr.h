#pragma once

#include "netlink/IpAddr.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

// A socket address as the kernel's socket calls take it, large enough for IPv6.
// Equality, order, masking and text look only at the family and the address
// bytes (sin_addr for AF_INET, sin6_addr for every other family); port, flow
// information and scope id are carried along but never compared.
class SockAddr {
public:
    SockAddr() : SockAddr(0) {}
    explicit SockAddr(int family);
    // Copies a whole sockaddr_in for AF_INET, else a whole sockaddr_in6; the caller
    // guarantees that much storage. A null pointer gives the empty address.
    explicit SockAddr(const sockaddr* sa);
    explicit SockAddr(const IpAddr& a);
    // Family 0 for a text whose family cannot be told ("Invalid IP address ..."),
    // family set and zero address when inet_pton refuses it.
    explicit SockAddr(std::string_view text);

    static SockAddr fromText(std::string_view text) { return SockAddr(text); }
    // The part before the first "/".
    static SockAddr fromPrefixText(std::string_view text);
    static SockAddr copy(const SockAddr& o) { return o; }

    SockAddr& assignFromIpAddr(const IpAddr& a);

    sockaddr* sa() { return &u_.sa; }
    const sockaddr* sockaddrConst() const { return &u_.sa; }
    int family() const { return u_.sa.sa_family; }
    // The address bytes: 4 for AF_INET, 16 for any other family.
    const uint8_t* addressBytes() const;
    size_t addressSize() const { return family() == AF_INET ? 4 : 16; }

    bool operator==(const SockAddr& o) const;
    bool operator!=(const SockAddr& o) const { return !(*this == o); }
    bool equals(const sockaddr* o) const;
    bool operator<(const SockAddr& o) const;

    void applyNetmask(const SockAddr& mask);
    // Port and the IPv6 extras become zero.
    SockAddr& applyPrefixLength(unsigned length);
    // The prefix length of a netmask; ADDR_UNKNOWN when it is no prefix mask.
    uint16_t prefixLength() const;
    std::string toString() const;
    static bool netmaskFor(int family, unsigned length, SockAddr& out);

private:
    uint8_t* mutableAddressBytes();

    union {
        sockaddr sa;
        sockaddr_in sin;
        sockaddr_in6 sin6;
    } u_;
};
