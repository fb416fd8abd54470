#pragma once

// Overlay frames in batches between a TAP queue and a thread's rings: one
// read or write per frame (a TAP queue takes no batch call), up to a ring of
// them per call; a read may bring a TCP super-frame, cut here into frames.
// On a queue with a virtio-net header, a run of TCP segments of one flow is
// written as one super-frame (tcp_coalesce.h), one write for the whole run.

#include <cstdint>

struct io_channel;
struct pktbuf_ring;

// A thread's copy of a TAP queue with tso gets the area where super-frames
// are read and cut (about 74 KiB, once); false when memory fails. Other
// channels get nothing. tap_rx_release frees it.
bool tap_rx_attach(io_channel* channel);
void tap_rx_release(io_channel* channel);
// Segments of a super-frame wait for buffers: the next recv_tap_batch hands
// them out first, readable or not.
bool tap_rx_pending(const io_channel* channel);

// Reads frames into the oldest buffers of empty, which move to received:
// type 0, in_port_group_id the channel's port group. A frame whose source
// MAC is the channel's MAC gets overlay_mac as its source instead. On a
// queue with tso, a TCP super-frame becomes its segments, one buffer each
// (tap_segment.h), and a frame whose checksum the kernel left open gets it
// completed. Ends at the first read that finds nothing; returns the number
// of frames added to received.
int recv_tap_batch(const io_channel* channel, pktbuf_ring* empty, pktbuf_ring* received, const uint8_t overlay_mac[6]);
// Writes the oldest frames of to_send. The frames written move to done and
// the rest stay; when not even the first could be written, every frame of
// to_send that done has room for is dropped into done. Returns the number
// written. An empty to_send or a full done is a programming error.
int send_tap_batch(const io_channel* channel, pktbuf_ring* to_send, pktbuf_ring* done);
