#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

class SockAddr;

// Returned by the functions that derive a family or a prefix length from a text
// or a mask when the text does not tell (the 16-bit form of -2).
inline constexpr uint16_t ADDR_UNKNOWN = 0xFFFE;

// AF_INET when a "." comes first within the first five characters, AF_INET6 when
// a ":" does, else ADDR_UNKNOWN.
uint16_t addressFamilyOfText(std::string_view text);
// 32 / 128 without "/", the number after the last "/" otherwise; ADDR_UNKNOWN when
// the family cannot be told or the length part is no number in 0..65533.
uint16_t prefixLengthOfText(std::string_view text);
// The prefix length of a netmask text (255.255.255.0 gives 24); ADDR_UNKNOWN when
// it is no prefix mask.
uint16_t prefixLengthOfNetmask(std::string_view text);
// A length text after a "/": optional blanks and sign, then digits up to the first
// non-digit, as strtol reads it; ADDR_UNKNOWN when it holds no number in 0..65533.
uint16_t prefixLengthNumber(std::string_view text);
bool hasPrefixSuffix(std::string_view text);
std::string stripPrefixSuffix(std::string_view text);
const char* addrFamilyName(int family);

// inet_pton of a text that need not be terminated; 1 on success. Over-long texts
// and texts with an embedded NUL are refused.
int parseAddressText(int family, std::string_view text, void* out);

// Writes one line to standard error: how the address types report a failed
// conversion (they never log). Bytes outside printable ASCII and the
// backslash are written as \xNN and \\, so a text holds to its one line.
void reportAddressError(const std::string& line);

// An IPv4 or IPv6 address without port, in network byte order. Family 0 is the
// unset (invalid) address. A plain value: trivially copyable, no heap.
class IpAddr {
public:
    static const IpAddr anyV4;
    static const IpAddr anyV6;
    static const IpAddr none;

    constexpr IpAddr() = default;
    explicit IpAddr(const in_addr& a);
    explicit IpAddr(const in6_addr& a);
    // 16 bytes are copied for AF_INET6, 4 for any other family; none for a null pointer.
    IpAddr(const void* bytes, int family);
    explicit IpAddr(const SockAddr& sa);
    // A null pointer gives the unset address.
    explicit IpAddr(const sockaddr* sa);

    // Family 0 (and "Address conversion failed for <text>" on stderr) when the text
    // is no address.
    static IpAddr fromString(std::string_view text);
    // The same without the report, for a text that may as well be a host
    // name or empty.
    static IpAddr fromStringQuiet(std::string_view text);
    static IpAddr fromSockAddr(const sockaddr* sa) { return IpAddr(sa); }
    static IpAddr fromIn6(const in6_addr& a) { return IpAddr(a); }

    void clear() { *this = IpAddr(); }
    bool isSet() const { return family_ != 0; }
    uint16_t family() const { return family_; }
    // The 16 address bytes; an IPv4 address is in the first four.
    const uint8_t* bytes() const { return addr_; }
    in_addr v4() const;
    in6_addr v6() const;

    bool operator==(const IpAddr& o) const
    {
        if (family_ == AF_INET && o.family_ == AF_INET)
            return std::memcmp(addr_, o.addr_, 4) == 0;
        if (family_ == AF_INET6 && o.family_ == AF_INET6)
            return std::memcmp(addr_, o.addr_, 16) == 0;
        return family_ == 0 && o.family_ == 0;
    }
    bool operator!=(const IpAddr& o) const { return !(*this == o); }
    bool equals(std::string_view text) const { return *this == fromString(text); }
    // IPv4 addresses compare as little-endian words (not the dotted order); every
    // IPv4 address sorts before every IPv6 one. A strict weak order for maps.
    bool operator<(const IpAddr& o) const
    {
        if (family_ == AF_INET && o.family_ == AF_INET)
            return word(0) < o.word(0);
        if (family_ == AF_INET6 && o.family_ == AF_INET6)
            return std::memcmp(addr_, o.addr_, 16) < 0;
        return family_ < o.family_;
    }

    // "invalid" for family 0; "" when inet_ntop fails.
    std::string toString() const;
    // Nothing when unset; else a zeroed sockaddr_in / sockaddr_in6 with family and address.
    void toSockaddr(sockaddr* out) const;
    void applyNetmask(const IpAddr& mask);
    void applyPrefixLength(unsigned length);
    // Refuses AF_INET above 32 and any family above 128 (out untouched, false).
    static bool netmaskFor(int family, unsigned length, IpAddr& out);

    void toV4Mapped();
    bool isV4Mapped() const;
    void fromV4Mapped();
    bool isUnicast() const;
    bool isLinkLocal() const;
    bool isIpv6LinkLocal() const { return isLinkLocal(); }
    bool isV6FirstByte7f() const { return family_ == AF_INET6 && addr_[0] == 0x7F; }

    // Bytes 4i..4i+3 read as a little-endian 32-bit number.
    uint32_t word(int i) const
    {
        const uint8_t* b = addr_ + 4 * i;
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }

    // Whether length is a usable prefix length for family (at most 32 for AF_INET
    // and 128 for the rest), and the mask bytes of that length.
    static bool maskBytes(int family, unsigned length, uint8_t mask[16]);

protected:
    constexpr IpAddr(uint16_t family, uint8_t firstByte) : family_(family), addr_ {firstByte} {}

private:
    uint16_t family_ = 0;
    alignas(4) uint8_t addr_[16] = {};
};

inline constexpr IpAddr IpAddr::anyV4 {AF_INET, 0};
inline constexpr IpAddr IpAddr::anyV6 {AF_INET6, 0};
inline constexpr IpAddr IpAddr::none {};

inline uint64_t combineHash(uint64_t seed, uint32_t v)
{
    return seed ^ (uint64_t(v) + 0x9e3779b9u + (seed << 6) + (seed >> 2));
}

struct IpAddrHash {
    size_t operator()(const IpAddr& a) const
    {
        if (a.family() == AF_INET)
            return a.word(0);
        // Unset addresses are all equal whatever their bytes hold.
        if (a.family() == 0)
            return combineHash(combineHash(combineHash(combineHash(0, 0), 0), 0), 0);
        uint64_t seed = 0;
        for (int i = 0; i < 4; ++i)
            seed = combineHash(seed, a.word(i));
        return seed;
    }
};
