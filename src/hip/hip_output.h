#pragma once

// The one way out for HIP packets. The engine builds a packet in its own
// buffer and hands it to hip_send, which prepends the UDP marker when the
// destination carries a port, copies it into a packet buffer of hipd's packet
// source and writes it to the first writer queue (through the datapath's
// service table), flushing after every packet. The hipd thread owns the
// bytes until the queue takes the buffer; writer 0 puts it on the wire.
//
// A packet that expects an answer (I1, I2, R2, UPDATE, CLOSE) is kept in its
// association's rexmt_cache; the retransmission pass of the main loop sends it
// again every packet_timeout seconds, at most max_retries times, then gives
// up according to the association's state. hipd thread only.

#include <sys/socket.h>

#include <cstdint>

struct hip_assoc;
struct hipd_ctx;

// Hands the packet of len bytes to the datapath, from src (may have no family)
// to dst. With assoc, its rexmt_cache is cleared, and filled with a private
// copy when retransmit is set and "-nr" is off. The bytes handed over (len, or
// len + 4 with the marker), also when no packet buffer or queue place was free
// (the retransmission sends it again); -1 when refused (dst neither IPv4 nor
// IPv6, version not 1, a HIT that is no ORCHID, src and dst of different
// families, no memory).
int hip_send(hipd_ctx* ctx, const uint8_t* packet, int len, const sockaddr* src, const sockaddr* dst, hip_assoc* assoc,
             bool retransmit);

// Hands a copy of saved bytes (marker included when it has one) to the
// datapath unchanged. 0.
int hip_retransmit(hipd_ctx* ctx, const uint8_t* packet, int len, const sockaddr* src, const sockaddr* dst);

// The first housekeeping step of the main loop: resends what is due in every
// association of the table and gives up on those that reached max_retries.
// now: monotonic microseconds.
void hip_retransmission_pass(hipd_ctx* ctx, int64_t now);
