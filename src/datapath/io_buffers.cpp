// A thread's empty buffers: the ring it fills receive batches and packet path
// rings from, and the pktsrc behind it.

#include "datapath/io_channel_set.h"

#include "datapath/bufpool.h"

namespace {

// Takes buffers from the pktsrc into the ring until it holds target, stopping
// at the first allocation failure; the number added.
int allocInto(pktsrc* src, pktbuf_ring* ring, uint32_t target)
{
    // Stops at the first failed allocation, so the caller may get fewer than asked. The ring is
    // never pushed past target.
    int added = 0;
    while (PKTBUF_RING_LEN(ring) < target) {
        pkt_buf* pkt = pktbuf_alloc(src);
        if (pkt == nullptr)
            break;
        pktbuf_ring_push(ring, pkt);
        ++added;
    }
    return added;
}

// Hands every buffer of the ring back to the pktsrc, leaving the ring empty.
void emptyInto(pktsrc* src, pktbuf_ring* ring)
{
    while (PKTBUF_RING_LEN(ring) > 0)
        pktbuf_free(src, pktbuf_ring_pop(ring));
}

} // namespace

int io_buffers_fill(io_buffers* bufs, pktbuf_ring* ring, uint32_t n)
{
    // A request of 0, or one beyond the ring's size, asks for a full ring.
    if (n == 0 || n > PKTBUF_RING_SIZE)
        n = PKTBUF_RING_SIZE;
    int added = 0;
    // For example, n 40 into a ring holding 10 moves up to 30 from free_pkts, then allocInto takes
    // from the pktsrc whatever is still short of 40. Filling free_pkts itself goes straight to the
    // pktsrc.
    if (ring != &bufs->free_pkts) {
        uint32_t want = n > PKTBUF_RING_LEN(ring) ? n - PKTBUF_RING_LEN(ring) : 0;
        added = static_cast<int>(pktbuf_ring_move(&bufs->free_pkts, ring, want));
    }
    return added + allocInto(bufs->src, ring, n);
}

int io_buffers_free(io_buffers* bufs, pktbuf_ring* ring)
{
    // Counted before the move, so the result covers buffers kept in free_pkts as well as those
    // returned to the pktsrc.
    int handled = static_cast<int>(PKTBUF_RING_LEN(ring));
    if (ring != &bufs->free_pkts)
        pktbuf_ring_move(ring, &bufs->free_pkts, PKTBUF_RING_LEN(ring));
    emptyInto(bufs->src, ring);
    return handled;
}

pkt_buf* io_buffers_clone(io_buffers* bufs, const pkt_buf* pkt, uint32_t n)
{
    // Only a short free_pkts is topped up, and never past the ring size.
    if (PKTBUF_RING_LEN(&bufs->free_pkts) < n)
        allocInto(bufs->src, &bufs->free_pkts, n > PKTBUF_RING_SIZE ? PKTBUF_RING_SIZE : n);
    if (PKTBUF_RING_LEN(&bufs->free_pkts) == 0)
        return nullptr;
    pkt_buf* copy = pktbuf_ring_pop(&bufs->free_pkts);
    pktbuf_copy(pkt, copy);
    return copy;
}

void io_buffers_release(io_buffers* bufs)
{
    if (bufs->src == nullptr)
        return;
    emptyInto(bufs->src, &bufs->free_pkts);
    pktsrc_destroy(bufs->src);
    bufs->src = nullptr;
}

bool io_buffers_recycle(io_buffers* bufs, pkt_buf* pkt)
{
    // A full free_pkts is emptied entirely into the pktsrc rather than by one buffer, so the
    // following recycles also find room.
    if (PKTBUF_RING_ROOM(&bufs->free_pkts) == 0)
        emptyInto(bufs->src, &bufs->free_pkts);
    if (PKTBUF_RING_ROOM(&bufs->free_pkts) == 0)
        return false;
    pktbuf_ring_push(&bufs->free_pkts, pkt);
    return true;
}

void io_buffers_discard(io_buffers* bufs, pkt_buf* pkt)
{
    if (PKTBUF_RING_ROOM(&bufs->free_pkts) > 0)
        pktbuf_ring_push(&bufs->free_pkts, pkt);
    else
        pktbuf_free(bufs->src, pkt);
}

void io_buffers_make_room(io_buffers* bufs, uint32_t need)
{
    // Emptying the whole ring rather than just need buffers leaves room for several batches before
    // the pktsrc is touched again.
    if (PKTBUF_RING_ROOM(&bufs->free_pkts) < need)
        emptyInto(bufs->src, &bufs->free_pkts);
}

void io_reset_for_receive(pkt_buf* pkt, int offset)
{
    pkt->src_addr.ss_family = AF_UNSPEC;
    pkt->dst_addr.ss_family = AF_UNSPEC;
    pkt->len = -1;
    pkt->offset = offset;
    pkt->lsi32 = 0;
    pkt->type = PKT_TYPE_FRAME;
    pkt->entry = nullptr;
    pkt->in_ifindex = 0;
    pkt->in_port_group_id = 0;
    pkt->out_ifindex = 0;
    pkt->out_port_group_id = 0;
}
