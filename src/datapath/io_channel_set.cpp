// A thread's copies of its io channels and their transmit rings.

#include "datapath/io_channel_set.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "datapath/tap_batch.h"
#include "datapath/udp_batch.h"
#include "device/nk_bridge.h"

// The send flag only decides whether an empty in or full out is fatal. For receives it is logged
// and 0 is returned, so the caller skips the batch. For example, in holding 10 with room 3 in out
// gives 3.
uint32_t io_batch_size(const char* caller, const pktbuf_ring* in, const pktbuf_ring* out, bool send)
{
    if (PKTBUF_RING_LEN(in) == 0) {
        nk_clog(BasicLog::NOTICE, "%s called with empty pkts_in\n", caller);
        if (send)
            assertFailure("io_posix", __LINE__, "PKTBUF_RING_LEN(pkts_in) != 0");
        return 0;
    }
    if (PKTBUF_RING_ROOM(out) == 0) {
        nk_clog(BasicLog::NOTICE, "%s called with full pkts_out\n", caller);
        if (send)
            assertFailure("io_posix", __LINE__, "PKTBUF_RING_ROOM(pkts_out) != 0");
        return 0;
    }
    return std::min({IO_BATCH_MAX, PKTBUF_RING_LEN(in), PKTBUF_RING_ROOM(out)});
}

io_channel* filter_channels_by_id(const io_channel* channels, int n, int id, int* count)
{
    *count = 0;
    // Counts first so the copy array is sized exactly; the second pass fills it in array order.
    int matches = 0;
    for (int i = 0; i < n; ++i)
        matches += channels[i].index == id ? 1 : 0;
    if (matches == 0)
        return nullptr;
    auto* copies = static_cast<io_channel*>(calloc(static_cast<size_t>(matches), sizeof(io_channel)));
    if (copies == nullptr) {
        nk_clog(BasicLog::ERROR, "%s: calloc() error: %s\n", "filter_channels_by_id", strerror(errno));
        return nullptr;
    }
    for (int i = 0; i < n; ++i)
        if (channels[i].index == id)
            copies[(*count)++] = channels[i];
    // Each copy gets its receive areas. On any failure every copy is released along with
    // attachments already made, and count is reset to 0.
    for (int i = 0; i < *count; ++i) {
        if (!tap_rx_attach(&copies[i]) || !udp_rx_attach(&copies[i])) {
            nk_clog(BasicLog::ERROR, "%s: calloc() error: %s\n", "filter_channels_by_id", strerror(errno));
            release_channels(copies, *count);
            *count = 0;
            return nullptr;
        }
    }
    return copies;
}

void release_channels(io_channel* copies, int count)
{
    // Accepts a null array, as filter_channels_by_id gives when nothing matched or memory failed.
    for (int i = 0; copies != nullptr && i < count; ++i) {
        tap_rx_release(&copies[i]);
        udp_rx_release(&copies[i]);
    }
    free(copies);
}

int io_channel_set_init(io_channel_set* set, const io_channel* channels, int n, int id, io_buffers* bufs,
                        const uint8_t overlay_mac[6])
{
    memset(set, 0, sizeof *set);
    // Both stay -1 until the scan below finds a socket of that family, and are set before any
    // early return so a failed set reads as having none.
    set->ipv4 = set->ipv6 = -1;
    set->bufs = bufs;
    memcpy(set->overlay_mac, overlay_mac, sizeof set->overlay_mac);
    set->channels = filter_channels_by_id(channels, n, id, &set->count);
    if (set->channels == nullptr)
        return -1;
    // One zeroed ring per channel copy, indexed like channels.
    set->tx = static_cast<pktbuf_ring*>(calloc(static_cast<size_t>(set->count), sizeof(pktbuf_ring)));
    if (set->tx == nullptr) {
        nk_clog(BasicLog::ERROR, "%s: calloc() error: %s\n", "io_channel_set_init", strerror(errno));
        io_channel_set_release(set);
        return -1;
    }
    // Only the first socket of each family is recorded.
    for (int i = 0; i < set->count; ++i) {
        if (set->channels[i].type == IO_CHANNEL_UDP4 && set->ipv4 < 0)
            set->ipv4 = i;
        if (set->channels[i].type == IO_CHANNEL_UDP6 && set->ipv6 < 0)
            set->ipv6 = i;
    }
    return 0;
}

void io_channel_set_release(io_channel_set* set)
{
    release_channels(set->channels, set->count);
    free(set->tx);
    set->channels = nullptr;
    set->tx = nullptr;
    set->count = 0;
}

int io_channel_set_send(io_channel_set* set, int i)
{
    pktbuf_ring* ring = &set->tx[i];
    uint32_t waiting = PKTBUF_RING_LEN(ring);
    if (waiting == 0)
        return 0;
    // Room for at most one batch is made before sending, because the batch operations put their
    // done buffers into free_pkts.
    io_buffers_make_room(set->bufs, waiting > IO_BATCH_MAX ? IO_BATCH_MAX : waiting);
    io_channel* channel = &set->channels[i];
    if (channel->type == IO_CHANNEL_TAP)
        return send_tap_batch(channel, ring, &set->bufs->free_pkts);
    if (channel->type == IO_CHANNEL_UDP4 || channel->type == IO_CHANNEL_UDP6)
        return send_udp_batch(channel, ring, &set->bufs->free_pkts);
    // Nothing routes packets to a channel of another type; should one arrive,
    // it is dropped rather than held forever.
    io_buffers_free(set->bufs, ring);
    return 0;
}

// Keeps sending on the other rings after one moves nothing, so one stuck channel does not hold up
// the rest.
bool io_channel_set_send_all(io_channel_set* set)
{
    bool allMoved = true;
    for (int i = 0; i < set->count; ++i)
        if (PKTBUF_RING_LEN(&set->tx[i]) > 0 && io_channel_set_send(set, i) == 0)
            allMoved = false;
    return allMoved;
}

bool io_rx_pending(const io_channel* channel)
{
    return tap_rx_pending(channel) || udp_rx_pending(channel);
}

uint32_t io_channel_set_pending(const io_channel_set* set)
{
    uint32_t pending = 0;
    for (int i = 0; i < set->count; ++i)
        pending += PKTBUF_RING_LEN(&set->tx[i]);
    return pending;
}
