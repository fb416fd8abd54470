#pragma once

// What a datapath thread moves packets with: its own empty buffers, and the
// copies of its io channels with one transmit ring each.
//
// Every io_worker and writer serves one channel set (its IPv4 socket, its IPv6
// socket and its TAP queues); the batch operations move packets between a
// channel and a ring, and the transmit routers put the packet path's output on
// the channel rings. All of it is owned by one thread and takes no lock.

#include <cstdint>

#include "datapath/pktbuf.h"
#include "hip/io_channel.h"

// Most packets one batch operation moves with one system call: a whole ring.
constexpr uint32_t IO_BATCH_MAX = PKTBUF_RING_SIZE;

// How many packets one batch moves from in to out: at most IO_BATCH_MAX, what
// in holds and what out has room for. An empty in or a full out logs
// "<caller> called with empty pkts_in" (or "full pkts_out") and gives 0; for a
// send, whose callers never call it so, that is fatal.
uint32_t io_batch_size(const char* caller, const pktbuf_ring* in, const pktbuf_ring* out, bool send);

// Clears a buffer's metadata for a packet about to be received at offset:
// no addresses, len -1, type 0, no entry, interfaces and port groups 0.
void io_reset_for_receive(pkt_buf* pkt, int offset);

// A thread's ring of empty buffers and the pktsrc behind it.
struct io_buffers {
    pktsrc* src;
    pktbuf_ring free_pkts;
};

// The thread callbacks of a packet path, on a thread's buffers. fill: n = 0
// means 64; into a ring other than free_pkts the buffers come first from
// free_pkts, then from the pktsrc until the ring holds n; the number added.
int io_buffers_fill(io_buffers* bufs, pktbuf_ring* ring, uint32_t n);
// Moves the ring's buffers into free_pkts as far as it has room and returns
// the rest to the pktsrc; applied to free_pkts, empties it into the pktsrc.
// The number handled.
int io_buffers_free(io_buffers* bufs, pktbuf_ring* ring);
// A copy of pkt in the oldest buffer of free_pkts (filled to n first when it
// holds fewer); null when no buffer can be had.
pkt_buf* io_buffers_clone(io_buffers* bufs, const pkt_buf* pkt, uint32_t n);
// Returns free_pkts and then the pktsrc's buffers to the pool and destroys the
// pktsrc; nothing for a pktsrc that was never made.
void io_buffers_release(io_buffers* bufs);
// Puts a packet that is done with into free_pkts, emptying a full free_pkts
// into the pktsrc first. False (the packet stays the caller's) only when
// free_pkts stays full.
bool io_buffers_recycle(io_buffers* bufs, pkt_buf* pkt);
// Drops a packet that is done with: into free_pkts, or back to the pktsrc
// when free_pkts is full.
void io_buffers_discard(io_buffers* bufs, pkt_buf* pkt);
// Empties free_pkts into the pktsrc when it has room for fewer than need
// buffers, so that a batch of need done buffers fits.
void io_buffers_make_room(io_buffers* bufs, uint32_t need);

struct io_channel_set {
    io_channel* channels; // copies of the thread's records, in array order; owned
    int count;
    pktbuf_ring* tx; // one transmit ring per channel, in channel order; owned
    int ipv4; // position of the IPv4 socket, -1 when the set has none
    int ipv6;
    io_buffers* bufs; // the thread's
    uint8_t overlay_mac[6]; // this device's overlay MAC (from the own LSI)
};

// Copies of the records whose index is id, in array order, in a new array
// (release_channels frees it), and their number; a TAP queue with tso and a
// UDP socket with gro get their read areas. Null with count 0 when there is none; null with an ERROR when
// memory fails.
io_channel* filter_channels_by_id(const io_channel* channels, int n, int id, int* count);
void release_channels(io_channel* copies, int count);
// What a receive read before still waits for buffers (tap_rx_pending,
// udp_rx_pending): the next receive on the channel hands it out first.
bool io_rx_pending(const io_channel* channel);

// The set of channel set id: 0, or -1 when there is no channel of that index
// or memory fails.
int io_channel_set_init(io_channel_set* set, const io_channel* channels, int n, int id, io_buffers* bufs,
                        const uint8_t overlay_mac[6]);
// Frees the copies and the rings (the buffers still in them are not returned).
void io_channel_set_release(io_channel_set* set);
// Sends what the channel's transmit ring holds with the batch operation of its
// type, the done buffers going to free_pkts (emptied first when it lacks
// room); the number sent. An empty ring sends nothing.
int io_channel_set_send(io_channel_set* set, int i);
// io_channel_set_send on every non-empty ring; false when one of them moved
// nothing, which ends a transmit loop.
bool io_channel_set_send_all(io_channel_set* set);
// Packets waiting in the transmit rings.
uint32_t io_channel_set_pending(const io_channel_set* set);
