#include "datapath/tx_router.h"

#include <cstring>

#include "datapath/io_channel_set.h"
#include "datapath/mac_rewrite.h"
#include "device/nk_bridge.h"

namespace {

// A TAP queue whose host side uses a MAC of its own; an address of all-zero
// first four bytes counts as none.
bool hasMac(const io_channel* channel)
{
    static const uint8_t none[4] = {};
    return memcmp(channel->tap.mac, none, sizeof none) != 0;
}

void placeOn(io_channel_set* set, int i, pkt_buf* frame, bool toOverlayMac)
{
    if (toOverlayMac && hasMac(&set->channels[i]))
        rewrite_dst_mac(frame, set->channels[i].tap.mac);
    pktbuf_ring_push(&set->tx[i], frame);
}

// Every TAP queue the flood reaches must have room before anything is placed,
// and every copy must be in hand: a flood is placed whole or not at all, so a
// later attempt never sends a queue the same frame twice.
bool flood(io_channel_set* set, pkt_buf* frame, bool toOverlayMac)
{
    int destinations = 0;
    int last = -1;
    for (int i = 0; i < set->count; ++i) {
        const io_channel* channel = &set->channels[i];
        if (channel->type != IO_CHANNEL_TAP || channel->tap.port_group == frame->in_port_group_id)
            continue;
        if (PKTBUF_RING_ROOM(&set->tx[i]) == 0)
            return false;
        ++destinations;
        last = i;
    }
    if (destinations == 0)
        return io_buffers_recycle(set->bufs, frame);
    uint32_t copies = static_cast<uint32_t>(destinations - 1);
    if (PKTBUF_RING_LEN(&set->bufs->free_pkts) < copies)
        io_buffers_fill(set->bufs, &set->bufs->free_pkts, copies);
    if (PKTBUF_RING_LEN(&set->bufs->free_pkts) < copies)
        return false;
    int flood_dst_count = destinations;
    for (int i = 0; i < last; ++i) {
        const io_channel* channel = &set->channels[i];
        if (channel->type != IO_CHANNEL_TAP || channel->tap.port_group == frame->in_port_group_id)
            continue;
        pkt_buf* copy = pktbuf_ring_pop(&set->bufs->free_pkts);
        pktbuf_copy(frame, copy);
        placeOn(set, i, copy, toOverlayMac);
        --flood_dst_count;
    }
    placeOn(set, last, frame, toOverlayMac);
    --flood_dst_count;
    if (flood_dst_count != 0)
        assertFailure("io_posix", __LINE__, "flood_dst_count == 0");
    return true;
}

} // namespace

void tx_log_without_destination(const char* caller, const pkt_buf* pkt)
{
    uint32_t word = 0;
    if (pkt->offset >= 0 && pkt->offset + 4 <= BUFF_LEN)
        memcpy(&word, pkt->data + pkt->offset, sizeof word);
    nk_clog(BasicLog::WARNING,
            "%s: received packet without valid destination address: type=%u, len=%d, dst.af=%d, spi=0x%08x,\n", caller,
            pkt->type, pkt->len, pkt->dst_addr.ss_family, word);
}

int tx_underlay_by_family(io_channel_set* set, pktbuf_ring* ring, const char* caller)
{
    int moved = 0;
    while (PKTBUF_RING_LEN(ring) > 0) {
        pkt_buf* pkt = ring->pkts[ring->head];
        int family = pkt->dst_addr.ss_family;
        int target = family == AF_INET ? set->ipv4 : family == AF_INET6 ? set->ipv6 : -1;
        if (target >= 0) {
            if (PKTBUF_RING_ROOM(&set->tx[target]) == 0)
                break;
            pktbuf_ring_push(&set->tx[target], pktbuf_ring_pop(ring));
            ++moved;
            continue;
        }
        tx_log_without_destination(caller, pkt);
        if (!io_buffers_recycle(set->bufs, pkt))
            break;
        pktbuf_ring_pop(ring);
    }
    return moved;
}

bool tx_overlay_frame(io_channel_set* set, pkt_buf* frame)
{
    bool toOverlayMac = frame->len >= 6 && memcmp(frame->data + frame->offset, set->overlay_mac, 6) == 0;
    int group = frame->out_port_group_id;
    if (group <= 0)
        return flood(set, frame, toOverlayMac);
    if (group == frame->in_port_group_id)
        return io_buffers_recycle(set->bufs, frame);
    for (int i = 0; i < set->count; ++i) {
        if (set->channels[i].type != IO_CHANNEL_TAP || set->channels[i].tap.port_group != group)
            continue;
        if (PKTBUF_RING_ROOM(&set->tx[i]) == 0)
            return false;
        placeOn(set, i, frame, toOverlayMac);
        return true;
    }
    nk_clog(BasicLog::INFO, "%s: TX to unknown port group %d\n", "tx_overlay_pkt", group);
    return io_buffers_recycle(set->bufs, frame);
}

int tx_overlay_pkt(io_channel_set* set, pktbuf_ring* ring)
{
    int taken = 0;
    // A frame leaves ring only once it has been placed, so that one that
    // waits keeps its place in front of the frames behind it.
    while (PKTBUF_RING_LEN(ring) > 0 && tx_overlay_frame(set, ring->pkts[ring->head])) {
        pktbuf_ring_pop(ring);
        ++taken;
    }
    return taken;
}
