/*
 * Finds the IPv4 or IPv6 header of a raw packet and, for IPv4, the ICMP, TCP or UDP header after
 * it. The code checks only that each header lies within the given length; no checksum or header
 * length field other than the IPv4 header length is read.
 */
#include "netlink/PacketView.h"

#include "common/BasicLog.h"

QVR_FILE_LOGGER("basiclib")

namespace {

constexpr int32_t IPV4_HEADER = 20;
constexpr int32_t IPV6_HEADER = 40;
constexpr int32_t ICMP_HEADER = 8;
constexpr int32_t TCP_HEADER = 20;
constexpr int32_t UDP_HEADER = 8;
constexpr int32_t ICMP_PAYLOAD_OFFSET = 28;

} // namespace

PacketView::PacketView(const uint8_t* bytes, int32_t len)
{
    if (len <= 0)
        return;
    if (!bytes) {
        // Packet capture builds a view for every packet: no more than DEBUG.
        QVR_LOG_DEBUG(logger(), "packet bytes missing").addLong("length", len);
        return;
    }
    data = bytes;
    length = len;
    // Offsets are checked against the length before any pointer is formed.
    auto fits = [len](int32_t offset, int32_t size) { return offset + size <= len; };
    // The version is the high nibble of the first byte. An IPv6 packet shorter than 40 bytes gets
    // no pointer besides data.
    int version = data[0] >> 4;
    if (version == 6) {
        if (fits(0, IPV6_HEADER))
            ipv6 = data;
        return;
    }
    if (version != 4)
        return;
    // Example: a first byte of 0x45 gives version 4 and a header of 4 * 5 = 20 bytes; a 20-byte
    // packet then sets ipv4 but no transport, since fits(20, 1) fails.
    int32_t headerLength = 4 * (data[0] & 0x0F);
    if (headerLength < IPV4_HEADER) {
        QVR_LOG_DEBUG(logger(), "invalid packet header length").addLong("ihl", data[0] & 0x0F);
        return;
    }
    if (!fits(0, headerLength))
        return;
    ipv4 = data;
    if (!fits(headerLength, 1))
        return;
    transport = data + headerLength;
    // A payload pointer needs one byte at its offset inside the packet; the ICMP one sits 28 bytes
    // after the transport start.
    auto payload = [&](int32_t offset) { return fits(headerLength + offset, 1) ? transport + offset : nullptr; };
    switch (data[9]) {
    case 1:
        if (fits(headerLength, ICMP_HEADER)) {
            icmp = transport;
            icmpPayload = payload(ICMP_PAYLOAD_OFFSET);
        }
        break;
    case 6:
        if (fits(headerLength, TCP_HEADER)) {
            tcp = transport;
            tcpPayload = payload(TCP_HEADER);
        }
        break;
    case 17:
        if (fits(headerLength, UDP_HEADER)) {
            udp = transport;
            udpPayload = payload(UDP_HEADER);
        }
        break;
    case 255:
        other = transport;
        break;
    default:
        break;
    }
}
