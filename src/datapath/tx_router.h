#pragma once

// The transmit routers: what a packet path hands out goes onto the transmit
// rings of the thread's channels, datagrams by address family and frames by
// port group, a frame for no port group in particular to every TAP queue but
// the one it came from (flooding).

#include <cstdint>

struct io_channel_set;
struct pkt_buf;
struct pktbuf_ring;

// Moves the datagrams of ring, oldest first, to the IPv4 or IPv6 channel's
// transmit ring, stopping at a full one; a datagram of another family is
// logged with caller's name and recycled. Returns the number moved to
// channel rings.
int tx_underlay_by_family(io_channel_set* set, pktbuf_ring* ring, const char* caller);
// Places the frames of ring, oldest first, on the TAP channels by port group:
// out_port_group_id > 0 the queue of that group, else a flood to every queue
// of a group other than in_port_group_id. A frame whose destination is the
// overlay MAC gets the queue's own MAC on a queue that has one. Frames with
// no destination are recycled; a frame whose destination ring is full, or
// whose flood copies cannot all be had, stays first in ring. Returns the
// number of frames taken from ring.
int tx_overlay_pkt(io_channel_set* set, pktbuf_ring* ring);
// The WARNING for a datagram to send without an IPv4 or IPv6 destination.
void tx_log_without_destination(const char* caller, const pkt_buf* pkt);
// One frame of tx_overlay_pkt: true when it has been placed or recycled.
bool tx_overlay_frame(io_channel_set* set, pkt_buf* frame);
