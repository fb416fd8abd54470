// recvmmsg and sendmmsg over a thread's rings. The message headers, vectors and
// control buffers of one batch live on the stack: nothing is allocated per
// packet, and the buffers stay in their ring until the call has returned.
//
// A run of datagrams to one peer, all as long as the first but the last,
// leaves as one message with UDP_SEGMENT: the kernel takes the run through
// its stack once and cuts it into the same datagrams on the wire, in order.
// Where the kernel refuses that, the channel sends datagram by datagram.

#include "datapath/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "datapath/io_channel_set.h"
#include "device/nk_bridge.h"
#include "hip/hip_util.h"

namespace {

constexpr int kDataOffset = PKTBUF_HEADROOM;
constexpr size_t kDataRoom = BUFF_LEN - kDataOffset;
constexpr size_t kRecvControl = 256;
// The larger of one IP_PKTINFO (32 bytes of control space) and one
// IPV6_PKTINFO (40).
constexpr size_t kSendControl = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t));
static_assert(CMSG_SPACE(sizeof(in_pktinfo)) <= CMSG_SPACE(sizeof(in6_pktinfo)), "one control buffer serves both");
// A segmented send holds at most this many datagrams (the kernel's oldest
// limit) and this many bytes (what one IPv4 datagram can carry).
constexpr uint32_t kGsoMaxSegments = 64;
constexpr int32_t kGsoMaxBytes = 65000;

pkt_buf* nth(const pktbuf_ring* ring, uint32_t i)
{
    return ring->pkts[(ring->head + i) % PKTBUF_RING_SIZE];
}

// Where a datagram arrived: the local address with the bound port, and the
// interface.
struct local_end {
    sockaddr_storage dst_addr;
    int32_t in_ifindex;
};

// One message of a batch: one data block, the peer address in name.
void prepare(mmsghdr* m, iovec* iov, void* name, socklen_t nameLength, void* data, size_t length)
{
    memset(m, 0, sizeof *m);
    iov->iov_base = data;
    iov->iov_len = length;
    m->msg_hdr.msg_name = name;
    m->msg_hdr.msg_namelen = nameLength;
    m->msg_hdr.msg_iov = iov;
    m->msg_hdr.msg_iovlen = 1;
}

uint16_t boundPort(const io_channel* channel)
{
    if (channel->bound.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(&channel->bound)->sin_port;
    return reinterpret_cast<const sockaddr_in6*>(&channel->bound)->sin6_port;
}

// The local end of a received datagram from its packet-info message.
void takeLocalEnd(const io_channel* channel, msghdr* msg, local_end* end)
{
    memset(&end->dst_addr, 0, sizeof end->dst_addr);
    end->in_ifindex = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            auto* in = reinterpret_cast<sockaddr_in*>(&end->dst_addr);
            in->sin_family = AF_INET;
            in->sin_addr = info.ipi_addr;
            end->in_ifindex = info.ipi_ifindex;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&end->dst_addr);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = info.ipi6_addr;
            end->in_ifindex = static_cast<int32_t>(info.ipi6_ifindex);
        }
    }
    if (end->dst_addr.ss_family == AF_UNSPEC || end->dst_addr.ss_family != channel->bound.ss_family)
        return;
    if (end->dst_addr.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&end->dst_addr)->sin_port = boundPort(channel);
    else
        reinterpret_cast<sockaddr_in6*>(&end->dst_addr)->sin6_port = boundPort(channel);
}

// Appends one control message to the message's control buffer.
template <typename Info>
void addControl(msghdr* msg, unsigned char* control, int level, int type, const Info& info)
{
    msg->msg_control = control;
    auto* c = reinterpret_cast<cmsghdr*>(control + msg->msg_controllen);
    memset(c, 0, CMSG_SPACE(sizeof(Info)));
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof(Info));
    memcpy(CMSG_DATA(c), &info, sizeof info);
    msg->msg_controllen += CMSG_SPACE(sizeof(Info));
}

// The packet-info message that picks the source address and interface, when
// src_addr holds an address.
void addSource(const pkt_buf* pkt, unsigned char* control, msghdr* msg)
{
    if (pkt->src_addr.ss_family == AF_INET) {
        const auto* src = reinterpret_cast<const sockaddr_in*>(&pkt->src_addr);
        if (src->sin_addr.s_addr == 0)
            return;
        in_pktinfo info;
        memset(&info, 0, sizeof info);
        info.ipi_ifindex = pkt->out_ifindex;
        info.ipi_spec_dst = src->sin_addr;
        addControl(msg, control, IPPROTO_IP, IP_PKTINFO, info);
    } else if (pkt->src_addr.ss_family == AF_INET6) {
        const auto* src = reinterpret_cast<const sockaddr_in6*>(&pkt->src_addr);
        if (IN6_IS_ADDR_UNSPECIFIED(&src->sin6_addr))
            return;
        in6_pktinfo info;
        memset(&info, 0, sizeof info);
        info.ipi6_addr = src->sin6_addr;
        info.ipi6_ifindex = static_cast<unsigned>(pkt->out_ifindex);
        addControl(msg, control, IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
}

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
               memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return true;
}

// How many datagrams from the i-th of to_send on may leave as one segmented
// send: same destination, source and interface, each as long as the first
// but the last, which may be shorter.
uint32_t segmentRun(const pktbuf_ring* to_send, uint32_t i, uint32_t n)
{
    const pkt_buf* first = nth(to_send, i);
    int32_t bytes = first->len;
    uint32_t k = 1;
    while (i + k < n && k < kGsoMaxSegments) {
        const pkt_buf* next = nth(to_send, i + k);
        if (next->len > first->len || bytes + next->len > kGsoMaxBytes || next->out_ifindex != first->out_ifindex ||
            !sameAddress(next->dst_addr, first->dst_addr) || !sameAddress(next->src_addr, first->src_addr))
            break;
        bytes += next->len;
        ++k;
        if (next->len < first->len)
            break;
    }
    return k;
}

bool segmentationUnsupported(int error)
{
    return error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

void logSendFailure(const msghdr* msg, const pkt_buf* pkt, uint32_t j, uint32_t n, int error)
{
    // The source as the packet-info message gave it: the wildcard of the
    // destination's family when there was none.
    sockaddr_storage source;
    memset(&source, 0, sizeof source);
    source.ss_family = pkt->dst_addr.ss_family;
    if (msg->msg_controllen > 0)
        memcpy(&source, &pkt->src_addr, sizeof source);
    char src[INET6_ADDRSTRLEN + 16];
    char dst[INET6_ADDRSTRLEN + 16];
    sockaddr_to_str(reinterpret_cast<const sockaddr*>(&source), src, sizeof src);
    sockaddr_to_str(reinterpret_cast<const sockaddr*>(&pkt->dst_addr), dst, sizeof dst);
    nk_clog(BasicLog::NOTICE, "%s sendmsg failed on pkt %d/%d src=%s, dst=%s, len=%d, err=%d (%s)\n", "send_udp_batch",
            static_cast<int>(j), static_cast<int>(n), src, dst, pkt->len, error, strerror(error));
}

} // namespace

// Segmented sends read whole: at most this many messages of at most 64 KiB
// (what one IP datagram holds) per receive.
constexpr uint32_t kGroMessages = 4;
constexpr size_t kGroRoom = 65536;

struct udp_rx {
    uint32_t messages; // kept of the last receive
    uint32_t message; // the one being cut
    uint32_t offset; // its next byte
    uint32_t slot[kGroMessages]; // where message k was read
    uint32_t length[kGroMessages]; // by slot
    uint32_t segment[kGroMessages]; // the datagram size; 0: one datagram
    sockaddr_storage from[kGroMessages];
    local_end end[kGroMessages];
    uint8_t data[kGroMessages][kGroRoom];
};

bool udp_rx_attach(io_channel* channel)
{
    channel->gro_rx = nullptr;
    if ((channel->type != IO_CHANNEL_UDP4 && channel->type != IO_CHANNEL_UDP6) || !channel->gro)
        return true;
    channel->gro_rx = static_cast<udp_rx*>(calloc(1, sizeof(udp_rx)));
    return channel->gro_rx != nullptr;
}

void udp_rx_release(io_channel* channel)
{
    free(channel->gro_rx);
    channel->gro_rx = nullptr;
}

bool udp_rx_pending(const io_channel* channel)
{
    const udp_rx* rx = channel->gro_rx;
    return rx != nullptr && rx->message < rx->messages;
}

namespace {

// The datagrams of the messages read, one buffer each, as far as n allows;
// the number made.
uint32_t cutDatagrams(udp_rx* rx, pktbuf_ring* empty, pktbuf_ring* received, uint32_t n)
{
    uint32_t made = 0;
    while (made < n && rx->message < rx->messages) {
        const uint32_t at = rx->slot[rx->message];
        const uint32_t left = rx->length[at] - rx->offset;
        const uint32_t size = rx->segment[at] != 0 && rx->segment[at] < left ? rx->segment[at] : left;
        if (size <= kDataRoom) {
            pkt_buf* pkt = nth(empty, 0);
            io_reset_for_receive(pkt, kDataOffset);
            memcpy(pkt->data + kDataOffset, rx->data[at] + rx->offset, size);
            pkt->type = PKT_TYPE_UDP;
            pkt->len = static_cast<int32_t>(size);
            pkt->src_addr = rx->from[at];
            pkt->dst_addr = rx->end[at].dst_addr;
            pkt->in_ifindex = rx->end[at].in_ifindex;
            pkt->in_port_group_id = -1;
            pktbuf_ring_push(received, pktbuf_ring_pop(empty));
            ++made;
        }
        rx->offset += size;
        if (size > kDataRoom || rx->offset >= rx->length[at]) {
            ++rx->message;
            rx->offset = 0;
        }
    }
    return made;
}

// One message of a receive: the sender's address into from, the data, the
// packet-info (and joined-datagram) control messages into control.
void prepareReceive(mmsghdr* m, iovec* iov, unsigned char* control, sockaddr_storage* from, void* data, size_t length)
{
    prepare(m, iov, from, sizeof *from, data, length);
    m->msg_hdr.msg_control = control;
    m->msg_hdr.msg_controllen = kRecvControl;
}

// recvmmsg of up to n messages; 0 when nothing waited after all (another
// reader, a dropped datagram) or a signal came, which are no failures.
int receiveMessages(const io_channel* channel, mmsghdr* msgs, uint32_t n)
{
    int got = recvmmsg(channel->fd, msgs, n, MSG_WAITFORONE, nullptr);
    if (got >= 0)
        return got;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        nk_clog(BasicLog::NOTICE, "%s recvmmsg returned %d (%s)\n", "recv_udp_batch", errno, strerror(errno));
    return 0;
}

// The datagram size of a message the kernel joined, 0 when it holds one.
uint32_t joinedSegment(msghdr* msg)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 ? static_cast<uint32_t>(size) : 0;
        }
    }
    return 0;
}

int receiveJoined(const io_channel* channel, pktbuf_ring* empty, pktbuf_ring* received, uint32_t n)
{
    udp_rx* rx = channel->gro_rx;
    // What the last receive left waits for buffers and goes first.
    uint32_t got = cutDatagrams(rx, empty, received, n);
    if (got == n || rx->message < rx->messages)
        return static_cast<int>(got);
    mmsghdr msgs[kGroMessages];
    iovec iov[kGroMessages];
    alignas(cmsghdr) unsigned char control[kGroMessages][kRecvControl];
    for (uint32_t i = 0; i < kGroMessages; ++i)
        prepareReceive(&msgs[i], &iov[i], control[i], &rx->from[i], rx->data[i], kGroRoom);
    int read = receiveMessages(channel, msgs, kGroMessages);
    if (read <= 0)
        return static_cast<int>(got);
    rx->messages = rx->message = rx->offset = 0;
    for (uint32_t i = 0; i < static_cast<uint32_t>(read); ++i) {
        // A message cut short lost datagrams: dropped as a whole.
        if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0)
            continue;
        rx->length[i] = msgs[i].msg_len;
        rx->segment[i] = joinedSegment(&msgs[i].msg_hdr);
        takeLocalEnd(channel, &msgs[i].msg_hdr, &rx->end[i]);
        rx->slot[rx->messages++] = i;
    }
    got += cutDatagrams(rx, empty, received, n - got);
    return static_cast<int>(got);
}

} // namespace

int recv_udp_batch(const io_channel* channel, pktbuf_ring* empty, pktbuf_ring* received)
{
    uint32_t n = io_batch_size("recv_udp_batch", empty, received, false);
    if (n == 0)
        return 0;
    if (channel->gro_rx != nullptr)
        return receiveJoined(channel, empty, received, n);
    mmsghdr msgs[IO_BATCH_MAX];
    iovec iov[IO_BATCH_MAX];
    alignas(cmsghdr) unsigned char control[IO_BATCH_MAX][kRecvControl];
    for (uint32_t i = 0; i < n; ++i) {
        pkt_buf* pkt = nth(empty, i);
        io_reset_for_receive(pkt, kDataOffset);
        prepareReceive(&msgs[i], &iov[i], control[i], &pkt->src_addr, pkt->data + kDataOffset, kDataRoom);
    }
    int got = receiveMessages(channel, msgs, n);
    for (int i = 0; i < got; ++i) {
        pkt_buf* pkt = nth(empty, static_cast<uint32_t>(i));
        pkt->type = PKT_TYPE_UDP;
        pkt->len = static_cast<int32_t>(msgs[i].msg_len);
        local_end end;
        takeLocalEnd(channel, &msgs[i].msg_hdr, &end);
        pkt->dst_addr = end.dst_addr;
        pkt->in_ifindex = end.in_ifindex;
        pkt->in_port_group_id = -1;
    }
    pktbuf_ring_move(empty, received, static_cast<uint32_t>(got));
    return got;
}

int send_udp_batch(io_channel* channel, pktbuf_ring* to_send, pktbuf_ring* done)
{
    uint32_t n = io_batch_size("send_udp_batch", to_send, done, true);
    if (n == 0)
        return 0;
    mmsghdr msgs[IO_BATCH_MAX];
    iovec iov[IO_BATCH_MAX];
    alignas(cmsghdr) unsigned char control[IO_BATCH_MAX][kSendControl];
    // Message m carries the datagrams first[m] .. first[m] + count[m] - 1.
    uint32_t first[IO_BATCH_MAX];
    uint32_t count[IO_BATCH_MAX];
    uint32_t messages = 0;
    for (uint32_t i = 0; i < n; ++i) {
        pkt_buf* pkt = nth(to_send, i);
        if (pkt->len <= 0 || pkt->len >= BUFF_LEN || pkt->offset < 0 || pkt->offset + pkt->len > BUFF_LEN)
            assertFailure("io_posix", __LINE__, "pkt->len > 0 && pkt->len < BUFF_LEN");
        int family = pkt->dst_addr.ss_family;
        if (family != AF_INET && family != AF_INET6)
            assertFailure("io_posix", __LINE__,
                          "pkt->dst_addr.ss_family == AF_INET || pkt->dst_addr.ss_family == AF_INET6");
        iov[i].iov_base = pkt->data + pkt->offset;
        iov[i].iov_len = static_cast<size_t>(pkt->len);
    }
    for (uint32_t i = 0; i < n; i += count[messages++]) {
        pkt_buf* pkt = nth(to_send, i);
        uint32_t k = channel->gso_refused ? 1 : segmentRun(to_send, i, n);
        first[messages] = i;
        count[messages] = k;
        msghdr* msg = &msgs[messages].msg_hdr;
        prepare(&msgs[messages], &iov[i], &pkt->dst_addr,
                pkt->dst_addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6), iov[i].iov_base,
                iov[i].iov_len);
        msg->msg_iovlen = k;
        addSource(pkt, control[messages], msg);
        if (k > 1)
            addControl(msg, control[messages], IPPROTO_UDP, UDP_SEGMENT, static_cast<uint16_t>(pkt->len));
    }
    int taken = sendmmsg(channel->fd, msgs, messages, 0);
    if (taken < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return 0;
        taken = 0;
    }
    int sent = 0;
    for (uint32_t m = 0; m < messages; ++m) {
        size_t bytes = 0;
        for (uint32_t j = first[m]; j < first[m] + count[m]; ++j)
            bytes += iov[j].iov_len;
        if (static_cast<int>(m) < taken && msgs[m].msg_len == bytes) {
            sent += static_cast<int>(count[m]);
            continue;
        }
        // sendmmsg stops at the first message it cannot send: each of the
        // rest is sent on its own, a segmented one once more as it is, and
        // then datagram by datagram, so one bad destination costs only its
        // own datagrams.
        msghdr* msg = &msgs[m].msg_hdr;
        int segmentError = 0;
        if (count[m] > 1) {
            if (sendmsg(channel->fd, msg, 0) == static_cast<ssize_t>(bytes)) {
                sent += static_cast<int>(count[m]);
                continue;
            }
            segmentError = errno;
        }
        int alone = 0;
        for (uint32_t j = first[m]; j < first[m] + count[m]; ++j) {
            pkt_buf* pkt = nth(to_send, j);
            msghdr single = *msg;
            single.msg_iov = &iov[j];
            single.msg_iovlen = 1;
            alignas(cmsghdr) unsigned char own[kSendControl];
            single.msg_control = nullptr;
            single.msg_controllen = 0;
            addSource(pkt, own, &single);
            ssize_t rc = sendmsg(channel->fd, &single, 0);
            if (rc == pkt->len) {
                ++sent;
                ++alone;
            } else {
                logSendFailure(&single, pkt, j + 1, n, rc < 0 ? errno : EMSGSIZE);
            }
        }
        // The datagrams went one by one where the segmented send did not.
        // Only an answer that segmentation is not there at all (EIO: UDP-Lite
        // or an IPsec route; no such option) stops it for good: EINVAL
        // speaks of this run, e.g. a segment longer than its route's MTU.
        if (count[m] > 1 && alone == static_cast<int>(count[m]) && segmentationUnsupported(segmentError)) {
            channel->gso_refused = true;
            static std::atomic<bool> logged {false};
            if (!logged.exchange(true))
                nk_clog(BasicLog::NOTICE, "%s: segmented sends refused (%s), sending datagram by datagram\n",
                        "send_udp_batch", strerror(segmentError));
        }
    }
    pktbuf_ring_move(to_send, done, n);
    return sent;
}
