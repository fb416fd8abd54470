#pragma once

// Cutting the TCP super-frames that hip0 hands over (a TAP queue with
// TCP segmentation offload switched on) into frames no larger than hip0's MTU,
// as the kernel would have sent them, and completing the checksum the kernel
// left to the device in a frame that is not cut. Each frame made is one ESP
// datagram, exactly as without the offload. The virtio-net header and the
// frame come from the kernel, but every offset is checked against the frame.

#include <cstdint>

#include "datapath/tcp_coalesce.h"

constexpr uint8_t TAP_VNET_GSO_TCPV6 = 4;
// Set with a TCP type: the flow uses ECN, CWR belongs to the first segment.
constexpr uint8_t TAP_VNET_GSO_ECN = 0x80;

// A super-frame being cut: what tap_segment_begin found and how far the
// cutting went. The frame it points to must stay until the last segment.
struct tap_segmenter {
    const uint8_t* frame;
    uint32_t length;
    uint32_t l3; // start of the IP header
    uint32_t l4; // start of the TCP header
    uint32_t headers; // Ethernet, IP and TCP headers
    uint32_t segment; // payload bytes of each segment but the last
    uint32_t offset; // the next payload byte, from headers
    uint32_t index; // segments made so far
    uint32_t count; // segments in all
    bool ipv6;
};

// Completes the checksum of a frame the kernel marked NEEDS_CSUM in place:
// the ones-complement sum from csum_start to the end of the frame goes to
// csum_start + csum_offset. False when the offsets do not fit the frame.
bool tap_complete_checksum(const tap_vnet_hdr& vnet, uint8_t* frame, uint32_t length);

// Prepares the cutting of a TCP super-frame (gso_type TCPv4 or TCPv6) into
// segments whose IP packets are at most mtu bytes (mtu <= 0: gso_size alone
// decides) and whose frames fit room bytes. The number of segments, 0 when
// the header or frame is not one that can be cut (the frame is then dropped).
uint32_t tap_segment_begin(tap_segmenter* s, const tap_vnet_hdr& vnet, const uint8_t* frame, uint32_t length, int mtu,
                           uint32_t room);
// The next segment into out (room bytes as given to tap_segment_begin): the
// headers with IP length, IP id + index and IPv4 checksum, TCP sequence
// number, FIN and PSH on the last segment only, CWR on the first only, and
// the full TCP checksum. Its length; 0 when every segment was made.
uint32_t tap_segment_next(tap_segmenter* s, uint8_t* out);
