// The worker of the pipeline layout: takes packets from its reader-to-worker
// queue, runs its packet path, and spreads the output over the writers'
// queues, by SPI for datagrams and by destination MAC for frames.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/Clock.h"
#include "common/ThreadMonitor.h"
#include "datapath/bulk_queue.h"
#include "datapath/bufpool.h"
#include "datapath/io_threads.h"
#include "datapath/pkt_path.h"
#include "datapath/pkt_path_steps.h"
#include "datapath/sadb.h"
#include "datapath/tx_router.h"
#include "device/nk_bridge.h"
#include "hip/hip_globals.h"

namespace {

// Undoes whatever worker_create got done: calloc left every field zero and sadb_reader starts at
// -1, so a worker that failed part-way can pass through here too.
void destroy(worker* w)
{
    if (w->path != nullptr)
        pkt_path_free(w->path);
    io_spread_out_release(&w->writers);
    qreader_destroy(w->input);
    // The receive rings hold buffers taken from bufs, so they are emptied back into it before bufs
    // is released, and only when a packet source was created.
    if (w->bufs.src != nullptr) {
        for (pktbuf_ring* ring : {&w->underlay_rx, &w->overlay_rx})
            io_buffers_free(&w->bufs, ring);
    }
    io_buffers_release(&w->bufs);
    hip_sadb_reader_unregister(w->sadb_reader);
    free(w);
}

// Hands the ring's packets to the writers, oldest first. A packet a full
// queue refuses is dropped and the rest stay for the packet path to offer
// again; the number written.
template <typename Key>
int handToWriters(worker* w, pktbuf_ring* ring, Key key, bool datagrams)
{
    int written = 0;
    // For example, with five packets where the queue refuses the third, two are written, the third
    // is discarded, the last two stay in ring, and the result is 2.
    while (PKTBUF_RING_LEN(ring) > 0) {
        pkt_buf* pkt = pktbuf_ring_pop(ring);
        int family = pkt->dst_addr.ss_family;
        // Only datagrams need an IPv4 or IPv6 destination; one without is logged, discarded, and
        // the loop moves on to the next packet.
        if (datagrams && family != AF_INET && family != AF_INET6) {
            tx_log_without_destination("worker_tx_underlay_pkts", pkt);
            io_buffers_discard(&w->bufs, pkt);
            continue;
        }
        if (!io_spread_out_write(&w->writers, key(pkt), pkt)) {
            io_buffers_discard(&w->bufs, pkt);
            break;
        }
        ++written;
    }
    return written;
}

// Sorts what the queue gave: frames to overlay_rx, datagrams to underlay_rx.
void sortInput(worker* w, pkt_buf** pkts, int n)
{
    io_buffers_make_room(&w->bufs, static_cast<uint32_t>(n));
    // n never exceeds the smaller room of the two rings, because worker_thread reads no more than
    // that, so each push finds room.
    for (int i = 0; i < n; ++i) {
        pkt_buf* pkt = pkts[i];
        if (pkt->type == PKT_TYPE_FRAME) {
            pktbuf_ring_push(&w->overlay_rx, pkt);
        } else if (pkt->type == PKT_TYPE_UDP) {
            pktbuf_ring_push(&w->underlay_rx, pkt);
        } else {
            nk_clog(BasicLog::WARNING, "%s: unhandled packet type %x\n", "worker_thread", pkt->type);
            io_buffers_discard(&w->bufs, pkt);
        }
    }
}

void drain(worker* w)
{
    int64_t deadline = Clock::monotonicMicros() + IO_THREAD_DRAIN_US;
    // pkt_path_drain returns 1 once the path holds nothing. Until then, the writer queues are
    // flushed each pass so that its output can move. After IO_THREAD_DRAIN_US the worker gives up
    // and leaves what is left.
    while (pkt_path_drain(w->path, w) != 1) {
        io_spread_out_flush(&w->writers);
        if (Clock::monotonicMicros() >= deadline) {
            nk_clog(BasicLog::NOTICE, "%s: worker %d stops with packets the writers did not take\n", "worker_thread",
                    w->index);
            return;
        }
        Clock::sleepMicros(1000);
    }
    // Flushes what the final drain pass handed to the writers.
    io_spread_out_flush(&w->writers);
}

} // namespace

// These are the callbacks the packet path calls with this worker as thread; a negative count is
// treated as 0.
int worker_alloc_pkts(void* thread, pktbuf_ring* ring, int n)
{
    return io_buffers_fill(&static_cast<worker*>(thread)->bufs, ring, n < 0 ? 0 : static_cast<uint32_t>(n));
}

int worker_free_pkts(void* thread, pktbuf_ring* ring)
{
    return io_buffers_free(&static_cast<worker*>(thread)->bufs, ring);
}

pkt_buf* worker_clone_pkt(void* thread, pkt_buf* pkt, int n)
{
    return io_buffers_clone(&static_cast<worker*>(thread)->bufs, pkt, n < 0 ? 0 : static_cast<uint32_t>(n));
}

// Datagrams are keyed by io_spread_key_datagram and checked for an address family, while frames
// are keyed by io_spread_key_frame and go unchecked.
int worker_tx_underlay_pkts(void* thread, pktbuf_ring* ring)
{
    return handToWriters(static_cast<worker*>(thread), ring, io_spread_key_datagram, true);
}

int worker_tx_overlay_pkts(void* thread, pktbuf_ring* ring)
{
    return handToWriters(static_cast<worker*>(thread), ring, io_spread_key_frame, false);
}

worker* worker_create(int index, local_pool* pool, threadmon_entry* entry, bulk_queue* input,
                      bulk_queue** writer_queues, int writer_count)
{
    auto* w = static_cast<worker*>(calloc(1, sizeof(worker)));
    if (w == nullptr) {
        nk_clog(BasicLog::ERROR, "%s: calloc() error: %s\n", "worker_create", strerror(errno));
        return nullptr;
    }
    w->index = index;
    w->entry = entry;
    w->sadb_reader = -1;
    w->bufs.src = pktsrc_create(pool, IO_THREAD_PKTSRC_SIZE);
    w->input = qreader_create(input);
    const pkt_path_callbacks callbacks {worker_alloc_pkts, worker_free_pkts, worker_clone_pkt, worker_tx_underlay_pkts,
                                        worker_tx_overlay_pkts};
    // This packet path gets no hipd queue.
    w->path = pkt_path_new(callbacks, index, nullptr);
    w->sadb_reader = hip_sadb_reader_register();
    // Every step runs before this one check, so destroy must handle any mix of done and failed
    // steps.
    if (w->bufs.src == nullptr || w->input == nullptr || w->path == nullptr || w->sadb_reader < 0 ||
        io_spread_out_init(&w->writers, writer_queues, writer_count, "worker_create") != 0) {
        nk_clog(BasicLog::ERROR, "%s: worker %d has no buffers, queue, packet path or SADB reader slot\n",
                "worker_create", index);
        destroy(w);
        return nullptr;
    }
    return w;
}

void* worker_thread(void* record)
{
    auto* w = static_cast<worker*>(record);
    nk_clog(BasicLog::INFO, "worker thread %d entering main loop\n", w->index);
    int64_t nextTick = Clock::monotonicMicros() + 1;
    pkt_buf* pkts[PKTBUF_RING_SIZE];
    while (hipd_is_running()) {
        // Taking the smaller room lets a batch of either type fit. For example, if underlay_rx has
        // room for 10 and overlay_rx for 200, at most 10 packets are read.
        uint32_t room = PKTBUF_RING_ROOM(&w->underlay_rx) < PKTBUF_RING_ROOM(&w->overlay_rx)
                            ? PKTBUF_RING_ROOM(&w->underlay_rx)
                            : PKTBUF_RING_ROOM(&w->overlay_rx);
        int n = 0;
        if (room > 0) {
            // The read waits only until the next tick, and does not wait at all once the tick is
            // due.
            int64_t wait = nextTick - Clock::monotonicMicros();
            n = qreader_read_bulk_timed(w->input, pkts, static_cast<int>(room), wait > 0 ? wait : 0);
        }
        // When there was no room or the read timed out, n is 0 and nothing is sorted.
        sortInput(w, pkts, n);
        if (PKTBUF_RING_LEN(&w->underlay_rx) > 0)
            esp_receive_udp_hip_packet(w->path, w, &w->underlay_rx);
        if (PKTBUF_RING_LEN(&w->overlay_rx) > 0)
            process_overlay_rx_pkts(w->path, w, &w->overlay_rx);
        // The output goes to the writers in the same pass, not at the next tick.
        pkt_path_flush(w->path, w);
        int64_t now = Clock::monotonicMicros();
        // The tick runs at most once per PKT_PATH_TICK_US, measured from the pass that last ran
        // it.
        if (now >= nextTick) {
            pkt_path_tick(w->path, w);
            threadmon_beat(w->entry);
            nextTick = now + PKT_PATH_TICK_US;
        }
        // The writer queues are flushed once per pass, after every step that can hand packets to
        // them.
        io_spread_out_flush(&w->writers);
        // Between passes the thread holds no SADB entry it looked up.
        hip_sadb_reader_quiescent(w->sadb_reader);
    }
    nk_clog(BasicLog::INFO, "worker thread %d shutting down.\n", w->index);
    // Once hipd stops, the loop ends at once, with no lingering; whatever is left gets at most
    // IO_THREAD_DRAIN_US.
    drain(w);
    destroy(w);
    return nullptr;
}
