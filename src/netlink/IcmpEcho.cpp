/*
 * Builds ICMP and ICMPv6 echo requests into a caller's buffer and checks echo replies, using the
 * ones'-complement checksum. Building writes the type, a zero code, and the id and sequence in
 * big-endian order, then the payload. It fills in the checksum only for IPv4 and leaves it zero
 * for IPv6. Parsing can first skip an IPv4 header. It then checks the type, the code and, for
 * IPv4, the checksum, and hands back the id and sequence for the caller to match against what it
 * sent.
 */
#include "netlink/IcmpEcho.h"

#include <cstring>

namespace {

constexpr uint8_t kEchoRequest4 = 8;
constexpr uint8_t kEchoReply4 = 0;
constexpr uint8_t kEchoRequest6 = 128;
constexpr uint8_t kEchoReply6 = 129;
constexpr uint8_t kProtocolIcmp = 1;

} // namespace

uint16_t icmp_checksum(const uint8_t* data, size_t length)
{
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (i < length)
        sum += static_cast<uint32_t>(data[i] << 8);
    // Carries are folded back in until the sum fits in 16 bits. Over a packet that holds its own
    // correct checksum the sum is 0xffff, so the result is 0, which the parser tests for.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

size_t icmp_echo_build_request(uint8_t* out, size_t capacity, bool ipv6, uint16_t id, uint16_t seq,
                               const uint8_t* payload, size_t payloadLength)
{
    const size_t length = ICMP_ECHO_HEADER_SIZE + payloadLength;
    // Returns 0 for a null buffer, too little capacity, or a payload length given without a
    // payload.
    if (!out || capacity < length || (payloadLength > 0 && !payload))
        return 0;
    out[0] = ipv6 ? kEchoRequest6 : kEchoRequest4;
    out[1] = 0;
    // The checksum field is zeroed before summing, because the sum must be taken with that field
    // at zero.
    out[2] = out[3] = 0;
    out[4] = static_cast<uint8_t>(id >> 8);
    out[5] = static_cast<uint8_t>(id);
    out[6] = static_cast<uint8_t>(seq >> 8);
    out[7] = static_cast<uint8_t>(seq);
    if (payloadLength > 0)
        memcpy(out + ICMP_ECHO_HEADER_SIZE, payload, payloadLength);
    if (!ipv6) {
        const uint16_t sum = icmp_checksum(out, length);
        out[2] = static_cast<uint8_t>(sum >> 8);
        out[3] = static_cast<uint8_t>(sum);
    }
    return length;
}

int icmp_echo_parse_reply(const uint8_t* data, size_t length, bool ipv6, bool withIpHeader, icmp_echo_reply* out)
{
    if (!data || !out)
        return -1;
    if (withIpHeader && !ipv6) {
        // Version 4, a header of at least 20 bytes that fits, protocol ICMP.
        if (length < 20 || (data[0] >> 4) != 4)
            return -1;
        // The low nibble counts 32-bit words, so a first byte of 0x45 gives 5 × 4 = 20 bytes.
        const size_t headerLength = static_cast<size_t>(data[0] & 0x0f) * 4;
        if (headerLength < 20 || headerLength > length || data[9] != kProtocolIcmp)
            return -1;
        data += headerLength;
        length -= headerLength;
    }
    if (length < ICMP_ECHO_HEADER_SIZE)
        return -1;
    if (data[0] != (ipv6 ? kEchoReply6 : kEchoReply4) || data[1] != 0)
        return -1;
    // Raw IPv4 sockets see a packet before the kernel checked its sum; the
    // kernel checks ICMPv6 sums itself.
    if (!ipv6 && icmp_checksum(data, length) != 0)
        return -1;
    // The fields are written to out only after every check has passed. Any refusal returns -1 and
    // leaves out untouched.
    out->id = static_cast<uint16_t>(data[4] << 8 | data[5]);
    out->seq = static_cast<uint16_t>(data[6] << 8 | data[7]);
    return 0;
}
