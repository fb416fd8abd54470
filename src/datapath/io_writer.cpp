// The writer of the pipeline layout: takes packets from its worker-to-writer
// queue (the workers' output, and hipd's HIP packets on writer 0) and sends
// them on its channel set: datagrams by address family, frames by port group.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/Clock.h"
#include "common/ThreadMonitor.h"
#include "datapath/bulk_queue.h"
#include "datapath/bufpool.h"
#include "datapath/io_threads.h"
#include "datapath/pkt_path.h"
#include "datapath/tx_router.h"
#include "device/nk_bridge.h"
#include "hip/hip_globals.h"
#include "netlink/MacAddr.h"

namespace {

void destroy(writer* w)
{
    qreader_destroy(w->input);
    if (w->bufs.src != nullptr) {
        for (int i = 0; i < w->set.count; ++i)
            io_buffers_free(&w->bufs, &w->set.tx[i]);
        io_buffers_free(&w->bufs, &w->overlay_wait);
    }
    io_buffers_release(&w->bufs);
    io_channel_set_release(&w->set);
    free(w);
}

// How many packets may be read so that each finds room: the smallest room
// among the transmit rings and the ring of waiting frames.
uint32_t readable(const writer* w)
{
    uint32_t g = PKTBUF_RING_ROOM(&w->overlay_wait);
    for (int i = 0; i < w->set.count; ++i)
        g = PKTBUF_RING_ROOM(&w->set.tx[i]) < g ? PKTBUF_RING_ROOM(&w->set.tx[i]) : g;
    return g;
}

void place(writer* w, pkt_buf** pkts, int n)
{
    for (int i = 0; i < n; ++i) {
        int family = pkts[i]->dst_addr.ss_family;
        if (family == AF_INET)
            pktbuf_ring_push(&w->set.tx[w->set.ipv4], pkts[i]);
        else if (family == AF_INET6)
            pktbuf_ring_push(&w->set.tx[w->set.ipv6], pkts[i]);
        else
            pktbuf_ring_push(&w->overlay_wait, pkts[i]);
    }
    if (PKTBUF_RING_LEN(&w->overlay_wait) > 0)
        tx_overlay_pkt(&w->set, &w->overlay_wait);
}

// Sends every non-empty ring until they are empty or a send moves nothing.
void sendAll(writer* w)
{
    while (io_channel_set_pending(&w->set) > 0 && io_channel_set_send_all(&w->set)) {}
}

} // namespace

writer* writer_create(int index, local_pool* pool, threadmon_entry* entry, bulk_queue* input,
                      const io_channel* channels, int channel_count)
{
    auto* w = static_cast<writer*>(calloc(1, sizeof(writer)));
    if (w == nullptr) {
        nk_clog(BasicLog::ERROR, "%s: calloc() error: %s\n", "writer_create", strerror(errno));
        return nullptr;
    }
    w->index = index;
    w->entry = entry;
    w->set.ipv4 = w->set.ipv6 = -1;
    in_addr lsi {pkt_path_own_lsi()};
    uint8_t overlayMac[6] {};
    lsi_to_mac(overlayMac, &lsi);
    w->bufs.src = pktsrc_create(pool, IO_THREAD_PKTSRC_SIZE);
    w->input = qreader_create(input);
    if (w->bufs.src == nullptr || w->input == nullptr ||
        io_channel_set_init(&w->set, channels, channel_count, index, &w->bufs, overlayMac) != 0 || w->set.ipv4 < 0 ||
        w->set.ipv6 < 0) {
        nk_clog(BasicLog::ERROR, "%s: writer %d has no buffers, no queue or not both an IPv4 and an IPv6 socket\n",
                "writer_create", index);
        destroy(w);
        return nullptr;
    }
    return w;
}

void* writer_thread(void* record)
{
    auto* w = static_cast<writer*>(record);
    nk_clog(BasicLog::INFO, "writer thread %d entering main loop\n", w->index);
    int64_t now = Clock::monotonicMicros();
    int64_t nextBeat = now;
    int64_t end = now;
    pkt_buf* pkts[PKTBUF_RING_SIZE];
    do {
        uint32_t g = readable(w);
        int n = 0;
        if (g > 0)
            n = qreader_read_bulk_timed(w->input, pkts, static_cast<int>(g), nextBeat > now ? nextBeat - now : 0);
        place(w, pkts, n);
        sendAll(w);
        now = Clock::monotonicMicros();
        if (now >= nextBeat) {
            threadmon_beat(w->entry);
            nextBeat = now + IO_THREAD_BEAT_US;
        }
        if (hipd_is_running())
            end = now + IO_THREAD_LINGER_US;
    } while (now < end);
    nk_clog(BasicLog::INFO, "writer thread %d shutting down\n", w->index);
    sendAll(w);
    destroy(w);
    return nullptr;
}
