// UDP batches on a veth pair: the test's namespace holds the daemon's end
// (sockets bound to the wildcard address as start-up binds them), a peer
// namespace the other end.
//
//   test ns: q<tag> 10.231.0.1, .5   fd00:231::1, ::5  ----  eth0 10.231.0.2  fd00:231::2  (peer ns)

#include "datapath/udp_batch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <linux/udp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "datapath/bufpool.h"
#include "datapath/io_channel_set.h"
#include "hip/HipTestAddr.h"
#include "support/NkLogRecorder.h"
#include "support/VethNamespace.h"

namespace {

// The daemon's bound port and the peer's; the tests compare them in the printed addresses they
// check.
constexpr uint16_t kBatchPort = 10500;
constexpr uint16_t kBatchPeerPort = 10600;

// Addresses of one family: local and second are the daemon side's two addresses, peer is the other
// end's.
struct Family {
    int af;
    const char* local;
    const char* second;
    const char* peer;
};
const Family kV4 {AF_INET, "10.231.0.1", "10.231.0.5", "10.231.0.2"};
const Family kV6 {AF_INET6, "fd00:231::1", "fd00:231::5", "fd00:231::2"};

sockaddr_storage address(int af, const char* text, uint16_t port)
{
    // A null text stands for the wildcard address of the family.
    return hiptest::address(text != nullptr ? text : af == AF_INET ? "0.0.0.0" : "::", port);
}

socklen_t lengthOf(const sockaddr_storage& ss)
{
    // Any family other than AF_INET is taken as IPv6.
    return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

std::string text(const sockaddr_storage& ss)
{
    char buffer[INET6_ADDRSTRLEN] = "";
    const void* bytes = ss.ss_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr);
    inet_ntop(ss.ss_family, bytes, buffer, sizeof buffer);
    uint16_t port = ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&ss)->sin_port
                                            : reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port;
    return std::string(buffer) + "/" + std::to_string(ntohs(port));
}

bool readable(int fd)
{
    pollfd p {fd, POLLIN, 0};
    // Waits up to 5 s and returns false on timeout or error, so a test fails instead of hanging.
    return poll(&p, 1, 5000) == 1;
}

// Bytes the socket's receive queue holds, as the kernel accounts them.
uint32_t queuedMemory(int fd)
{
    // A failed getsockopt leaves the zeros, so the result reads 0.
    uint32_t info[SK_MEMINFO_VARS] {};
    socklen_t length = sizeof info;
    getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length);
    return info[SK_MEMINFO_RMEM_ALLOC];
}

class UdpBatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both daemon addresses of each family sit on the test's end, and the peer end gets one of
        // each.
        peer.setUp({"10.231.0.1/24", "10.231.0.5/24", "fd00:231::1/64", "fd00:231::5/64"},
                   {"10.231.0.2/24", "fd00:231::2/64"}, 9500);
        pool = bufpool_create(PKTBUF_SLOT_SIZE, 512);
        // 256 buffers are cached locally, enough for the 64-buffer batches in both directions.
        lp = local_pool_create(pool, 256);
        src = pktsrc_create(lp, 128);
        ASSERT_TRUE(pool && lp && src);
    }
    void TearDown() override
    {
        // Every buffer still on a ring is returned before the pools are destroyed.
        for (pktbuf_ring* ring : {&empty, &received, &done})
            while (PKTBUF_RING_LEN(ring) > 0)
                pktbuf_free(src, pktbuf_ring_pop(ring));
        for (int fd : fds)
            close(fd);
        pktsrc_destroy(src);
        local_pool_destroy(lp);
        bufpool_destroy(pool);
    }

    // The daemon's socket of the family, bound as start-up binds it, with or
    // without packet info.
    io_channel channel(int af, bool pktinfo)
    {
        io_channel c {};
        c.type = af == AF_INET ? IO_CHANNEL_UDP4 : IO_CHANNEL_UDP6;
        // Non-blocking, so a read of an empty socket returns at once.
        c.fd = socket(af, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        EXPECT_GE(c.fd, 0);
        fds.push_back(c.fd);
        int one = 1;
        // IPv6 only, so the IPv6 socket takes no IPv4 traffic on the shared port.
        if (af == AF_INET6)
            setsockopt(c.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        // Packet info is what gives each datagram its local address and interface, as the test
        // without it shows.
        if (pktinfo && af == AF_INET)
            setsockopt(c.fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        if (pktinfo && af == AF_INET6)
            setsockopt(c.fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
        // Both families bind the wildcard address: IPv4 by its text, IPv6 through address()'s null
        // case.
        c.bound = address(af, af == AF_INET ? "0.0.0.0" : nullptr, kBatchPort);
        EXPECT_EQ(0, bind(c.fd, reinterpret_cast<sockaddr*>(&c.bound), lengthOf(c.bound)));
        return c;
    }

    // A socket of the peer, bound to its address and kBatchPeerPort.
    int peerSocket(const Family& f)
    {
        // Created inside the peer namespace, so its traffic crosses the veth pair.
        int fd = peer.socketInside(f.af, SOCK_DGRAM);
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        // A 5 s receive timeout makes a missing datagram fail the read instead of blocking.
        timeval wait {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_storage own = address(f.af, f.peer, kBatchPeerPort);
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&own), lengthOf(own)));
        return fd;
    }

    void fillEmpty(uint32_t n)
    {
        // Tops the empty ring up to n buffers; it never removes any.
        while (PKTBUF_RING_LEN(&empty) < n)
            pktbuf_ring_push(&empty, pktbuf_alloc(src));
    }

    // A datagram for to_send: payload bytes, destination and source.
    pkt_buf* datagram(const std::string& payload, const sockaddr_storage& dst, const sockaddr_storage* from)
    {
        pkt_buf* pkt = pktbuf_alloc(src);
        pkt->type = PKT_TYPE_UDP;
        pkt->len = static_cast<int32_t>(payload.size());
        memcpy(pkt->data + pkt->offset, payload.data(), payload.size());
        pkt->dst_addr = dst;
        // Without from, src_addr is left as allocated.
        if (from != nullptr)
            pkt->src_addr = *from;
        return pkt;
    }

    testsupport::VethNamespace peer {"udp"};
    bufpool* pool = nullptr;
    local_pool* lp = nullptr;
    pktsrc* src = nullptr;
    // empty holds buffers to receive into, received takes what is received and feeds sends, and
    // done gets buffers once they are sent.
    pktbuf_ring empty {}, received {}, done {};
    std::vector<int> fds;
};

TEST_F(UdpBatch, ReceivedDatagramTellsItsLocalEndAndInterface)
{
    for (const Family& f : {kV4, kV6}) {
        SCOPED_TRACE(f.af);
        io_channel c = channel(f.af, true);
        int remote = peerSocket(f);
        sockaddr_storage to = address(f.af, f.local, kBatchPort);
        ASSERT_EQ(5, sendto(remote, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), lengthOf(to)));
        fillEmpty(8);
        ASSERT_TRUE(readable(c.fd));
        // One datagram fills one of the eight buffers.
        ASSERT_EQ(1, recv_udp_batch(&c, &empty, &received));
        EXPECT_EQ(7u, PKTBUF_RING_LEN(&empty));
        pkt_buf* pkt = pktbuf_ring_pop(&received);
        EXPECT_EQ(PKT_TYPE_UDP, pkt->type);
        EXPECT_EQ(5, pkt->len);
        EXPECT_EQ(PKTBUF_HEADROOM, pkt->offset);
        EXPECT_EQ("hello", std::string(reinterpret_cast<char*>(pkt->data + pkt->offset), 5));
        // The specific local address, not the wildcard the socket is bound to; it comes from
        // packet info.
        EXPECT_EQ(std::string(f.local) + "/" + std::to_string(kBatchPort), text(pkt->dst_addr));
        EXPECT_EQ(std::string(f.peer) + "/" + std::to_string(kBatchPeerPort), text(pkt->src_addr));
        // The interface is the test's end of the veth pair.
        EXPECT_EQ(peer.localIndex(), pkt->in_ifindex);
        // -1: a socket datagram belongs to no port group.
        EXPECT_EQ(-1, pkt->in_port_group_id);
        pktbuf_free(src, pkt);
        // Closing and clearing the list frees the port for the next family and keeps TearDown from
        // closing the fds twice.
        close(c.fd);
        close(remote);
        fds.clear();
    }
}

TEST_F(UdpBatch, WithoutPacketInfoTheLocalEndIsUnknown)
{
    io_channel c = channel(AF_INET, false);
    int remote = peerSocket(kV4);
    sockaddr_storage to = address(AF_INET, kV4.local, kBatchPort);
    ASSERT_EQ(3, sendto(remote, "abc", 3, 0, reinterpret_cast<sockaddr*>(&to), lengthOf(to)));
    fillEmpty(1);
    ASSERT_TRUE(readable(c.fd));
    ASSERT_EQ(1, recv_udp_batch(&c, &empty, &received));
    pkt_buf* pkt = received.pkts[received.head];
    // Without packet info the interface is -1 and the local address is unset.
    EXPECT_EQ(-1, pkt->in_ifindex);
    EXPECT_EQ(AF_UNSPEC, pkt->dst_addr.ss_family);
    EXPECT_EQ(3, pkt->len);
}

TEST_F(UdpBatch, JumboDatagramArrivesWholeUpToTheDataArea)
{
    io_channel c = channel(AF_INET, true);
    int remote = peerSocket(kV4);
    sockaddr_storage to = address(AF_INET, kV4.local, kBatchPort);
    // 9064 bytes fit the data area exactly; the last byte marks the end so that a cut would show.
    std::string whole(9064, 'w');
    whole.back() = 'z';
    std::string longer(9065, 'l');
    ASSERT_EQ(9064, sendto(remote, whole.data(), whole.size(), 0, reinterpret_cast<sockaddr*>(&to), lengthOf(to)));
    ASSERT_EQ(9065, sendto(remote, longer.data(), longer.size(), 0, reinterpret_cast<sockaddr*>(&to), lengthOf(to)));
    fillEmpty(2);
    int got = 0;
    // Up to 10 calls, since both datagrams may not yet be queued for the first one.
    for (int tries = 0; got < 2 && tries < 10 && readable(c.fd); ++tries)
        got += recv_udp_batch(&c, &empty, &received);
    ASSERT_EQ(2, got);
    pkt_buf* first = pktbuf_ring_pop(&received);
    pkt_buf* second = pktbuf_ring_pop(&received);
    EXPECT_EQ(whole, std::string(reinterpret_cast<char*>(first->data + first->offset), first->len));
    // The 9065-byte datagram is cut to the 9064 bytes the buffer holds.
    EXPECT_EQ(9064, second->len);
    pktbuf_free(src, first);
    pktbuf_free(src, second);
}

TEST_F(UdpBatch, SourceAddressChoosesTheSenderAddress)
{
    for (const Family& f : {kV4, kV6}) {
        SCOPED_TRACE(f.af);
        io_channel c = channel(f.af, true);
        int remote = peerSocket(f);
        // Port 0 in the source means only the address is chosen; the port stays the bound one.
        sockaddr_storage from = address(f.af, f.second, 0);
        pktbuf_ring_push(&received, datagram("via second", address(f.af, f.peer, kBatchPeerPort), &from));
        EXPECT_EQ(1, send_udp_batch(&c, &received, &done));
        ASSERT_EQ(1u, PKTBUF_RING_LEN(&done));
        pktbuf_free(src, pktbuf_ring_pop(&done));
        char buffer[64];
        sockaddr_storage sender {};
        socklen_t length = sizeof sender;
        ASSERT_EQ(10, recvfrom(remote, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length));
        // Sent from the second address even though the socket is bound to the wildcard.
        EXPECT_EQ(std::string(f.second) + "/" + std::to_string(kBatchPort), text(sender));
        close(c.fd);
        close(remote);
        fds.clear();
    }
}

TEST_F(UdpBatch, OneCallMovesABatchOf64EachWay)
{
    io_channel c = channel(AF_INET, true);
    int remote = peerSocket(kV4);
    // 1 MiB buffers on both sockets, so 64 datagrams queue without loss.
    int rcvbuf = 1 << 20;
    setsockopt(remote, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    for (int i = 0; i < 64; ++i)
        pktbuf_ring_push(
            &received, datagram("seq" + std::to_string(100 + i), address(AF_INET, kV4.peer, kBatchPeerPort), nullptr));
    // All 64 leave in one call and move from received to done.
    EXPECT_EQ(64, send_udp_batch(&c, &received, &done));
    EXPECT_EQ(0u, PKTBUF_RING_LEN(&received));
    EXPECT_EQ(64u, PKTBUF_RING_LEN(&done));
    char buffer[64];
    for (int i = 0; i < 64; ++i) {
        // They arrive in ring order.
        ASSERT_EQ(6, recv(remote, buffer, sizeof buffer, 0));
        EXPECT_EQ("seq" + std::to_string(100 + i), std::string(buffer, 6));
    }

    // The other way: one datagram shows what the receive queue accounts for
    // one, and the batch call comes once all 64 are queued.
    sockaddr_storage to = address(AF_INET, kV4.local, kBatchPort);
    ASSERT_EQ(6, sendto(remote, "seq099", 6, 0, reinterpret_cast<sockaddr*>(&to), lengthOf(to)));
    ASSERT_TRUE(readable(c.fd));
    // What the kernel charges for one 6-byte datagram; used to tell when all 64 are in.
    uint32_t one = queuedMemory(c.fd);
    fillEmpty(64);
    // Takes that datagram off, so the queue starts empty.
    ASSERT_EQ(1, recv_udp_batch(&c, &empty, &received));
    pktbuf_free(src, pktbuf_ring_pop(&received));
    for (int i = 0; i < 64; ++i) {
        std::string payload = "seq" + std::to_string(100 + i);
        ASSERT_EQ(6, sendto(remote, payload.data(), 6, 0, reinterpret_cast<sockaddr*>(&to), lengthOf(to)));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits up to 5 s until the queue holds 64 times the charge for one datagram.
    while (queuedMemory(c.fd) < 64 * one && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(64 * one, queuedMemory(c.fd));
    fillEmpty(64);
    // One call takes all 64, in the order they were sent.
    ASSERT_EQ(64, recv_udp_batch(&c, &empty, &received));
    for (int i = 0; i < 64; ++i) {
        pkt_buf* pkt = pktbuf_ring_pop(&received);
        EXPECT_EQ("seq" + std::to_string(100 + i), std::string(reinterpret_cast<char*>(pkt->data + pkt->offset), 6));
        pktbuf_free(src, pkt);
    }
}

TEST_F(UdpBatch, DatagramTheBatchCallRefusesIsSentAloneAndTheRestStillGo)
{
    testsupport::NkLogRecorder log;
    io_channel c = channel(AF_INET, true);
    int remote = peerSocket(kV4);
    // Port 0 is refused by the kernel at once, nothing leaves the host.
    for (uint16_t port : {kBatchPeerPort, kBatchPeerPort, uint16_t {0}, kBatchPeerPort, kBatchPeerPort})
        pktbuf_ring_push(&received, datagram("dgrm", address(AF_INET, kV4.peer, port), nullptr));
    // Four are sent, but the refused one still counts as done, so all five leave received.
    EXPECT_EQ(4, send_udp_batch(&c, &received, &done));
    EXPECT_EQ(5u, PKTBUF_RING_LEN(&done));
    char buffer[16];
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(4, recv(remote, buffer, sizeof buffer, 0));
    // The position in the log counts from 1, so pkt 3/5 is the port 0 datagram.
    EXPECT_EQ(std::vector<std::string> {"NOTICE send_udp_batch sendmsg failed on pkt 3/5 src=0.0.0.0:0, "
                                        "dst=10.231.0.2:0, len=4, err=22 (Invalid argument)"},
              log.lines());
}

// What one read of a socket with UDP_GRO gives: the bytes, and the segment
// size of a coalesced read (0 when it holds one datagram).
struct GroRead {
    std::string bytes;
    int segment = 0;
};

GroRead readCoalesced(int fd)
{
    GroRead out;
    // 65536 bytes hold any coalesced read.
    std::vector<char> buffer(65536);
    iovec iov {buffer.data(), buffer.size()};
    alignas(cmsghdr) unsigned char control[64] {};
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // On failure, e.g. the 5 s timeout, the result has no bytes and segment 0.
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0)
        return out;
    out.bytes.assign(buffer.data(), static_cast<size_t>(n));
    // UDP_GRO carries the segment size as an int.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO)
            memcpy(&out.segment, CMSG_DATA(c), sizeof out.segment);
    return out;
}

TEST_F(UdpBatch, EqualDatagramsToOnePeerLeaveAsOneSegmentedSend)
{
    for (const Family& f : {kV4, kV6}) {
        SCOPED_TRACE(f.af);
        io_channel c = channel(f.af, true);
        int remote = peerSocket(f);
        // A receiver that takes a segmented send whole shows how it was sent.
        int one = 1;
        ASSERT_EQ(0, setsockopt(remote, IPPROTO_UDP, UDP_GRO, &one, sizeof one));
        sockaddr_storage from = address(f.af, f.second, 0);
        std::string all;
        for (int i = 0; i < 11; ++i) {
            // Ten datagrams of 1000 bytes and a last one of 300 make 10300 bytes in one run, the
            // shorter last one closing it.
            std::string payload(i < 10 ? 1000 : 300, static_cast<char>('a' + i));
            all += payload;
            pktbuf_ring_push(&received, datagram(payload, address(f.af, f.peer, kBatchPeerPort), &from));
        }
        // Another destination ends the run: it goes on its own.
        pktbuf_ring_push(&received, datagram("other", address(f.af, f.peer, kBatchPeerPort + 1), &from));
        // All 12 are sent; the read below shows the first 11 arrived as one.
        EXPECT_EQ(12, send_udp_batch(&c, &received, &done));
        EXPECT_EQ(12u, PKTBUF_RING_LEN(&done));
        while (PKTBUF_RING_LEN(&done) > 0)
            pktbuf_free(src, pktbuf_ring_pop(&done));
        // Reads only the first message, the run of 11; the other datagram stays queued.
        GroRead got = readCoalesced(remote);
        // 1000 is the run's segment size.
        EXPECT_EQ(1000, got.segment);
        EXPECT_EQ(all.size(), got.bytes.size());
        EXPECT_TRUE(all == got.bytes) << "the datagrams arrive whole and in order";
        close(c.fd);
        close(remote);
        fds.clear();
    }
}

TEST_F(UdpBatch, RunLongerThanItsRouteAllowsGoesOneByOneAndSegmentingStaysOn)
{
    testsupport::NkLogRecorder log;
    io_channel c = channel(AF_INET, true);
    int remote = peerSocket(kV4);
    int one = 1;
    ASSERT_EQ(0, setsockopt(remote, IPPROTO_UDP, UDP_GRO, &one, sizeof one));
    // Segments must fit the route's MTU: longer ones make the kernel answer
    // EINVAL for that run only.
    testsupport::VethNamespace::ip(
        {"route", "add", std::string(kV4.peer) + "/32", "dev", peer.localName(), "mtu", "1200"});
    sockaddr_storage to = address(AF_INET, kV4.peer, kBatchPeerPort);
    // 1400 bytes exceed the 1200-byte route MTU, so the segmented send of this run is refused.
    for (int i = 0; i < 3; ++i)
        pktbuf_ring_push(&received, datagram(std::string(1400, static_cast<char>('a' + i)), to, nullptr));
    EXPECT_EQ(3, send_udp_batch(&c, &received, &done));
    // Each arrives as its own datagram, whole.
    for (int i = 0; i < 3; ++i) {
        GroRead got = readCoalesced(remote);
        EXPECT_EQ(std::string(1400, static_cast<char>('a' + i)), got.bytes);
    }
    // A refusal for one run does not turn segmenting off for the channel.
    EXPECT_FALSE(c.gso_refused);
    std::string all;
    for (int i = 0; i < 3; ++i) {
        // 1000 bytes plus the IPv4 and UDP headers make 1028, which fits 1200.
        all += std::string(1000, static_cast<char>('x' + i));
        pktbuf_ring_push(&received, datagram(std::string(1000, static_cast<char>('x' + i)), to, nullptr));
    }
    EXPECT_EQ(3, send_udp_batch(&c, &received, &done));
    GroRead got = readCoalesced(remote);
    EXPECT_EQ(1000, got.segment) << "the next run fits and leaves segmented";
    EXPECT_TRUE(all == got.bytes);
    while (PKTBUF_RING_LEN(&done) > 0)
        pktbuf_free(src, pktbuf_ring_pop(&done));
    // The EINVAL fallback logs nothing.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(UdpBatch, WhereSegmentedSendsAreRefusedDatagramsGoOneByOneAndThatIsLoggedOnce)
{
    testsupport::NkLogRecorder log;
    // A UDP-Lite socket cannot segment at all (EIO). Its datagrams go to a
    // UDP-Lite socket on the test's own side.
    io_channel c {};
    c.type = IO_CHANNEL_UDP4;
    // The channel is not bound, so the kernel picks its source.
    c.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDPLITE);
    ASSERT_GE(c.fd, 0);
    fds.push_back(c.fd);
    // The receiver stays in the test's namespace, bound to the second address.
    int remote = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDPLITE);
    ASSERT_GE(remote, 0);
    fds.push_back(remote);
    timeval wait {5, 0};
    setsockopt(remote, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_storage to = address(AF_INET, kV4.second, kBatchPeerPort);
    ASSERT_EQ(0, bind(remote, reinterpret_cast<sockaddr*>(&to), lengthOf(to)));
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i)
            pktbuf_ring_push(&received, datagram("same" + std::to_string(round) + std::to_string(i), to, nullptr));
        // All four still go, one by one.
        EXPECT_EQ(4, send_udp_batch(&c, &received, &done));
        // The channel keeps the refusal across rounds, and the notice appears once across both
        // rounds.
        EXPECT_TRUE(c.gso_refused);
        while (PKTBUF_RING_LEN(&done) > 0)
            pktbuf_free(src, pktbuf_ring_pop(&done));
        char buffer[16];
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(6, recv(remote, buffer, sizeof buffer, 0));
            EXPECT_EQ("same" + std::to_string(round) + std::to_string(i), std::string(buffer, 6));
        }
    }
    EXPECT_EQ(std::vector<std::string> {"NOTICE send_udp_batch: segmented sends refused (Input/output error), "
                                        "sending datagram by datagram"},
              log.lines());
}

TEST_F(UdpBatch, ReceiveWithoutBuffersOrRoomMovesNothing)
{
    testsupport::NkLogRecorder log;
    io_channel c = channel(AF_INET, true);
    // With no buffers to receive into nothing is read, and a notice is logged.
    EXPECT_EQ(0, recv_udp_batch(&c, &empty, &received));
    fillEmpty(4);
    // With buffers but nothing queued it returns 0 without a notice.
    EXPECT_EQ(0, recv_udp_batch(&c, &empty, &received)); // nothing waits
    while (PKTBUF_RING_ROOM(&received) > 0)
        pktbuf_ring_push(&received, pktbuf_alloc(src));
    // A full output ring also stops it, and the four empty buffers stay unused.
    EXPECT_EQ(0, recv_udp_batch(&c, &empty, &received));
    EXPECT_EQ(4u, PKTBUF_RING_LEN(&empty));
    EXPECT_EQ((std::vector<std::string> {"NOTICE recv_udp_batch called with empty pkts_in",
                                         "NOTICE recv_udp_batch called with full pkts_out"}),
              log.lines());
}

TEST_F(UdpBatch, ASegmentedSendTakenWholeIsCutIntoItsDatagramsWithBuffersForEach)
{
    for (const Family& f : {kV4, kV6}) {
        SCOPED_TRACE(f.af);
        io_channel c = channel(f.af, true);
        int one = 1;
        // GRO lets the kernel hand a segmented send up as one read; c.gro and udp_rx_attach let
        // recv_udp_batch cut that read apart.
        ASSERT_EQ(0, setsockopt(c.fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one));
        c.gro = true;
        ASSERT_TRUE(udp_rx_attach(&c));
        int remote = peerSocket(f);
        // The peer sends 4 datagrams of 1000 bytes and one of 333 as one
        // segmented send, twice.
        std::string all;
        // 4 × 1000 + 333 = 4333 bytes, sent below with a 1000-byte segment size.
        for (int i = 0; i < 5; ++i)
            all += std::string(i < 4 ? 1000 : 333, static_cast<char>('a' + i));
        sockaddr_storage to = address(f.af, f.local, kBatchPort);
        for (int round = 0; round < 2; ++round) {
            iovec iov {all.data(), all.size()};
            msghdr msg {};
            msg.msg_name = &to;
            msg.msg_namelen = lengthOf(to);
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint16_t))] {};
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = IPPROTO_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t size = 1000;
            memcpy(CMSG_DATA(cm), &size, sizeof size);
            ASSERT_EQ(static_cast<ssize_t>(all.size()), sendmsg(remote, &msg, 0)) << strerror(errno);
        }
        // Three buffers a call: what does not fit waits for the next.
        std::vector<std::string> got;
        bool leftOver = false;
        for (int tries = 0; got.size() < 10 && tries < 50; ++tries) {
            pollfd p {c.fd, POLLIN, 0};
            // Datagrams held back from the last call are not on the socket, so the test polls only
            // when none are pending.
            if (!udp_rx_pending(&c)) {
                ASSERT_EQ(1, poll(&p, 1, 5000));
            }
            // Only three buffers are given, so a five-datagram read cannot fit and the rest waits
            // in the channel.
            fillEmpty(3);
            recv_udp_batch(&c, &empty, &received);
            leftOver = leftOver || udp_rx_pending(&c);
            while (PKTBUF_RING_LEN(&received) > 0) {
                pkt_buf* pkt = pktbuf_ring_pop(&received);
                got.emplace_back(reinterpret_cast<const char*>(pkt->data + pkt->offset), static_cast<size_t>(pkt->len));
                EXPECT_EQ(PKT_TYPE_UDP, pkt->type);
                EXPECT_EQ(-1, pkt->in_port_group_id);
                EXPECT_EQ(std::string(f.peer) + "/" + std::to_string(kBatchPeerPort), text(pkt->src_addr));
                EXPECT_EQ(std::string(f.local) + "/" + std::to_string(kBatchPort), text(pkt->dst_addr));
                // Packet info still gives a real interface for datagrams cut from one read.
                EXPECT_GT(pkt->in_ifindex, 0);
                pktbuf_free(src, pkt);
            }
        }
        EXPECT_TRUE(leftOver) << "each send came as one message";
        // Everything that was held back has been delivered.
        EXPECT_FALSE(udp_rx_pending(&c));
        ASSERT_EQ(10u, got.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(std::string(i % 5 < 4 ? 1000 : 333, static_cast<char>('a' + i % 5)), got[i]) << i;
        // Pairs with udp_rx_attach.
        udp_rx_release(&c);
        close(c.fd);
        close(remote);
        fds.clear();
    }
}

} // namespace
