#pragma once

// Rewrites of overlay frames on the outgoing path: the answer to a frame that
// is too large for the overlay, and the MSS clamp of TCP connection requests.
// They work on the frame in place (pkt->data + pkt->offset, pkt->len bytes)
// and touch nothing but the buffer.

#include <cstddef>
#include <cstdint>

#include <sys/socket.h>

struct pkt_buf;

// What construct_icmp_response puts into the ICMP header: type, code and the
// four type-specific bytes (type 3 code 4: next-hop MTU in the last two;
// type 5: the gateway; type 12: the pointer in the first).
struct icmp_response_spec {
    uint8_t type;
    uint8_t code;
    uint8_t data[4];
};

// 14, or 18 when the frame carries an 802.1Q tag.
int frame_l2_len(const uint8_t* frame, int len);

// Turns the IPv4 frame into an ICMP answer to its sender (MACs and IP
// addresses swapped, 56 bytes of IP packet quoting the first 28 of the
// original, back to the port group it came from). The source address, when
// given, must be AF_INET and becomes the answer's source. 1 done, 0 refused.
int construct_icmp_response(pkt_buf* pkt, const icmp_response_spec& spec, const sockaddr* source);

// The overlay MTU check: an IPv4 frame with DF set whose IP packet is longer
// than mtu becomes an ICMP fragmentation-needed answer. True when answered.
bool overlay_mtu_answer(pkt_buf* pkt, int mtu);

// Lowers the MSS option of an IPv4 or IPv6 SYN to mtu - IP header - 20, or
// inserts MSS 536 into an IPv4 SYN without one (needs 4 bytes of headroom).
// Checksums are updated incrementally.
void clamp_tcp_mss(pkt_buf* pkt, int mtu);

// Checksum of an IPv4 header of words 32-bit words; 0 is given as 0xffff.
uint16_t ipv4_header_checksum(const uint8_t* header, int words);
// The ones-complement checksum of len bytes, folded and complemented.
uint16_t inet_checksum(const uint8_t* data, int len);
// sum plus the ones-complement sum of len bytes as big-endian 16-bit words
// (an odd last byte padded with zero), folded to 16 bits; data starts a word.
uint32_t inet_sum(const uint8_t* data, size_t len, uint32_t sum);
// The checksum field for such a sum: folded and complemented, 0 given as
// 0xffff (0 would mean "no checksum" to UDP).
uint16_t inet_sum_checksum(uint32_t sum);
