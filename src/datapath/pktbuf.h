#pragma once

// Packet buffers of the datapath and the per-thread rings that hold them.
//
// A pkt_buf is one fixed pool slot: metadata, then BUFF_LEN bytes of data with
// the packet in data[offset, offset + len). Buffers are never resized, moved or
// reference-counted: at every moment exactly one owner holds a buffer (a pool
// level, a ring, a queue or cache, or the code of one thread), and handing it
// on transfers it. A thread takes and returns buffers through its own pktsrc.

#include <cstdint>

#include <sys/socket.h>

#include "common/BasicLog.h"

struct hip_sadb_entry;
struct pktsrc;
struct local_pool;
struct free_cache;

constexpr int BUFF_LEN = 9128;
// One pool slot: a pkt_buf with room to spare. Memory budgets are counted in slots.
constexpr int PKTBUF_SLOT_SIZE = BUFF_LEN + 312;
// Headroom of a new buffer, room for the headers the outgoing path puts in front.
constexpr int PKTBUF_HEADROOM = 64;
// pkt_id of a buffer that is back in a pool.
constexpr uint32_t PKTBUF_FREE_ID = 0xffffffff;

enum pktbuf_type : uint32_t {
    PKT_TYPE_FRAME = 0, // overlay Ethernet frame from a TAP channel; any new buffer
    PKT_TYPE_ICMP_UDP = 3, // ICMP answer over UDP built by the incoming path
    PKT_TYPE_UDP = 4, // underlay UDP datagram from a socket
    PKT_TYPE_CONTROL = 7, // control message of a packet path
};

struct pkt_buf {
    uint32_t pkt_id; // low 32 bits of the buffer's address while allocated
    int32_t len; // -1 while no data is placed
    int32_t offset;
    uint32_t lsi32; // peer LSI, network order; 0 when none
    uint32_t type; // pktbuf_type
    hip_sadb_entry* entry;
    sockaddr_storage src_addr;
    sockaddr_storage dst_addr;
    int32_t in_ifindex; // -1 when the kernel did not tell
    int32_t in_port_group_id; // -1 for underlay datagrams
    int32_t out_ifindex; // 0 lets the kernel choose
    int32_t out_port_group_id; // 0 or negative: flood
    unsigned char data[BUFF_LEN];
};

static_assert(sizeof(pkt_buf) <= PKTBUF_SLOT_SIZE, "a pkt_buf must fit one pool slot");

// Takes a buffer from the thread's source and resets its metadata; null when
// the pool is exhausted.
pkt_buf* pktbuf_alloc(pktsrc* src);
// The metadata of a buffer just allocated (identity kept, no data placed);
// for a buffer taken from a ring to be reused.
pkt_buf* pktbuf_reset(pkt_buf* pkt);
// Returns a buffer to the thread's source; null does nothing. Freeing a buffer
// twice is fatal.
void pktbuf_free(pktsrc* src, pkt_buf* pkt);
// Copies the packet (len, offset, lsi32, type, entry and the data bytes) into
// dst, which keeps its identity, addresses, interfaces and port groups.
void pktbuf_copy(const pkt_buf* src, pkt_buf* dst);
// How many slots of buff_len + 312 bytes a memory budget holds; the bytes left
// over go to remainder when it is given.
int64_t pktbuf_count_for_memory(int64_t bytes, int buff_len, int64_t* remainder);

// The same on the shared local_pool or a free_cache, for code without a pktsrc.
pkt_buf* pktbuf_alloc_local(local_pool* pool);
void pktbuf_free_local(local_pool* pool, pkt_buf* pkt);
// n buffers or none (0).
int pktbuf_alloc_bulk_local(local_pool* pool, pkt_buf** out, int n);
void pktbuf_free_bulk_local(local_pool* pool, pkt_buf** pkts, int n);
void pktbuf_free_cached(free_cache* cache, pkt_buf* pkt);
void pktbuf_free_bulk_cached(free_cache* cache, pkt_buf** pkts, int n);

// The data byte at position offset from the packet start. Outside the data
// area is a programming error.
inline unsigned char* pktbuf_at(pkt_buf* pkt, int offset)
{
    int pos = pkt->offset + offset;
    if (pos < 0 || pos >= BUFF_LEN) [[unlikely]] {
        assertFailure("pktbuf", __LINE__, "pkt->offset + offset >= 0 && pkt->offset + offset < BUFF_LEN");
        return nullptr;
    }
    return pkt->data + pos;
}

// ---------------------------------------------------------------------------
// Rings: a thread's packets in order, 64 at most, embedded in its record.

constexpr uint32_t PKTBUF_RING_SIZE = 64;

struct pktbuf_ring {
    uint32_t head; // slot of the oldest entry
    uint32_t count;
    pkt_buf* pkts[PKTBUF_RING_SIZE]; // null where no entry is held
};

inline uint32_t PKTBUF_RING_LEN(const pktbuf_ring* ring)
{
    return ring->count;
}

inline uint32_t PKTBUF_RING_ROOM(const pktbuf_ring* ring)
{
    return PKTBUF_RING_SIZE - ring->count;
}

// Appends at the tail; callers push only while PKTBUF_RING_ROOM > 0.
void pktbuf_ring_push(pktbuf_ring* ring, pkt_buf* pkt);
// Takes the oldest entry; popping an empty ring is fatal.
pkt_buf* pktbuf_ring_pop(pktbuf_ring* ring);
// Moves the oldest entries of src, as many as n, src holds and dst has room
// for, to the tail of dst in order. Returns the number moved.
uint32_t pktbuf_ring_move(pktbuf_ring* src, pktbuf_ring* dst, uint32_t n);
