#include "datapath/tap_batch.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "datapath/io_channel_set.h"
#include "datapath/mac_rewrite.h"
#include "datapath/tap_segment.h"
#include "datapath/tcp_coalesce.h"
#include "device/nk_bridge.h"

namespace {

// Two bytes more headroom than a datagram gets, so that the IP header behind
// the 14-byte Ethernet header lands on a 4-byte boundary.
constexpr int kFrameOffset = PKTBUF_HEADROOM + 2;

constexpr int kVnetHeader = sizeof(tap_vnet_hdr);
static_assert(kFrameOffset >= kVnetHeader, "the virtio-net header is read into the headroom");

// What a pool buffer takes of a read: the virtio-net header (when there is
// one) and the frame.
constexpr uint32_t kBufferPart = BUFF_LEN - kFrameOffset + kVnetHeader;
// What a read may bring past that: the rest of the largest super-frame.
constexpr uint32_t kOverflow = 65536 + 64;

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

struct tap_rx {
    tap_segmenter cut;
    // A frame is read into a pool buffer, and what goes past its end into
    // bytes behind kBufferPart here; a super-frame is then joined up here,
    // virtio-net header first.
    uint8_t bytes[kBufferPart + kOverflow];
};

bool tap_rx_attach(io_channel* channel)
{
    channel->tap.rx = nullptr;
    if (channel->type != IO_CHANNEL_TAP || !channel->tap.vnet_hdr || !channel->tap.tso)
        return true;
    channel->tap.rx = static_cast<tap_rx*>(calloc(1, sizeof(tap_rx)));
    return channel->tap.rx != nullptr;
}

void tap_rx_release(io_channel* channel)
{
    if (channel->type != IO_CHANNEL_TAP)
        return;
    free(channel->tap.rx);
    channel->tap.rx = nullptr;
}

bool tap_rx_pending(const io_channel* channel)
{
    const tap_rx* rx = channel->type == IO_CHANNEL_TAP ? channel->tap.rx : nullptr;
    return rx != nullptr && rx->cut.index < rx->cut.count;
}

namespace {

// The frame in pkt (length bytes at kFrameOffset) joins received.
void receivedFrame(const io_channel* channel, pktbuf_ring* empty, pktbuf_ring* received, uint32_t length,
                   const uint8_t overlay_mac[6])
{
    pkt_buf* pkt = oldest(empty);
    pkt->len = static_cast<int32_t>(length);
    pkt->in_port_group_id = channel->tap.port_group;
    if (length >= 12 && memcmp(pkt->data + kFrameOffset + 6, channel->tap.mac, 6) == 0)
        rewrite_src_mac(pkt, overlay_mac);
    pktbuf_ring_push(received, pktbuf_ring_pop(empty));
}

// Segments of the super-frame being cut, one buffer each, as far as n
// allows; the number made.
uint32_t cutSegments(const io_channel* channel, pktbuf_ring* empty, pktbuf_ring* received, uint32_t n,
                     const uint8_t overlay_mac[6])
{
    tap_rx* rx = channel->tap.rx;
    uint32_t made = 0;
    while (made < n && rx->cut.index < rx->cut.count) {
        pkt_buf* pkt = oldest(empty);
        io_reset_for_receive(pkt, kFrameOffset);
        receivedFrame(channel, empty, received, tap_segment_next(&rx->cut, pkt->data + kFrameOffset), overlay_mac);
        ++made;
    }
    return made;
}

} // namespace

int recv_tap_batch(const io_channel* channel, pktbuf_ring* empty, pktbuf_ring* received, const uint8_t overlay_mac[6])
{
    uint32_t n = io_batch_size("recv_tap_batch", empty, received, false);
    if (n == 0)
        return 0;
    tap_rx* rx = channel->tap.vnet_hdr ? channel->tap.rx : nullptr;
    // The rest of a super-frame read before comes first: each of its segments
    // needs a buffer, which the caller's rings may not have had then.
    uint32_t got = rx != nullptr ? cutSegments(channel, empty, received, n, overlay_mac) : 0;
    const int header = channel->tap.vnet_hdr ? kVnetHeader : 0;
    while (got < n) {
        pkt_buf* pkt = oldest(empty);
        io_reset_for_receive(pkt, kFrameOffset);
        // With a virtio-net header it lands in the headroom, right before
        // the frame.
        uint8_t* start = pkt->data + kFrameOffset - header;
        const uint32_t part = static_cast<uint32_t>(BUFF_LEN - kFrameOffset + header);
        iovec iov[2] = {{start, part}, {rx != nullptr ? rx->bytes + kBufferPart : nullptr, kOverflow}};
        ssize_t rc = readv(channel->fd, iov, rx != nullptr ? 2 : 1);
        if (rc < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                nk_clog(BasicLog::NOTICE, "%s read returned %d (%s)\n", "recv_tap_batch", errno, strerror(errno));
            break;
        }
        if (rc == 0)
            break;
        auto length = static_cast<uint32_t>(rc);
        if (header > 0) {
            tap_vnet_hdr vnet;
            memcpy(&vnet, start, sizeof vnet);
            if (length <= static_cast<uint32_t>(header))
                continue;
            length -= static_cast<uint32_t>(header);
            if (vnet.gso_type != TAP_VNET_GSO_NONE) {
                // Without tso no super-frame comes; one that fills the whole
                // read area may have been cut short.
                if (rx == nullptr || rc >= static_cast<ssize_t>(kBufferPart + kOverflow))
                    continue;
                memcpy(rx->bytes, start, part < length + header ? part : length + header);
                if (tap_segment_begin(&rx->cut, vnet, rx->bytes + header, length, channel->tap.mtu,
                                      BUFF_LEN - kFrameOffset) == 0)
                    continue;
                got += cutSegments(channel, empty, received, n - got, overlay_mac);
                continue;
            }
            if (length + header > part)
                continue;
            if ((vnet.flags & TAP_VNET_F_NEEDS_CSUM) != 0 &&
                !tap_complete_checksum(vnet, pkt->data + kFrameOffset, length))
                continue;
        }
        receivedFrame(channel, empty, received, length, overlay_mac);
        ++got;
    }
    return static_cast<int>(got);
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
