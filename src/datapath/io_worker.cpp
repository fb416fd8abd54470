// The io_worker: one thread receives from its channel set, runs its packet
// path and sends, waiting in select() between batches.
//
// One loop pass: serve a state dump request; wait for readable channels (only
// those whose receive ring has room) until the next 50 ms tick; receive a
// batch from each readable channel; tick; hand the datagrams and frames to the
// packet path; send what it produced, repeating while it reports more work and
// every send moves packets. Then the thread announces a quiescent state to the
// SADB: it holds no entry it looked up between passes.

#include <arpa/inet.h>
#include <sys/select.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/Clock.h"
#include "common/ThreadMonitor.h"
#include "datapath/bufpool.h"
#include "datapath/io_threads.h"
#include "datapath/pkt_path.h"
#include "datapath/pkt_path_steps.h"
#include "datapath/sadb.h"
#include "datapath/tap_batch.h"
#include "datapath/tx_router.h"
#include "datapath/udp_batch.h"
#include "device/nk_bridge.h"
#include "hip/hip_globals.h"
#include "hip/hip_signals.h"
#include "netlink/MacAddr.h"

namespace {

// free_pkts is topped up to a full ring before a receive when it holds this
// many or fewer.
constexpr uint32_t kFreeLow = 31;

bool isUdp(const io_channel* channel)
{
    return channel->type == IO_CHANNEL_UDP4 || channel->type == IO_CHANNEL_UDP6;
}

pktbuf_ring* receiveRing(io_worker* w, const io_channel* channel)
{
    return channel->type == IO_CHANNEL_TAP ? &w->overlay_rx : isUdp(channel) ? &w->underlay_rx : nullptr;
}

void destroy(io_worker* w)
{
    if (w->path != nullptr)
        pkt_path_free(w->path);
    if (w->bufs.src != nullptr) {
        for (pktbuf_ring* ring : {&w->underlay_rx, &w->overlay_rx})
            io_buffers_free(&w->bufs, ring);
        for (int i = 0; i < w->set.count; ++i)
            io_buffers_free(&w->bufs, &w->set.tx[i]);
    }
    io_buffers_release(&w->bufs);
    io_channel_set_release(&w->set);
    hip_sadb_reader_unregister(w->sadb_reader);
    free(w);
}

// Waits for readable channels until the time-out; the number reported, 0 on
// time-out or a signal, -1 on a failure (logged).
int waitReadable(io_worker* w, bool receiving, int64_t timeoutUs, fd_set* readable)
{
    FD_ZERO(readable);
    int highest = -1;
    for (int i = 0; receiving && i < w->set.count; ++i) {
        const io_channel* channel = &w->set.channels[i];
        pktbuf_ring* target = receiveRing(w, channel);
        if (target == nullptr || PKTBUF_RING_ROOM(target) == 0)
            continue;
        FD_SET(channel->fd, readable);
        highest = channel->fd > highest ? channel->fd : highest;
        // Segments waiting for buffers are not worth a wait.
        if (io_rx_pending(channel))
            timeoutUs = 0;
    }
    timeval timeout {static_cast<time_t>(timeoutUs / 1000000), static_cast<suseconds_t>(timeoutUs % 1000000)};
    int rc = select(highest + 1, readable, nullptr, nullptr, &timeout);
    if (rc >= 0)
        return rc;
    if (errno == EINTR || errno == EAGAIN)
        return 0;
    nk_clog(BasicLog::INFO, "%s: select()\n", "io_worker_thread");
    return -1;
}

void receive(io_worker* w, const fd_set* readable)
{
    for (int i = 0; i < w->set.count; ++i) {
        const io_channel* channel = &w->set.channels[i];
        if (PKTBUF_RING_LEN(&w->bufs.free_pkts) <= kFreeLow)
            io_buffers_fill(&w->bufs, &w->bufs.free_pkts, PKTBUF_RING_SIZE);
        pktbuf_ring* target = receiveRing(w, channel);
        if (target == nullptr || (!FD_ISSET(channel->fd, readable) && !io_rx_pending(channel)) ||
            PKTBUF_RING_ROOM(target) == 0)
            continue;
        if (channel->type == IO_CHANNEL_TAP)
            recv_tap_batch(channel, &w->bufs.free_pkts, target, w->set.overlay_mac);
        else
            recv_udp_batch(channel, &w->bufs.free_pkts, target);
    }
}

// Flushes the packet path and sends, again while it has more and every send
// moved something (a pass that had nothing to send ends it too).
void transmit(io_worker* w)
{
    for (;;) {
        int more = pkt_path_flush(w->path, w);
        if (io_channel_set_pending(&w->set) == 0 || !io_channel_set_send_all(&w->set) || more != 1)
            return;
    }
}

// Hands out what the packet path and the transmit rings still hold, for at
// most IO_THREAD_DRAIN_US.
void drain(io_worker* w)
{
    int64_t deadline = Clock::monotonicMicros() + IO_THREAD_DRAIN_US;
    for (;;) {
        bool pathEmpty = pkt_path_drain(w->path, w) == 1;
        if (pathEmpty && io_channel_set_pending(&w->set) == 0)
            return;
        if (io_channel_set_pending(&w->set) == 0 || !io_channel_set_send_all(&w->set))
            Clock::sleepMicros(1000);
        if (Clock::monotonicMicros() >= deadline) {
            nk_clog(BasicLog::NOTICE, "%s: io_worker %d stops with %u packets unsent\n", "io_worker_thread", w->index,
                    io_channel_set_pending(&w->set));
            return;
        }
    }
}

} // namespace

int io_worker_alloc_pkts(void* thread, pktbuf_ring* ring, int n)
{
    return io_buffers_fill(&static_cast<io_worker*>(thread)->bufs, ring, n < 0 ? 0 : static_cast<uint32_t>(n));
}

int io_worker_free_pkts(void* thread, pktbuf_ring* ring)
{
    return io_buffers_free(&static_cast<io_worker*>(thread)->bufs, ring);
}

pkt_buf* io_worker_clone_pkt(void* thread, pkt_buf* pkt, int n)
{
    return io_buffers_clone(&static_cast<io_worker*>(thread)->bufs, pkt, n < 0 ? 0 : static_cast<uint32_t>(n));
}

int io_worker_tx_underlay_pkts(void* thread, pktbuf_ring* ring)
{
    return tx_underlay_by_family(&static_cast<io_worker*>(thread)->set, ring, "io_worker_tx_underlay_pkts");
}

int io_worker_tx_overlay_pkts(void* thread, pktbuf_ring* ring)
{
    return tx_overlay_pkt(&static_cast<io_worker*>(thread)->set, ring);
}

io_worker* io_worker_create(int index, local_pool* pool, threadmon_entry* entry, bulk_queue* hipd_queue,
                            const io_channel* channels, int channel_count)
{
    auto* w = static_cast<io_worker*>(calloc(1, sizeof(io_worker)));
    if (w == nullptr) {
        nk_clog(BasicLog::ERROR, "%s: calloc() error: %s\n", "io_worker_create", strerror(errno));
        return nullptr;
    }
    w->index = index;
    w->entry = entry;
    w->sadb_reader = -1;
    in_addr lsi {pkt_path_own_lsi()};
    uint8_t overlayMac[6] {};
    lsi_to_mac(overlayMac, &lsi);
    w->bufs.src = pktsrc_create(pool, IO_THREAD_PKTSRC_SIZE);
    if (w->bufs.src == nullptr || io_channel_set_init(&w->set, channels, channel_count, index, &w->bufs, overlayMac)) {
        nk_clog(BasicLog::ERROR, "%s: no buffers or no io channel for io_worker %d\n", "io_worker_create", index);
        destroy(w);
        return nullptr;
    }
    for (int i = 0; i < w->set.count; ++i) {
        if (w->set.channels[i].fd >= FD_SETSIZE) {
            nk_clog(BasicLog::ERROR, "%s: descriptor %d of %s is beyond what select() watches\n", "io_worker_create",
                    w->set.channels[i].fd, w->set.channels[i].name);
            destroy(w);
            return nullptr;
        }
    }
    const pkt_path_callbacks callbacks {io_worker_alloc_pkts, io_worker_free_pkts, io_worker_clone_pkt,
                                        io_worker_tx_underlay_pkts, io_worker_tx_overlay_pkts};
    w->path = pkt_path_new(callbacks, index, hipd_queue);
    w->sadb_reader = hip_sadb_reader_register();
    if (w->path == nullptr || w->sadb_reader < 0) {
        nk_clog(BasicLog::ERROR, "%s: io_worker %d has no packet path or SADB reader slot\n", "io_worker_create",
                index);
        destroy(w);
        return nullptr;
    }
    return w;
}

void* io_worker_thread(void* record)
{
    auto* w = static_cast<io_worker*>(record);
    nk_clog(BasicLog::INFO, "io_worker thread %d entering main loop\n", w->index);
    int64_t now = Clock::monotonicMicros();
    int64_t nextTick = now + 1;
    int64_t end = nextTick;
    int64_t lastCheck = now;
    do {
        int64_t request = hip_sigusr1_time.load();
        if (request > w->last_dump) {
            io_worker_write_state(w);
            w->last_dump = request;
        }
        bool running = hipd_is_running();
        fd_set readable;
        int64_t timeout = nextTick > lastCheck ? nextTick - lastCheck : 0;
        int ready = waitReadable(w, running, timeout, &readable);
        if (ready < 0) {
            // A failure that repeats must not spin the thread or flood the log.
            Clock::sleepMicros(10000);
            now = Clock::monotonicMicros();
        } else {
            if (ready >= 0)
                receive(w, &readable);
            now = Clock::monotonicMicros();
            lastCheck = now;
            if (now >= nextTick) {
                pkt_path_tick(w->path, w);
                threadmon_beat(w->entry);
                nextTick = now + PKT_PATH_TICK_US;
            }
            if (PKTBUF_RING_LEN(&w->underlay_rx) > 0)
                esp_receive_udp_hip_packet(w->path, w, &w->underlay_rx);
            if (PKTBUF_RING_LEN(&w->overlay_rx) > 0)
                process_overlay_rx_pkts(w->path, w, &w->overlay_rx);
            transmit(w);
            hip_sadb_reader_quiescent(w->sadb_reader);
        }
        if (running)
            end = now + IO_THREAD_LINGER_US;
    } while (now < end);

    nk_clog(BasicLog::INFO, "io_worker thread %d shutting down.\n", w->index);
    drain(w);
    destroy(w);
    return nullptr;
}
