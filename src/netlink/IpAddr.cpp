/*
 * Parses, formats, masks and classifies IPv4 and IPv6 addresses held in IpAddr, with free helpers
 * that read a family or a prefix length out of address text. Text enters through fromString or
 * fromStringQuiet, which pick the family with addressFamilyOfText and fill the bytes through
 * parseAddressText; a failed parse resets the value to family 0. Masking builds mask bytes with
 * maskBytes, wraps them in an IpAddr through netmaskFor and ANDs them in applyNetmask. Failures a
 * caller should see go out as one escaped stderr line through reportAddressError.
 */
#include "netlink/IpAddr.h"

#include "netlink/SockAddr.h"

#include "common/StringUtils.h"

#include <arpa/inet.h>

#include <cstdio>

// inet_pton needs a terminated C string, so the text is copied into a stack buffer; the length
// check keeps the copy inside buf, and a family of ADDR_UNKNOWN makes inet_pton return -1 instead
// of parsing.
int parseAddressText(int family, std::string_view text, void* out)
{
    // Texts longer than this are no address (INET6_ADDRSTRLEN is 46); an embedded
    // NUL must not cut a longer text down to an address.
    constexpr size_t MAX_ADDRESS_TEXT = 63;
    if (text.size() > MAX_ADDRESS_TEXT || text.find('\0') != std::string_view::npos)
        return 0;
    char buf[MAX_ADDRESS_TEXT + 1];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    return inet_pton(family, buf, out);
}

void reportAddressError(const std::string& line)
{
    // The texts come from outside (the server, configuration files): a line
    // break or a terminal control sequence in one must not reach the reader.
    std::string out;
    // The backslash is escaped too, so a literal \x41 in the input prints as \\x41 and cannot be
    // mistaken for the escape of one byte.
    for (unsigned char c : line) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c > 0x7e) {
            out += "\\x";
            appendHex(out, &c, 1, true, '\0');
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

uint16_t addressFamilyOfText(std::string_view text)
{
    for (size_t i = 0; i < 5 && i < text.size(); ++i) {
        if (text[i] == '.')
            return AF_INET;
        if (text[i] == ':')
            return AF_INET6;
    }
    return ADDR_UNKNOWN;
}

uint16_t prefixLengthOfText(std::string_view text)
{
    uint16_t family = addressFamilyOfText(text);
    if (family == ADDR_UNKNOWN)
        return ADDR_UNKNOWN;
    // The last slash is taken, so "::1/64" gives 64; because the family is checked first, a text
    // with no readable family gives ADDR_UNKNOWN even when a length follows.
    size_t slash = text.rfind('/');
    if (slash == std::string_view::npos)
        return family == AF_INET ? 32 : 128;
    return prefixLengthNumber(text.substr(slash + 1));
}

uint16_t prefixLengthNumber(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    unsigned long value = 0;
    size_t digits = 0;
    // The bound is checked after every digit, so value stays at or below 655339 and cannot
    // overflow. Example: " +24/" skips the blank and the sign, reads 24 and stops at the '/';
    // "70000" gives up at its fifth digit.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + unsigned(text[i] - '0');
        if (value >= ADDR_UNKNOWN)
            return ADDR_UNKNOWN;
    }
    // No number, or one that 16 bits would wrap into a plausible length.
    if (digits == 0 || (negative && value != 0))
        return ADDR_UNKNOWN;
    return uint16_t(value);
}

uint16_t prefixLengthOfNetmask(std::string_view text)
{
    if (addressFamilyOfText(text) == ADDR_UNKNOWN)
        return ADDR_UNKNOWN;
    return SockAddr::fromPrefixText(text).prefixLength();
}

bool hasPrefixSuffix(std::string_view text)
{
    return text.size() >= 4 && text.substr(text.size() - 4).find('/') != std::string_view::npos;
}

std::string stripPrefixSuffix(std::string_view text)
{
    return std::string(text.substr(0, text.rfind('/')));
}

const char* addrFamilyName(int family)
{
    if (family == AF_INET)
        return "AF_INET";
    if (family == AF_INET6)
        return "AF_INET6";
    return "AF_UNSPEC";
}

IpAddr::IpAddr(const in_addr& a) : family_(AF_INET)
{
    std::memcpy(addr_, &a, 4);
}

IpAddr::IpAddr(const in6_addr& a) : family_(AF_INET6)
{
    std::memcpy(addr_, &a, 16);
}

IpAddr::IpAddr(const void* bytes, int family) : family_(uint16_t(family))
{
    if (bytes)
        std::memcpy(addr_, bytes, family == AF_INET6 ? 16 : 4);
}

IpAddr::IpAddr(const SockAddr& sa) : IpAddr(sa.sockaddrConst()) {}

// Other families keep their family value with all-zero bytes; sa must point to at least a
// sockaddr_in or sockaddr_in6, as its family says.
IpAddr::IpAddr(const sockaddr* sa)
{
    if (!sa)
        return;
    family_ = sa->sa_family;
    if (family_ == AF_INET)
        std::memcpy(addr_, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    else if (family_ == AF_INET6)
        std::memcpy(addr_, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
}

IpAddr IpAddr::fromString(std::string_view text)
{
    IpAddr a = fromStringQuiet(text);
    if (!a.isSet())
        reportAddressError("Address conversion failed for " + std::string(text));
    return a;
}

IpAddr IpAddr::fromStringQuiet(std::string_view text)
{
    IpAddr a;
    a.family_ = addressFamilyOfText(text);
    if (parseAddressText(a.family_, text, a.addr_) != 1)
        a = IpAddr();
    return a;
}

in_addr IpAddr::v4() const
{
    in_addr a;
    std::memcpy(&a, addr_, 4);
    return a;
}

in6_addr IpAddr::v6() const
{
    in6_addr a;
    std::memcpy(&a, addr_, 16);
    return a;
}

std::string IpAddr::toString() const
{
    if (family_ == 0)
        return "invalid";
    char buf[INET6_ADDRSTRLEN];
    if (!inet_ntop(family_, addr_, buf, sizeof buf))
        return "";
    return buf;
}

void IpAddr::toSockaddr(sockaddr* out) const
{
    // The memset zeroes port, flow info and scope id, so only family and address carry over; for
    // an IPv6 address out must have room for a sockaddr_in6.
    if (!isSet())
        return;
    if (family_ == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(out);
        std::memset(sin, 0, sizeof *sin);
        sin->sin_family = AF_INET;
        std::memcpy(&sin->sin_addr, addr_, 4);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
        std::memset(sin6, 0, sizeof *sin6);
        sin6->sin6_family = family_;
        std::memcpy(&sin6->sin6_addr, addr_, 16);
    }
}

void IpAddr::applyNetmask(const IpAddr& mask)
{
    // On a mismatch the address stays as it was; an unset mask, as netmaskFor leaves it when it
    // refuses, mismatches any set address.
    if (family_ != mask.family_) {
        reportAddressError("applyNetmask - address family mismatch: addr = " + toString() +
                           ", netmask = " + mask.toString());
        return;
    }
    size_t n = family_ == AF_INET ? 4 : 16;
    for (size_t i = 0; i < n; ++i)
        addr_[i] &= mask.addr_[i];
}

// When netmaskFor refuses the length, mask stays unset and applyNetmask then reports a mismatch,
// so a bad length gives two stderr lines and an unchanged address.
void IpAddr::applyPrefixLength(unsigned length)
{
    IpAddr mask;
    netmaskFor(family_, length, mask);
    applyNetmask(mask);
}

bool IpAddr::maskBytes(int family, unsigned length, uint8_t mask[16])
{
    // Whole bytes become 0xFF and one partial byte takes the top length%8 bits: length 20 gives FF
    // FF F0 and zeros after, which is 255.255.240.0. Length 128 leaves no remainder, so mask[16]
    // is never touched.
    static const uint8_t partial[9] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
    if ((family == AF_INET && length > 32) || length > 128)
        return false;
    std::memset(mask, 0, 16);
    std::memset(mask, 0xFF, length / 8);
    if (length % 8)
        mask[length / 8] = partial[length % 8];
    return true;
}

bool IpAddr::netmaskFor(int family, unsigned length, IpAddr& out)
{
    uint8_t mask[16];
    if (!maskBytes(family, length, mask)) {
        reportAddressError(std::string("illegal netmask size for addr_fam = ") + addrFamilyName(family) +
                           ", size = " + std::to_string(length));
        return false;
    }
    out.family_ = uint16_t(family);
    std::memcpy(out.addr_, mask, 16);
    return true;
}

// Builds ::ffff:a.b.c.d, saving the four IPv4 bytes first because zeroing the first ten bytes
// would overwrite them.
void IpAddr::toV4Mapped()
{
    if (family_ == AF_INET6)
        return;
    uint8_t v4[4];
    std::memcpy(v4, addr_, 4);
    std::memset(addr_, 0, 10);
    addr_[10] = addr_[11] = 0xFF;
    std::memcpy(addr_ + 12, v4, 4);
    family_ = AF_INET6;
}

bool IpAddr::isV4Mapped() const
{
    static const uint8_t zeros[10] = {};
    return family_ != AF_INET && std::memcmp(addr_, zeros, 10) == 0 && addr_[10] == 0xFF && addr_[11] == 0xFF;
}

void IpAddr::fromV4Mapped()
{
    if (family_ == AF_INET)
        return;
    std::memmove(addr_, addr_ + 12, 4);
    std::memset(addr_ + 4, 0, 12);
    family_ = AF_INET;
}

bool IpAddr::isUnicast() const
{
    if (family_ == AF_INET) {
        if ((addr_[0] & 0xF0) == 0xE0)
            return false;
        return !(addr_[0] == 0xFF && addr_[1] == 0xFF && addr_[2] == 0xFF && addr_[3] == 0xFF);
    }
    if (family_ == AF_INET6)
        return addr_[0] != 0xFF;
    return false;
}

bool IpAddr::isLinkLocal() const
{
    return family_ == AF_INET6 && addr_[0] == 0xFE && (addr_[1] & 0xC0) == 0x80;
}
