#pragma once

#include <cstddef>
#include <cstdint>

// ICMP and ICMPv6 echo messages, built and parsed without any socket.
//
//   0       7 8      15 16              31
//  +---------+---------+------------------+
//  |  Type   |  Code   |     Checksum     |
//  +---------+---------+------------------+
//  |    Identifier     |  Sequence number |
//  +-------------------+------------------+
//  |  payload ...
//
// Types: echo request 8 and reply 0 (IPv4), 128 and 129 (IPv6). A raw IPv4
// socket hands over the IP header in front of the message; ping sockets and
// IPv6 sockets do not.

constexpr size_t ICMP_ECHO_HEADER_SIZE = 8;

struct icmp_echo_reply {
    uint16_t id;
    uint16_t seq;
};

// The Internet checksum (one's complement sum of 16-bit words).
uint16_t icmp_checksum(const uint8_t* data, size_t length);

// Writes an echo request with the payload into out; returns its length, or 0
// when it does not fit. The IPv4 checksum is filled in; for IPv6 the kernel
// computes it (it covers the addresses), so it stays 0.
size_t icmp_echo_build_request(uint8_t* out, size_t capacity, bool ipv6, uint16_t id, uint16_t seq,
                               const uint8_t* payload, size_t payloadLength);

// 0 and the reply's id and sequence number for an echo reply; -1 for
// anything else (another ICMP type, a truncated packet, a bad IP header, a
// wrong IPv4 checksum).
int icmp_echo_parse_reply(const uint8_t* data, size_t length, bool ipv6, bool withIpHeader, icmp_echo_reply* out);
