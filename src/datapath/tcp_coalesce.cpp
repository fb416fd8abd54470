/*
 * Finds runs of TCP/IPv4 frames from one flow among frames queued for the TAP device, and builds
 * the headers that let such a run be written as one super-frame. tcp_coalesce_run parses each
 * frame with segmentOf and extends the run while follows holds and the size limits allow.
 * tcp_coalesce_head turns the first frame's headers into the super-frame's and fills the
 * virtio-net header. The caller then writes those headers followed by every frame's payload.
 */
#include "datapath/tcp_coalesce.h"

#include <cstring>

#include "datapath/frame_rewrite.h"
#include "hip/hip_util.h"

namespace {

constexpr uint32_t kEth = 14;
constexpr uint32_t kIp = 20;
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kPsh = 0x08;

// The parts of one frame a run compares; valid is false when the frame
// cannot be part of a run at all.
struct Segment {
    bool valid = false;
    const uint8_t* ip = nullptr;
    const uint8_t* tcp = nullptr;
    uint32_t tcpHeader = 0;
    uint32_t payload = 0;
    uint8_t flags = 0;
};

Segment segmentOf(const uint8_t* f, int32_t length)
{
    Segment s;
    if (f == nullptr || length < static_cast<int32_t>(kEth + kIp + 20))
        return s;
    const uint32_t len = static_cast<uint32_t>(length);
    const uint8_t* ip = f + kEth;
    // IPv4 without options, DF set, not a fragment, TCP, no padding behind it.
    if (read_be16(f + 12) != 0x0800 || ip[0] != 0x45 || (read_be16(ip + 6) & 0xbfff) != 0 || (ip[6] & 0x40) == 0 ||
        ip[9] != 6 || read_be16(ip + 2) != len - kEth)
        return s;
    const uint8_t* tcp = ip + kIp;
    const uint32_t tcpHeader = static_cast<uint32_t>(tcp[12] >> 4) * 4;
    // The frame must carry at least one payload byte beyond its headers.
    if (tcpHeader < 20 || kEth + kIp + tcpHeader >= len)
        return s;
    const uint8_t flags = tcp[13];
    // The flags must be exactly ACK or ACK with PSH.
    if ((flags & ~kPsh) != kAck)
        return s;
    s.valid = true;
    s.ip = ip;
    s.tcp = tcp;
    s.tcpHeader = tcpHeader;
    s.payload = len - kEth - kIp - tcpHeader;
    s.flags = flags;
    return s;
}

// next carries on the flow of first right after prev.
bool follows(const uint8_t* firstFrame, const Segment& first, const Segment& prev, const Segment& next)
{
    const uint8_t* nextFrame = next.ip - kEth;
    // The fields compared are the Ethernet header, TOS, TTL, both addresses, ports, TCP header
    // length, acknowledgment, window and option bytes. The sequence number must equal the previous
    // one plus its payload.
    return memcmp(firstFrame, nextFrame, kEth) == 0 && next.ip[1] == first.ip[1] && next.ip[8] == first.ip[8] &&
           memcmp(next.ip + 12, first.ip + 12, 8) == 0 && memcmp(next.tcp, first.tcp, 4) == 0 &&
           next.tcpHeader == first.tcpHeader && memcmp(next.tcp + 8, first.tcp + 8, 4) == 0 &&
           memcmp(next.tcp + 14, first.tcp + 14, 2) == 0 &&
           memcmp(next.tcp + 20, first.tcp + 20, first.tcpHeader - 20) == 0 &&
           read_be32(next.tcp + 4) == read_be32(prev.tcp + 4) + prev.payload && next.payload <= first.payload;
}

} // namespace

uint32_t tcp_coalesce_run(const uint8_t* const* frames, const int32_t* lengths, uint32_t count)
{
    // Zero or one frame is returned as it is.
    if (count < 2)
        return count;
    const Segment first = segmentOf(frames[0], lengths[0]);
    if (!first.valid || (first.flags & kPsh) != 0)
        return 1;
    // IP and TCP headers are counted once. With a 32-byte TCP header and 1448-byte payloads, this
    // starts at 1500 and grows by 1448 per frame, so the run stops at 45 frames (65212 bytes).
    uint32_t ipBytes = kIp + first.tcpHeader + first.payload;
    Segment prev = first;
    uint32_t n = 1;
    while (n < count && n < TCP_COALESCE_MAX_FRAMES) {
        // Only a full-sized segment without PSH may have a successor.
        if (prev.payload != first.payload || (prev.flags & kPsh) != 0)
            break;
        const Segment next = segmentOf(frames[n], lengths[n]);
        if (!next.valid || ipBytes + next.payload > TCP_COALESCE_MAX_IP_BYTES || !follows(frames[0], first, prev, next))
            break;
        ipBytes += next.payload;
        prev = next;
        ++n;
    }
    return n;
}

uint32_t tcp_coalesce_head(const uint8_t* first, const uint8_t* last, uint32_t payload, uint8_t* head,
                           tap_vnet_hdr* vnet)
{
    const uint32_t tcpHeader = static_cast<uint32_t>(first[kEth + kIp + 12] >> 4) * 4;
    const uint32_t headLength = kEth + kIp + tcpHeader;
    memcpy(head, first, headLength);
    uint8_t* ip = head + kEth;
    uint8_t* tcp = ip + kIp;
    // The total length covers the whole run's payload under one set of headers.
    write_be16(ip + 2, static_cast<uint16_t>(kIp + tcpHeader + payload));
    write_be16(ip + 10, 0);
    write_be16(ip + 10, inet_checksum(ip, kIp));
    // The last segment's PSH tells the receiver to hand the data on.
    tcp[13] = last[kEth + kIp + 13];
    // The receiver completes the checksum from the pseudo-header sum.
    uint32_t sum =
        read_be16(ip + 12) + read_be16(ip + 14) + read_be16(ip + 16) + read_be16(ip + 18) + 6 + tcpHeader + payload;
    // Carries are folded back so the sum fits 16 bits.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    write_be16(tcp + 16, static_cast<uint16_t>(sum));

    memset(vnet, 0, sizeof *vnet);
    vnet->flags = TAP_VNET_F_NEEDS_CSUM;
    vnet->gso_type = TAP_VNET_GSO_TCPV4;
    vnet->hdr_len = static_cast<uint16_t>(headLength);
    // The first frame's payload becomes gso_size, the size every segment but the last must have.
    vnet->gso_size = static_cast<uint16_t>(read_be16(first + kEth + 2) - kIp - tcpHeader);
    // The checksum to complete starts at the TCP header, and its field sits 16 bytes in.
    vnet->csum_start = static_cast<uint16_t>(kEth + kIp);
    vnet->csum_offset = 16;
    return headLength;
}
