/*
 * Cuts a TCP super-frame read from the TAP queue into frames whose IP packets fit the MTU, and
 * completes a checksum the kernel left open in a frame that is not cut. tap_segment_begin checks
 * the headers against the frame and stores their offsets, the segment size and the count in a
 * tap_segmenter. Each tap_segment_next call then copies the headers and the next payload slice
 * into out and patches lengths, IPv4 id and checksum, sequence number, flags and TCP checksum.
 * Offset and index carry the progress between calls, so the frame must stay in place until the
 * last segment is made.
 */
#include "datapath/tap_segment.h"

#include <cstring>

#include "datapath/frame_rewrite.h"
#include "hip/hip_util.h"

namespace {

constexpr uint16_t kEthIpv4 = 0x0800;
constexpr uint16_t kEthIpv6 = 0x86dd;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kCwr = 0x80;

} // namespace

bool tap_complete_checksum(const tap_vnet_hdr& vnet, uint8_t* frame, uint32_t length)
{
    const uint32_t start = vnet.csum_start;
    const uint32_t field = start + vnet.csum_offset;
    // The checksum field's two bytes must lie inside the frame: csum_start 34 and csum_offset 16
    // need a length of at least 52.
    if (start >= length || field + 2 > length)
        return false;
    // The field's current value lies inside the summed range, so whatever the kernel left there is
    // folded into the result.
    write_be16(frame + field, inet_sum_checksum(inet_sum(frame + start, length - start, 0)));
    return true;
}

uint32_t tap_segment_begin(tap_segmenter* s, const tap_vnet_hdr& vnet, const uint8_t* frame, uint32_t length, int mtu,
                           uint32_t room)
{
    memset(s, 0, sizeof *s);
    // The ECN bit is masked off so that TCPv4 or TCPv6 with ECN still counts as cuttable.
    const uint8_t type = vnet.gso_type & static_cast<uint8_t>(~TAP_VNET_GSO_ECN);
    if (type != TAP_VNET_GSO_TCPV4 && type != TAP_VNET_GSO_TCPV6)
        return 0;
    s->ipv6 = type == TAP_VNET_GSO_TCPV6;
    if (length < 14)
        return 0;
    s->l3 = static_cast<uint32_t>(frame_l2_len(frame, static_cast<int>(length)));
    // The two bytes just before the IP header are the EtherType, and they must match the GSO type.
    if (length < s->l3 + 20 || read_be16(frame + s->l3 - 2) != (s->ipv6 ? kEthIpv6 : kEthIpv4))
        return 0;
    const uint8_t* ip = frame + s->l3;
    uint32_t ipHeader;
    if (s->ipv6) {
        // No extension headers: the kernel puts TCP right behind.
        ipHeader = 40;
        if (length < s->l3 + ipHeader || ip[0] >> 4 != 6 || ip[6] != kTcp)
            return 0;
    } else {
        ipHeader = static_cast<uint32_t>(ip[0] & 0x0f) * 4;
        if (ip[0] >> 4 != 4 || ipHeader < 20 || ip[9] != kTcp)
            return 0;
    }
    s->l4 = s->l3 + ipHeader;
    if (length < s->l4 + 20)
        return 0;
    // The data-offset nibble counts 32-bit words: 0x80 gives a 32-byte TCP header.
    const uint32_t tcpHeader = static_cast<uint32_t>(frame[s->l4 + 12] >> 4) * 4;
    s->headers = s->l4 + tcpHeader;
    if (tcpHeader < 20 || length < s->headers)
        return 0;
    s->segment = vnet.gso_size;
    if (mtu > 0) {
        // With mtu 1400, a 20-byte IP header and a 32-byte TCP header, most is 1348, so a gso_size
        // of 1448 shrinks to 1348.
        const int most = mtu - static_cast<int>(ipHeader + tcpHeader);
        if (most <= 0)
            return 0;
        if (s->segment > static_cast<uint32_t>(most))
            s->segment = static_cast<uint32_t>(most);
    }
    // Headers plus one full segment must fit room, which keeps every tap_segment_next write inside
    // out.
    if (s->segment == 0 || s->headers + s->segment > room)
        return 0;
    s->frame = frame;
    s->length = length;
    const uint32_t payload = length - s->headers;
    // Ceiling division: 4000 payload bytes at 1348 give 3 segments (1348, 1348, 1304). No payload
    // still gives one headers-only frame.
    s->count = payload == 0 ? 1 : (payload + s->segment - 1) / s->segment;
    return s->count;
}

uint32_t tap_segment_next(tap_segmenter* s, uint8_t* out)
{
    if (s->index >= s->count)
        return 0;
    const uint32_t left = s->length - s->headers - s->offset;
    const uint32_t payload = left < s->segment ? left : s->segment;
    const uint32_t total = s->headers + payload;
    memcpy(out, s->frame, s->headers);
    memcpy(out + s->headers, s->frame + s->headers + s->offset, payload);
    uint8_t* ip = out + s->l3;
    uint8_t* tcp = out + s->l4;
    const uint32_t tcpLength = total - s->l4;
    uint32_t pseudo;
    if (s->ipv6) {
        // Without extension headers, the IPv6 payload length equals the TCP length.
        write_be16(ip + 4, static_cast<uint16_t>(total - s->l4));
        pseudo = inet_sum(ip + 8, 32, 0);
    } else {
        write_be16(ip + 2, static_cast<uint16_t>(total - s->l3));
        // Each segment's IPv4 id is the super-frame's id plus its index.
        write_be16(ip + 4, static_cast<uint16_t>(read_be16(ip + 4) + s->index));
        write_be16(ip + 10, 0);
        write_be16(ip + 10, ipv4_header_checksum(ip, static_cast<int>(s->l4 - s->l3) / 4));
        pseudo = inet_sum(ip + 12, 8, 0);
    }
    // The protocol and TCP length complete the pseudo-header sum that starts from the addresses.
    pseudo += kTcp + tcpLength;
    // The sequence number moves on by the payload bytes already handed out.
    write_be32(tcp + 4, read_be32(tcp + 4) + s->offset);
    const bool last = s->index + 1 == s->count;
    if (!last)
        tcp[13] &= static_cast<uint8_t>(~(kFin | kPsh));
    if (s->index > 0)
        tcp[13] &= static_cast<uint8_t>(~kCwr);
    write_be16(tcp + 16, 0);
    write_be16(tcp + 16, inet_sum_checksum(inet_sum(tcp, tcpLength, pseudo)));
    s->offset += payload;
    ++s->index;
    return total;
}
