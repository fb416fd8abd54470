#pragma once

// How the pipeline layout spreads packets over k workers or writers: by a
// 32-bit key that keeps the packets of one security association (the SPI) and
// the frames to one destination MAC on one thread, and so in order.

#include <cstdint>

struct bulk_queue;
struct pkt_buf;
struct qwriter;

// Thread ((key >> L) * k) >> (32 - L) of k, L the number of significant bits of
// k; 0 when k is 1 (or less).
inline uint32_t io_spread_index(uint32_t key, uint32_t k)
{
    if (k <= 1)
        return 0;
    uint32_t bits = 32 - static_cast<uint32_t>(__builtin_clz(k));
    return ((key >> bits) * k) >> (32 - bits);
}

// An underlay datagram's key: its first four data bytes as a little-endian
// word (the SPI of an ESP packet; 0 for a HIP packet, which so always meets
// worker 0).
uint32_t io_spread_key_datagram(const pkt_buf* pkt);
// An overlay frame's key: a hash of its destination MAC.
uint32_t io_spread_key_frame(const pkt_buf* pkt);
// The key of a packet as the reader sorts them: datagrams (type 4) by
// io_spread_key_datagram, everything else by io_spread_key_frame.
uint32_t io_spread_key(const pkt_buf* pkt);

// A thread's handles on the queues it spreads over (at most 64), and which of
// them hold cached entries.
struct io_spread_out {
    qwriter** writers; // one per queue, in queue order
    int count;
    uint64_t pending; // bit i: writers[i] has cached entries
};

// 0, or -1 (with an ERROR naming caller) when there are more than 64 queues,
// a handle cannot be made or memory fails.
int io_spread_out_init(io_spread_out* out, bulk_queue** queues, int count, const char* caller);
// Hands what the handles still cache to their queues as far as they have
// room (the rest is dropped) and frees them.
void io_spread_out_release(io_spread_out* out);
// Writes the packet to the queue the key chooses; false when that queue and
// its cache are full, and the packet stays the caller's.
bool io_spread_out_write(io_spread_out* out, uint32_t key, pkt_buf* pkt);
// Moves the cached entries of every pending handle into its queue.
void io_spread_out_flush(io_spread_out* out);
