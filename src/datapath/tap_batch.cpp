#include "datapath/tap_batch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "datapath/io_channel_set.h"
#include "datapath/mac_rewrite.h"
#include "device/nk_bridge.h"

namespace {

// Two bytes more headroom than a datagram gets, so that the IP header behind
// the 14-byte Ethernet header lands on a 4-byte boundary.
constexpr int kFrameOffset = PKTBUF_HEADROOM + 2;

pkt_buf* oldest(const pktbuf_ring* ring)
{
    return ring->pkts[ring->head];
}

} // namespace

int recv_tap_batch(const io_channel* channel, pktbuf_ring* empty, pktbuf_ring* received, const uint8_t overlay_mac[6])
{
    uint32_t n = io_batch_size("recv_tap_batch", empty, received, false);
    if (n == 0)
        return 0;
    int got = 0;
    for (uint32_t i = 0; i < n; ++i) {
        pkt_buf* pkt = oldest(empty);
        io_reset_for_receive(pkt, kFrameOffset);
        ssize_t rc = read(channel->fd, pkt->data + kFrameOffset, BUFF_LEN - kFrameOffset);
        if (rc < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                nk_clog(BasicLog::NOTICE, "%s read returned %d (%s)\n", "recv_tap_batch", errno, strerror(errno));
            break;
        }
        if (rc == 0)
            break;
        pkt->len = static_cast<int32_t>(rc);
        pkt->in_port_group_id = channel->tap.port_group;
        if (rc >= 12 && memcmp(pkt->data + kFrameOffset + 6, channel->tap.mac, 6) == 0)
            rewrite_src_mac(pkt, overlay_mac);
        pktbuf_ring_push(received, pktbuf_ring_pop(empty));
        ++got;
    }
    return got;
}

int send_tap_batch(const io_channel* channel, pktbuf_ring* to_send, pktbuf_ring* done)
{
    uint32_t n = io_batch_size("send_tap_batch", to_send, done, true);
    if (n == 0)
        return 0;
    int written = 0;
    for (uint32_t i = 0; i < n; ++i) {
        pkt_buf* pkt = to_send->pkts[(to_send->head + i) % PKTBUF_RING_SIZE];
        if (pkt->len <= 0 || pkt->offset < 0 || pkt->offset + pkt->len > BUFF_LEN)
            assertFailure("io_posix", __LINE__, "pkt->len > 0 && pkt->len < BUFF_LEN");
        ssize_t rc = write(channel->fd, pkt->data + pkt->offset, static_cast<size_t>(pkt->len));
        if (rc < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                nk_clog(BasicLog::NOTICE, "%s write returned %d (%s)\n", "send_tap_batch", errno, strerror(errno));
            break;
        }
        if (rc < pkt->len) {
            nk_clog(BasicLog::NOTICE, "%s incomplete write\n", "send_tap_batch");
            break;
        }
        ++written;
    }
    // Frames the queue does not take now are dropped only when it took none,
    // so that a stuck queue cannot hold the ring (and the thread) forever.
    pktbuf_ring_move(to_send, done, written > 0 ? static_cast<uint32_t>(written) : PKTBUF_RING_LEN(to_send));
    return written;
}
