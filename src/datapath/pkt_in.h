#pragma once

// Helpers of the incoming packet path (esp_receive_udp_hip_packet in
// pkt_path_steps.h): the fake IP and UDP headers in front of a HIP packet for
// hipd, and the table of unknown SPIs that decides when ESP for one of them is
// answered with an ICMP parameter problem over UDP.

#include <cstdint>

struct pkt_buf;

// Writes IPv4 (28 bytes) or IPv6 (48 bytes) and UDP headers, built from the
// buffer's addresses, in front of the UDP payload; offset and len then cover
// them. 1, or 0 refused (the buffer is left as it was).
int insert_fake_l34_headers(pkt_buf* pkt);

// 1: answer this ESP datagram with an unknown SPI (host order); 0: not (yet);
// -1: the table's lock failed. The first datagram of an SPI is never
// answered; one more than icmp_timeout seconds after the first is answered
// once, and tracking then starts afresh. A new SPI is always tracked: when
// its part of the table is full, the oldest record there makes room.
int track_spi_for_icmp(uint32_t spi, int64_t now);
// Empties the unknown-SPI table; its next use sizes it anew from max_hits.
// Only while no packet path runs.
void unknown_spi_reset();
