// TAP batches on a TAP device of the test's own: frames written to the queue
// reach the kernel, which answers an ARP request for the device's address, and
// the answer is read back. On a queue with a virtio-net header a run of TCP
// segments reaches the kernel as one super-frame, and with the offloads on a
// super-frame the kernel sends out comes back as frames no larger than the
// MTU.

#include "datapath/tap_batch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "datapath/bufpool.h"
#include "datapath/io_channel_set.h"
#include "datapath/tap_segment.h"
#include "datapath/tcp_coalesce.h"
#include "support/ChildProcess.h"
#include "support/KernelNames.h"
#include "support/NkLogRecorder.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kOverlayMac[6] = {0x4a, 0x06, 0x6a, 0x01, 0x02, 0x03};
const Bytes kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

void ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = testsupport::runProgram(argv);
    ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.err;
}

// An ARP request from 10.232.0.2 (kPeerMac) for 10.232.0.1.
Bytes arpRequest()
{
    Bytes frame = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    frame.insert(frame.end(), kPeerMac.begin(), kPeerMac.end());
    Bytes arp = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
    frame.insert(frame.end(), arp.begin(), arp.end());
    frame.insert(frame.end(), kPeerMac.begin(), kPeerMac.end());
    for (uint8_t b : {10, 232, 0, 2, 0, 0, 0, 0, 0, 0, 10, 232, 0, 1})
        frame.push_back(b);
    return frame;
}

class TapBatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ifreq request {};
        request.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
        snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
        ASSERT_EQ(0, ioctl(fd, TUNSETIFF, &request));
        // No IPv6 on the device: its router solicitations would mix with the
        // frames a test waits for.
        std::ofstream("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6") << "1\n";
        ip({"addr", "add", "10.232.0.1/24", "dev", name});
        ip({"link", "set", name, "up"});
        ASSERT_EQ(0, ioctl(fd, SIOCGIFHWADDR, &request));
        memcpy(deviceMac, request.ifr_hwaddr.sa_data, 6);

        pool = bufpool_create(PKTBUF_SLOT_SIZE, 256);
        lp = local_pool_create(pool, 128);
        src = pktsrc_create(lp, 128);
        ASSERT_TRUE(pool && lp && src);
        channel.type = IO_CHANNEL_TAP;
        channel.fd = fd;
        channel.tap.port_group = 3;
        channel.tap.vnet_hdr = vnet;
    }
    void TearDown() override
    {
        tap_rx_release(&channel);
        for (pktbuf_ring* ring : {&empty, &received, &toSend, &done})
            while (PKTBUF_RING_LEN(ring) > 0)
                pktbuf_free(src, pktbuf_ring_pop(ring));
        if (fd >= 0)
            close(fd); // a TAP device without TUNSETPERSIST goes with its last descriptor
        EXPECT_TRUE(testsupport::removeLink(name)) << name;
        pktsrc_destroy(src);
        local_pool_destroy(lp);
        bufpool_destroy(pool);
    }

    pkt_buf* frame(const Bytes& bytes)
    {
        pkt_buf* pkt = pktbuf_alloc(src);
        pkt->len = static_cast<int32_t>(bytes.size());
        memcpy(pkt->data + pkt->offset, bytes.data(), bytes.size());
        return pkt;
    }

    // The kernel's ARP reply to arpRequest, read with recv_tap_batch; null
    // when none came. Other frames are read past.
    pkt_buf* readArpReply()
    {
        for (int tries = 0; tries < 20; ++tries) {
            pollfd p {fd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return nullptr;
            while (PKTBUF_RING_LEN(&empty) < 8)
                pktbuf_ring_push(&empty, pktbuf_alloc(src));
            recv_tap_batch(&channel, &empty, &received, kOverlayMac);
            while (PKTBUF_RING_LEN(&received) > 0) {
                pkt_buf* pkt = pktbuf_ring_pop(&received);
                const uint8_t* data = pkt->data + pkt->offset;
                if (pkt->len >= 42 && data[12] == 0x08 && data[13] == 0x06 && data[21] == 2)
                    return pkt;
                pktbuf_free(src, pkt);
            }
        }
        return nullptr;
    }

    const std::string name = testsupport::uniqueKernelName("qtap");
    bool vnet = false;
    int fd = -1;
    uint8_t deviceMac[6] {};
    io_channel channel {};
    bufpool* pool = nullptr;
    local_pool* lp = nullptr;
    pktsrc* src = nullptr;
    pktbuf_ring empty {}, received {}, toSend {}, done {};
};

TEST_F(TapBatch, WrittenRequestIsAnsweredAndTheAnswerReadBack)
{
    pktbuf_ring_push(&toSend, frame(arpRequest()));
    EXPECT_EQ(1, send_tap_batch(&channel, &toSend, &done));
    EXPECT_EQ(1u, PKTBUF_RING_LEN(&done));

    pkt_buf* reply = readArpReply();
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(PKT_TYPE_FRAME, reply->type);
    EXPECT_EQ(PKTBUF_HEADROOM + 2, reply->offset);
    EXPECT_EQ(3, reply->in_port_group_id);
    const uint8_t* data = reply->data + reply->offset;
    EXPECT_EQ(kPeerMac, Bytes(data, data + 6));
    // The queue has no MAC of its own (as hip0): the device's address stays.
    EXPECT_EQ(Bytes(deviceMac, deviceMac + 6), Bytes(data + 6, data + 12));
    pktbuf_free(src, reply);
}

TEST_F(TapBatch, FrameFromTheQueuesOwnMacGetsTheOverlayMac)
{
    memcpy(channel.tap.mac, deviceMac, 6);
    pktbuf_ring_push(&toSend, frame(arpRequest()));
    ASSERT_EQ(1, send_tap_batch(&channel, &toSend, &done));
    pkt_buf* reply = readArpReply();
    ASSERT_NE(nullptr, reply);
    const uint8_t* data = reply->data + reply->offset;
    const Bytes overlay(kOverlayMac, kOverlayMac + 6);
    EXPECT_EQ(overlay, Bytes(data + 6, data + 12)); // Ethernet source
    EXPECT_EQ(overlay, Bytes(data + 22, data + 28)); // ARP sender hardware address
    pktbuf_free(src, reply);
}

TEST_F(TapBatch, NothingToReadMovesNothing)
{
    ip({"link", "set", name, "down"});
    for (int i = 0; i < 4; ++i)
        pktbuf_ring_push(&empty, pktbuf_alloc(src));
    EXPECT_EQ(0, recv_tap_batch(&channel, &empty, &received, kOverlayMac));
    EXPECT_EQ(4u, PKTBUF_RING_LEN(&empty));
    EXPECT_EQ(0u, PKTBUF_RING_LEN(&received));
}

TEST_F(TapBatch, QueueThatTakesNoFrameDropsTheRing)
{
    // A TAP device that is down refuses every write.
    ip({"link", "set", name, "down"});
    testsupport::NkLogRecorder log;
    for (int i = 0; i < 3; ++i)
        pktbuf_ring_push(&toSend, frame(arpRequest()));
    EXPECT_EQ(0, send_tap_batch(&channel, &toSend, &done));
    EXPECT_EQ(0u, PKTBUF_RING_LEN(&toSend));
    EXPECT_EQ(3u, PKTBUF_RING_LEN(&done));
    EXPECT_EQ(std::vector<std::string> {"NOTICE send_tap_batch write returned 5 (Input/output error)"}, log.lines());
}

class TapBatchVnet : public TapBatch {
protected:
    TapBatchVnet() { vnet = true; }
};

// A TCP segment from 10.232.0.2:4000 to 10.232.0.<to>:9 (the device's
// address by default) with DF set.
Bytes tcpSegment(const uint8_t* deviceMac, uint32_t seq, size_t payload, uint8_t to = 1)
{
    Bytes f(deviceMac, deviceMac + 6);
    f.insert(f.end(), kPeerMac.begin(), kPeerMac.end());
    const uint16_t total = static_cast<uint16_t>(20 + 20 + payload);
    const uint8_t head[] = {0x08, 0x00, 0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 0,
                            0x40, 0, 64, 6, 0, 0, 10, 232, 0, 2, 10, 232, 0, to,
                            // TCP: ports, sequence, ack, offset 5, ACK, window, checksum, urgent
                            0x0f, 0xa0, 0, 9, static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16),
                            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 1, 0x50, 0x10, 0x20, 0,
                            0, 0, 0, 0};
    f.insert(f.end(), head, head + sizeof head);
    f.resize(f.size() + payload, 'p');
    return f;
}

TEST_F(TapBatchVnet, ARunOfSegmentsReachesTheKernelAsOneSuperFrame)
{
    // A packet socket on the device sees what the kernel was handed.
    int watch = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
    ASSERT_GE(watch, 0);
    sockaddr_ll at {};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    ifreq request {};
    snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
    ASSERT_EQ(0, ioctl(watch, SIOCGIFINDEX, &request));
    at.sll_ifindex = request.ifr_ifindex;
    ASSERT_EQ(0, bind(watch, reinterpret_cast<sockaddr*>(&at), sizeof at));
    for (uint32_t i = 0; i < 4; ++i)
        pktbuf_ring_push(&toSend, frame(tcpSegment(deviceMac, 5000 + i * 200, 200)));
    EXPECT_EQ(4, send_tap_batch(&channel, &toSend, &done));
    EXPECT_EQ(4u, PKTBUF_RING_LEN(&done));

    pollfd p {watch, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    std::vector<uint8_t> got(65536);
    ssize_t n = recv(watch, got.data(), got.size(), 0);
    close(watch);
    ASSERT_EQ(n, 14 + 20 + 20 + 4 * 200);
    EXPECT_EQ(got[14 + 2] << 8 | got[14 + 3], 20 + 20 + 800);
    EXPECT_EQ(5000u, static_cast<uint32_t>(got[38]) << 24 | got[39] << 16 | got[40] << 8 | got[41]);
}

TEST_F(TapBatchVnet, SingleFramesStillGoBothWays)
{
    pktbuf_ring_push(&toSend, frame(arpRequest()));
    EXPECT_EQ(1, send_tap_batch(&channel, &toSend, &done));
    pkt_buf* reply = readArpReply();
    ASSERT_NE(nullptr, reply);
    // The header is read into the headroom: the frame starts where it
    // starts without one.
    EXPECT_EQ(PKTBUF_HEADROOM + 2, reply->offset);
    EXPECT_EQ(42, reply->len);
    const uint8_t* data = reply->data + reply->offset;
    EXPECT_EQ(kPeerMac, Bytes(data, data + 6));
    pktbuf_free(src, reply);
}

class TapBatchOffloads : public TapBatchVnet {
protected:
    void SetUp() override
    {
        TapBatchVnet::SetUp();
        ASSERT_EQ(0, ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN));
        channel.tap.tso = true;
        channel.tap.mtu = 1500;
        ASSERT_TRUE(tap_rx_attach(&channel));
        ASSERT_NE(nullptr, channel.tap.rx);
    }

    // TCP frames read until count came or nothing more does; others are read past.
    std::vector<Bytes> readTcpFrames(size_t count, uint32_t buffers)
    {
        std::vector<Bytes> frames;
        while (frames.size() < count) {
            pollfd p {fd, POLLIN, 0};
            if (!tap_rx_pending(&channel) && poll(&p, 1, 5000) != 1)
                break;
            while (PKTBUF_RING_LEN(&empty) < buffers)
                pktbuf_ring_push(&empty, pktbuf_alloc(src));
            recv_tap_batch(&channel, &empty, &received, kOverlayMac);
            leftOver = leftOver || tap_rx_pending(&channel);
            while (PKTBUF_RING_LEN(&received) > 0) {
                pkt_buf* pkt = pktbuf_ring_pop(&received);
                const uint8_t* data = pkt->data + pkt->offset;
                if (pkt->len > 34 && data[12] == 0x08 && data[13] == 0x00 && data[23] == 6)
                    frames.emplace_back(data, data + pkt->len);
                pktbuf_free(src, pkt);
            }
        }
        return frames;
    }

    bool leftOver = false; // a read left segments for the next call
};

bool tcpChecksumHolds(const Bytes& f)
{
    uint32_t sum = 6 + static_cast<uint32_t>(f.size() - 34);
    for (size_t i = 26; i < f.size(); i += 2)
        sum += static_cast<uint32_t>(f[i]) << 8 | (i + 1 < f.size() ? f[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum == 0xffff;
}

TEST_F(TapBatchOffloads, ASuperFrameTheKernelSendsComesBackCutWithBuffersForEverySegment)
{
    // The kernel forwards a super-frame written to the queue back out of it
    // to 10.232.0.3, still as one super-frame.
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
    std::ofstream("/proc/sys/net/ipv4/conf/all/send_redirects") << "0\n";
    std::ofstream("/proc/sys/net/ipv4/conf/" + name + "/send_redirects") << "0\n";
    ip({"neigh", "replace", "10.232.0.3", "lladdr", "02:00:00:00:00:03", "dev", name});
    for (uint32_t i = 0; i < 5; ++i)
        pktbuf_ring_push(&toSend, frame(tcpSegment(deviceMac, 7000 + i * 1400, i < 4 ? 1400 : 333, 3)));
    ASSERT_EQ(5, send_tap_batch(&channel, &toSend, &done));

    // Two buffers a call: the rest of the super-frame waits for the next.
    const std::vector<Bytes> frames = readTcpFrames(5, 2);
    ASSERT_EQ(5u, frames.size());
    EXPECT_TRUE(leftOver) << "the five came as one super-frame";
    EXPECT_FALSE(tap_rx_pending(&channel));
    uint32_t seq = 7000;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Bytes& f = frames[i];
        SCOPED_TRACE(i);
        const size_t payload = i < 4 ? 1400 : 333;
        ASSERT_EQ(14 + 20 + 20 + payload, f.size());
        EXPECT_EQ(20 + 20 + payload, static_cast<size_t>(f[16] << 8 | f[17]));
        EXPECT_EQ(63, f[22]) << "forwarded once";
        EXPECT_EQ(seq, static_cast<uint32_t>(f[38]) << 24 | f[39] << 16 | f[40] << 8 | f[41]);
        EXPECT_TRUE(tcpChecksumHolds(f));
        seq += static_cast<uint32_t>(payload);
    }
}

} // namespace
