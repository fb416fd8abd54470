#pragma once

// What the outgoing and incoming steps share.

#include "datapath/pkt_path.h"

// Puts a buffer the steps are done with into free_pkts, letting the thread
// take the ring's buffers back first when it is full.
inline void pkt_steps_release(pkt_path* pp, void* thread, pkt_buf* pkt)
{
    if (PKTBUF_RING_ROOM(&pp->free_pkts) == 0)
        pp->ops.free(thread, &pp->free_pkts);
    pktbuf_ring_push(&pp->free_pkts, pkt);
}

// An output buffer from free_pkts, reset, asking the thread for one when the
// ring is empty; none when the thread has none either.
inline pkt_buf* pkt_steps_take(pkt_path* pp, void* thread)
{
    if (PKTBUF_RING_LEN(&pp->free_pkts) == 0)
        pp->ops.fill(thread, &pp->free_pkts, 1);
    if (PKTBUF_RING_LEN(&pp->free_pkts) == 0)
        return nullptr;
    pkt_buf* pkt = pktbuf_reset(pktbuf_ring_pop(&pp->free_pkts));
    if (PKTBUF_RING_ROOM(&pp->free_pkts) <= 1)
        pp->ops.free(thread, &pp->free_pkts);
    return pkt;
}

#define PKT_STEPS_ASSERT(cond)                                                                                         \
    do {                                                                                                               \
        if (!(cond)) [[unlikely]]                                                                                      \
            assertFailure(__FILE__, __LINE__, #cond);                                                                  \
    } while (0)
