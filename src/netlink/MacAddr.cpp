/*
 * Converts Ethernet addresses between text and six raw bytes, and derives the overlay MAC of an
 * LSI. parseMacText is the single strict parser. fromText, macFromString and equals all go through
 * it, so any malformed text becomes the all-zero address and a reported error. The extern "C"
 * wrappers reuse lsiToMac and macToString for procedural callers, after checking their pointers.
 */
#include "netlink/MacAddr.h"

#include <cstdio>

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool parseMacText(std::string_view text, uint8_t out[6])
{
    size_t pos = 0;
    for (int group = 0; group < 6; ++group) {
        if (group > 0) {
            if (pos >= text.size() || text[pos] != ':')
                return false;
            ++pos;
        }
        int value = 0;
        size_t digits = 0;
        // A group takes at most two digits. A third hex digit stays at pos and then fails the ':'
        // test, so "abc:..." stops after "ab" and sees 'c'.
        for (; digits < 2 && pos < text.size(); ++digits, ++pos) {
            int d = hexDigit(text[pos]);
            if (d < 0)
                break;
            value = value * 16 + d;
        }
        if (digits == 0)
            return false;
        out[group] = uint8_t(value);
    }
    // Text left after the sixth group fails the parse, e.g. "1:2:3:4:5:6:".
    return pos == text.size();
}

MacAddr MacAddr::fromText(std::string_view text)
{
    MacAddr mac;
    if (!parseMacText(text, mac.bytes_)) {
        mac.clear();
        reportAddressError("MAC Address conversion failed for " + std::string(text));
    }
    return mac;
}

MacAddr macFromString(std::string_view text)
{
    return MacAddr::fromText(text);
}

bool MacAddr::equals(std::string_view text) const
{
    return *this == macFromString(text);
}

std::string macToString(const MacAddr& mac)
{
    char buf[18];
    const uint8_t* b = mac.bytes();
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    // snprintf writes 17 characters plus the terminator into the 18-byte buffer, and the string
    // keeps just the 17.
    return std::string(buf, 17);
}

MacAddr lsiToMac(const IpAddr& lsi)
{
    const uint8_t* a = lsi.bytes();
    // Byte 0 of the LSI's bytes is dropped, and bytes 1 to 3 follow the fixed prefix.
    const uint8_t b[6] = {0x4A, 0x06, 0x6A, a[1], a[2], a[3]};
    return MacAddr(b);
}

extern "C" int lsi_to_mac(uint8_t mac[6], const struct in_addr* lsi)
{
    if (!mac || !lsi)
        return 0;
    std::memcpy(mac, lsiToMac(IpAddr(*lsi)).bytes(), 6);
    return 1;
}

extern "C" int mac_to_str(char* out, const uint8_t mac[6])
{
    if (!out || !mac)
        return 0;
    std::string text = macToString(MacAddr(mac));
    std::memcpy(out, text.data(), 17);
    return 1;
}
