#include "datapath/tap_batch.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "datapath/io_channel_set.h"
#include "datapath/mac_rewrite.h"
#include "datapath/tcp_coalesce.h"
#include "device/nk_bridge.h"

namespace {

// Two bytes more headroom than a datagram gets, so that the IP header behind
// the 14-byte Ethernet header lands on a 4-byte boundary.
constexpr int kFrameOffset = PKTBUF_HEADROOM + 2;

constexpr int kVnetHeader = sizeof(tap_vnet_hdr);
static_assert(kFrameOffset >= kVnetHeader, "the virtio-net header is read into the headroom");

pkt_buf* oldest(const pktbuf_ring* ring)
{
    return ring->pkts[ring->head];
}

pkt_buf* nth(const pktbuf_ring* ring, uint32_t i)
{
    return ring->pkts[(ring->head + i) % PKTBUF_RING_SIZE];
}

void checkFrame(const pkt_buf* pkt)
{
    if (pkt->len <= 0 || pkt->offset < 0 || pkt->offset + pkt->len > BUFF_LEN)
        assertFailure("io_posix", __LINE__, "pkt->len > 0 && pkt->len < BUFF_LEN");
}

// The frames i .. i + k - 1 of to_send as one write with a virtio-net header:
// a super-frame when k > 1, else the frame as it is. The bytes written when
// the write took them all, 0 when it took fewer, -1 (errno set) on failure.
ssize_t writeWithHeader(int fd, const pktbuf_ring* to_send, uint32_t i, uint32_t k)
{
    tap_vnet_hdr vnet {};
    uint8_t head[TCP_COALESCE_MAX_HEADER];
    iovec iov[TCP_COALESCE_MAX_FRAMES + 2];
    iov[0] = {&vnet, sizeof vnet};
    const pkt_buf* first = nth(to_send, i);
    size_t total = sizeof vnet;
    int count = 1;
    if (k == 1) {
        iov[count++] = {const_cast<unsigned char*>(first->data + first->offset), static_cast<size_t>(first->len)};
        total += static_cast<size_t>(first->len);
    } else {
        // The headers of the first frame, rewritten for the whole run, then
        // every frame's payload.
        uint32_t payload = 0;
        uint32_t headLength = 0;
        for (uint32_t j = 0; j < k; ++j) {
            const pkt_buf* pkt = nth(to_send, i + j);
            const uint8_t* data = pkt->data + pkt->offset;
            if (j == 0)
                headLength = 14 + 20 + static_cast<uint32_t>(data[14 + 20 + 12] >> 4) * 4;
            payload += static_cast<uint32_t>(pkt->len) - headLength;
        }
        const pkt_buf* last = nth(to_send, i + k - 1);
        tcp_coalesce_head(first->data + first->offset, last->data + last->offset, payload, head, &vnet);
        iov[count++] = {head, headLength};
        total += headLength;
        for (uint32_t j = 0; j < k; ++j) {
            const pkt_buf* pkt = nth(to_send, i + j);
            iov[count++] = {const_cast<unsigned char*>(pkt->data + pkt->offset + headLength),
                            static_cast<size_t>(pkt->len) - headLength};
            total += static_cast<size_t>(pkt->len) - headLength;
        }
    }
    ssize_t rc = writev(fd, iov, count);
    if (rc < 0)
        return -1;
    return rc == static_cast<ssize_t>(total) ? rc : 0;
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
        // With a virtio-net header it lands in the headroom, right before
        // the frame.
        const int header = channel->tap.vnet_hdr ? kVnetHeader : 0;
        ssize_t rc = read(channel->fd, pkt->data + kFrameOffset - header, BUFF_LEN - kFrameOffset + header);
        if (rc < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                nk_clog(BasicLog::NOTICE, "%s read returned %d (%s)\n", "recv_tap_batch", errno, strerror(errno));
            break;
        }
        if (rc == 0)
            break;
        if (header > 0) {
            // No offload is switched on for reading: the kernel hands over
            // whole frames with their checksums. Anything else is dropped.
            tap_vnet_hdr vnet;
            memcpy(&vnet, pkt->data + kFrameOffset - header, sizeof vnet);
            if (rc <= header || vnet.gso_type != TAP_VNET_GSO_NONE || (vnet.flags & TAP_VNET_F_NEEDS_CSUM) != 0)
                continue;
            rc -= header;
        }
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
    const uint8_t* frames[IO_BATCH_MAX];
    int32_t lengths[IO_BATCH_MAX];
    for (uint32_t i = 0; i < n; ++i) {
        const pkt_buf* pkt = nth(to_send, i);
        checkFrame(pkt);
        frames[i] = pkt->data + pkt->offset;
        lengths[i] = pkt->len;
    }
    uint32_t written = 0;
    while (written < n) {
        pkt_buf* pkt = nth(to_send, written);
        uint32_t k = 1;
        ssize_t rc;
        if (channel->tap.vnet_hdr) {
            k = tcp_coalesce_run(frames + written, lengths + written, n - written);
            rc = writeWithHeader(channel->fd, to_send, written, k);
        } else {
            rc = write(channel->fd, pkt->data + pkt->offset, static_cast<size_t>(pkt->len));
            if (rc >= 0 && rc < pkt->len)
                rc = 0;
        }
        if (rc < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                nk_clog(BasicLog::NOTICE, "%s write returned %d (%s)\n", "send_tap_batch", errno, strerror(errno));
            break;
        }
        if (rc == 0) {
            nk_clog(BasicLog::NOTICE, "%s incomplete write\n", "send_tap_batch");
            break;
        }
        written += k;
    }
    // Frames the queue does not take now are dropped only when it took none,
    // so that a stuck queue cannot hold the ring (and the thread) forever.
    pktbuf_ring_move(to_send, done, written > 0 ? written : PKTBUF_RING_LEN(to_send));
    return static_cast<int>(written);
}
