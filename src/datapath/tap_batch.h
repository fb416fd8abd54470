#pragma once

// Overlay frames in batches between a TAP queue and a thread's rings: one
// read or write per frame (a TAP queue takes no batch call), up to a ring of
// them per call. On a queue with a virtio-net header, a run of TCP segments of
// one flow is written as one super-frame (tcp_coalesce.h), one write for the
// whole run.

#include <cstdint>

struct io_channel;
struct pktbuf_ring;

// Reads frames into the oldest buffers of empty, which move to received:
// type 0, in_port_group_id the channel's port group. A frame whose source
// MAC is the channel's MAC gets overlay_mac as its source instead. Ends at the
// first read that finds nothing; returns the number read.
int recv_tap_batch(const io_channel* channel, pktbuf_ring* empty, pktbuf_ring* received, const uint8_t overlay_mac[6]);
// Writes the oldest frames of to_send. The frames written move to done and
// the rest stay; when not even the first could be written, every frame of
// to_send that done has room for is dropped into done. Returns the number
// written. An empty to_send or a full done is a programming error.
int send_tap_batch(const io_channel* channel, pktbuf_ring* to_send, pktbuf_ring* done);
