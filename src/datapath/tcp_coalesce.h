#pragma once

// Joining the TCP segments of one flow that arrive together from a peer into
// one super-frame for the TAP device, which takes it with a virtio-net
// header as the kernel's own receive offload would: the local stack then
// handles one packet where it handled dozens. The frames come from peers, so
// every field read is checked against the frame's length first.
//
// A run: untagged Ethernet, IPv4 without options or fragments and with DF,
// TCP with only ACK (PSH on the last frame only); every frame has the same
// Ethernet header, addresses, ports, TOS, TTL, acknowledgment, window and
// option bytes, its sequence number follows the frame before, and its
// payload is as long as the first's (the last one may be shorter).

#include <cstdint>

// The virtio-net header a TAP queue opened with IFF_VNET_HDR puts before
// every frame (the kernel's linux/virtio_net.h cannot be read by C++), in
// the host's byte order.
struct tap_vnet_hdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len; // Ethernet, IP and TCP headers
    uint16_t gso_size; // payload bytes of each segment
    uint16_t csum_start; // where the checksum to complete begins
    uint16_t csum_offset; // where it goes, from csum_start
};
static_assert(sizeof(tap_vnet_hdr) == 10, "the header the kernel expects by default");
constexpr uint8_t TAP_VNET_F_NEEDS_CSUM = 1;
constexpr uint8_t TAP_VNET_GSO_NONE = 0;
constexpr uint8_t TAP_VNET_GSO_TCPV4 = 1;

// At most this many frames and this many IP bytes make one super-frame.
constexpr uint32_t TCP_COALESCE_MAX_FRAMES = 64;
constexpr uint32_t TCP_COALESCE_MAX_IP_BYTES = 65535;
// The largest header a super-frame starts with: Ethernet, IPv4 and TCP with
// options.
constexpr uint32_t TCP_COALESCE_MAX_HEADER = 14 + 20 + 60;

// How many of the count frames (data and length) form one run that begins
// with the first; 1 when the first cannot begin a run or the second does not
// follow it.
uint32_t tcp_coalesce_run(const uint8_t* const* frames, const int32_t* lengths, uint32_t count);

// For a run of `frames` frames found by tcp_coalesce_run whose payloads add
// up to `payload` bytes: the super-frame's headers in head (the first frame's
// with IP total length, IP checksum, TCP flags of the last frame and the TCP
// pseudo-header checksum that the receiver completes) and the virtio-net
// header that describes it. Returns the header length written to head.
uint32_t tcp_coalesce_head(const uint8_t* first, const uint8_t* last, uint32_t payload, uint8_t* head,
                           tap_vnet_hdr* vnet);
