// The reader of the pipeline layout: receives from its channel set and spreads
// every packet over the workers' queues, waiting in select() at most until
// its next beat.

#include <sys/select.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/Clock.h"
#include "common/ThreadMonitor.h"
#include "datapath/bufpool.h"
#include "datapath/io_threads.h"
#include "datapath/pkt_path.h"
#include "datapath/tap_batch.h"
#include "datapath/udp_batch.h"
#include "device/nk_bridge.h"
#include "hip/hip_globals.h"
#include "netlink/MacAddr.h"

namespace {

// Below this many empty buffers, free_pkts is refilled before the next channel is read.
constexpr uint32_t kFreeLow = 32;
// Longest wait in microseconds while received packets still wait for room in a worker queue.
constexpr int64_t kRetryUs = 1000;

bool receives(const io_channel* channel)
{
    return channel->type == IO_CHANNEL_TAP || channel->type == IO_CHANNEL_UDP4 || channel->type == IO_CHANNEL_UDP6;
}

// The spread handles go first, which hands their cached entries to the worker queues. The receive
// ring then goes back to the pktsrc, which must exist for that.
void destroy(reader* r)
{
    io_spread_out_release(&r->workers);
    if (r->bufs.src != nullptr)
        io_buffers_free(&r->bufs, &r->rx);
    io_buffers_release(&r->bufs);
    release_channels(r->channels, r->channel_count);
    free(r);
}

void receive(reader* r, const fd_set* readable, const uint8_t overlayMac[6])
{
    for (int i = 0; i < r->channel_count; ++i) {
        const io_channel* channel = &r->channels[i];
        // The refill happens per channel, so each batch finds buffers even after an earlier
        // channel drained free_pkts.
        if (PKTBUF_RING_LEN(&r->bufs.free_pkts) < kFreeLow)
            io_buffers_fill(&r->bufs, &r->bufs.free_pkts, PKTBUF_RING_SIZE);
        // A channel is read only when select marked it or it holds segments waiting for buffers,
        // and only while rx has room.
        if (!receives(channel) || (!FD_ISSET(channel->fd, readable) && !io_rx_pending(channel)) ||
            PKTBUF_RING_ROOM(&r->rx) == 0)
            continue;
        if (channel->type == IO_CHANNEL_TAP)
            recv_tap_batch(channel, &r->bufs.free_pkts, &r->rx, overlayMac);
        else
            recv_udp_batch(channel, &r->bufs.free_pkts, &r->rx);
    }
}

// A full queue costs the packet and ends the spreading of this pass; the rest
// wait in the receive ring.
void spread(reader* r)
{
    while (PKTBUF_RING_LEN(&r->rx) > 0) {
        pkt_buf* pkt = pktbuf_ring_pop(&r->rx);
        if (!io_spread_out_write(&r->workers, io_spread_key(pkt), pkt)) {
            io_buffers_discard(&r->bufs, pkt);
            return;
        }
    }
}

} // namespace

reader* reader_create(int index, local_pool* pool, threadmon_entry* entry, bulk_queue** worker_queues, int worker_count,
                      const io_channel* channels, int channel_count)
{
    auto* r = static_cast<reader*>(calloc(1, sizeof(reader)));
    if (r == nullptr) {
        nk_clog(BasicLog::ERROR, "%s: calloc() error: %s\n", "reader_create", strerror(errno));
        return nullptr;
    }
    r->index = index;
    r->entry = entry;
    r->channels = filter_channels_by_id(channels, channel_count, index, &r->channel_count);
    r->bufs.src = pktsrc_create(pool, IO_THREAD_PKTSRC_SIZE);
    bool ok = r->channels != nullptr && r->bufs.src != nullptr;
    // FD_SET on a descriptor at or beyond FD_SETSIZE is undefined, so such a channel makes the
    // reader unusable.
    for (int i = 0; ok && i < r->channel_count; ++i)
        ok = r->channels[i].fd < FD_SETSIZE;
    // destroy copes with a partly built record: release_channels accepts a null array, and the
    // receive ring is returned only when a pktsrc exists.
    if (!ok || io_spread_out_init(&r->workers, worker_queues, worker_count, "reader_create") != 0) {
        nk_clog(BasicLog::ERROR, "%s: reader %d has no buffers, no usable io channel or no worker queues\n",
                "reader_create", index);
        destroy(r);
        return nullptr;
    }
    return r;
}

void* reader_thread(void* record)
{
    auto* r = static_cast<reader*>(record);
    nk_clog(BasicLog::INFO, "reader thread %d entering main loop\n", r->index);
    // The overlay MAC is derived once from the own LSI and passed to every TAP receive.
    in_addr lsi {pkt_path_own_lsi()};
    uint8_t overlayMac[6] {};
    lsi_to_mac(overlayMac, &lsi);
    int64_t lastCheck = Clock::monotonicMicros();
    // One microsecond ahead, so the first pass beats almost at once.
    int64_t nextBeat = lastCheck + 1;
    while (hipd_is_running()) {
        fd_set readable;
        FD_ZERO(&readable);
        int highest = -1;
        bool pending = false;
        // With rx full no descriptor is added, highest stays -1, and select merely sleeps for the
        // timeout.
        for (int i = 0; PKTBUF_RING_ROOM(&r->rx) > 0 && i < r->channel_count; ++i) {
            if (!receives(&r->channels[i]))
                continue;
            FD_SET(r->channels[i].fd, &readable);
            highest = r->channels[i].fd > highest ? r->channels[i].fd : highest;
            pending = pending || io_rx_pending(&r->channels[i]);
        }
        // Time left until the next beat. For example, 400000 microseconds left with packets still
        // in rx drops to kRetryUs, a timeval of 0 seconds and 1000 microseconds.
        int64_t wait = nextBeat > lastCheck ? nextBeat - lastCheck : 0;
        // Segments waiting for buffers are not worth a wait.
        if (pending)
            wait = 0;
        // Packets held back by a full worker queue are offered again soon,
        // not after a whole beat.
        if (PKTBUF_RING_LEN(&r->rx) > 0 && wait > kRetryUs)
            wait = kRetryUs;
        timeval timeout {static_cast<time_t>(wait / 1000000), static_cast<suseconds_t>(wait % 1000000)};
        int ready = select(highest + 1, &readable, nullptr, nullptr, &timeout);
        if (ready < 0) {
            // Interruptions simply retry; other errors are logged and followed by a 10 ms sleep so
            // a failing select does not spin.
            if (errno != EINTR && errno != EAGAIN) {
                nk_clog(BasicLog::INFO, "%s: select()\n", "reader_thread");
                Clock::sleepMicros(10000);
            }
            continue;
        }
        // Pending segments are received even when select saw nothing readable.
        if (ready > 0 || pending)
            receive(r, &readable, overlayMac);
        // Runs on every pass, so packets left by a full queue are offered again after a timeout as
        // well.
        spread(r);
        int64_t now = Clock::monotonicMicros();
        lastCheck = now;
        // The beat is sent only when due, then scheduled a full IO_THREAD_BEAT_US after now.
        if (now >= nextBeat) {
            threadmon_beat(r->entry);
            nextBeat = now + IO_THREAD_BEAT_US;
        }
        // Entries the handles still cache are handed to their worker queues once per pass, after
        // spreading.
        io_spread_out_flush(&r->workers);
    }
    nk_clog(BasicLog::INFO, "reader thread %d shutting down\n", r->index);
    // destroy flushes the handles, returns the buffers and frees the record, so r is not used
    // afterwards.
    destroy(r);
    return nullptr;
}
