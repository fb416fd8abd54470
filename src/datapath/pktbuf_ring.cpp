// A thread's 64-entry ring of packets, oldest first.

#include "datapath/pktbuf.h"

#include <algorithm>

namespace {

// Slot indexes wrap by ANDing with 63, which equals modulo 64 only because 64 is a power of two;
// the assert stops a size change from breaking that.
constexpr uint32_t kMask = PKTBUF_RING_SIZE - 1;
static_assert((PKTBUF_RING_SIZE & kMask) == 0, "ring slots are found by masking");

} // namespace

void pktbuf_ring_push(pktbuf_ring* ring, pkt_buf* pkt)
{
    if (!pkt) {
        assertFailure("pktbuf_ring", __LINE__, "pkt != NULL");
        return;
    }
    // The tail slot is head + count wrapped: with head 62 and count 3 the new entry goes to slot
    // 1.
    uint32_t i = (ring->head + ring->count) & kMask;
    // A taken tail slot means the ring is full or its count is wrong.
    if (ring->pkts[i]) {
        assertFailure("pktbuf_ring", __LINE__, "ring->pkts[i] == NULL");
        return;
    }
    ring->pkts[i] = pkt;
    ring->count++;
}

pkt_buf* pktbuf_ring_pop(pktbuf_ring* ring)
{
    pkt_buf* pkt = ring->pkts[ring->head];
    if (!pkt) {
        assertFailure("pktbuf_ring", __LINE__, "pkt != NULL");
        return nullptr;
    }
    ring->pkts[ring->head] = nullptr;
    ring->head = (ring->head + 1) & kMask;
    ring->count--;
    return pkt;
}

uint32_t pktbuf_ring_move(pktbuf_ring* src, pktbuf_ring* dst, uint32_t n)
{
    if (src == dst) {
        assertFailure("pktbuf_ring", __LINE__, "src != dst");
        return 0;
    }
    // Clamping first guarantees each pop finds an entry and each push finds room: with n 10, src
    // holding 4 and dst room 2, two move.
    uint32_t moved = std::min({n, PKTBUF_RING_LEN(src), PKTBUF_RING_ROOM(dst)});
    for (uint32_t i = 0; i < moved; ++i)
        pktbuf_ring_push(dst, pktbuf_ring_pop(src));
    return moved;
}
