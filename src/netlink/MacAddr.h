#pragma once

#include "netlink/IpAddr.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// An Ethernet address, six bytes in transmission order; all zero when unset.
class MacAddr {
public:
    constexpr MacAddr() = default;
    explicit MacAddr(const uint8_t bytes[6]) { assign(bytes); }

    // Six colon-separated groups of one or two hexadecimal digits; anything else
    // gives all zero and "MAC Address conversion failed for <text>" on stderr.
    static MacAddr fromText(std::string_view text);

    void assign(const uint8_t bytes[6]) { std::memcpy(bytes_, bytes, 6); }
    void clear() { *this = MacAddr(); }
    const uint8_t* bytes() const { return bytes_; }
    // The group bit (least significant bit of the first byte) is clear.
    bool isUnicast() const { return (bytes_[0] & 1) == 0; }
    bool equals(std::string_view text) const;

    bool operator==(const MacAddr& o) const { return std::memcmp(bytes_, o.bytes_, 6) == 0; }
    bool operator!=(const MacAddr& o) const { return !(*this == o); }

private:
    uint8_t bytes_[6] = {};
};

MacAddr macFromString(std::string_view text);
// Always 17 characters: two lower-case digits per byte, joined by ":".
std::string macToString(const MacAddr& mac);
inline bool macEquals(const MacAddr& a, const MacAddr& b)
{
    return a == b;
}
// The overlay MAC of an LSI: 4a:06:6a and the three low-order bytes of the address.
MacAddr lsiToMac(const IpAddr& lsi);

// Strict parse of six colon-separated groups of one or two hexadecimal digits into
// out; false (out unspecified) for any other text.
bool parseMacText(std::string_view text, uint8_t out[6]);

struct MacAddrHash {
    size_t operator()(const MacAddr& m) const
    {
        const uint8_t* b = m.bytes();
        uint64_t seed = 0;
        for (int i = 0; i < 3; ++i)
            seed = combineHash(seed, uint32_t(b[2 * i]) | uint32_t(b[2 * i + 1]) << 8);
        return seed;
    }
};

extern "C" {
// For the procedural datapath: 0 when either pointer is null, else 1.
int lsi_to_mac(uint8_t mac[6], const struct in_addr* lsi);
// Writes exactly the 17 characters of the MAC text, no terminator: the caller
// passes at least 18 bytes whose last one is zero.
int mac_to_str(char* out, const uint8_t mac[6]);
}
