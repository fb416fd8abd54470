// The reader and writer threads of the pipeline layout on a channel set of
// their own in the sandbox: datagrams spread over the workers' queues by their
// first word, and the writer's packets leaving by address family or, for
// frames, on the TAP queue.

#include "datapath/io_threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/ThreadMonitor.h"
#include "datapath/bufpool.h"
#include "datapath/bulk_queue.h"
#include "datapath/pkt_path.h"
#include "datapath/sadb.h"
#include "hip/hip_globals.h"
#include "support/HipcfgDouble.h"
#include "support/NkLogRecorder.h"
#include "support/TestIoChannels.h"

namespace {

constexpr uint16_t kPort = 10500;
constexpr uint16_t kPeerPort = 10800;

// Builds an IPv4 loopback address with the port in network order.
sockaddr_in loopback(uint16_t port)
{
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return at;
}

// Each test builds a pool and a local pool, a thread monitor, four queues of 256 and a peer socket
// on kPeerPort, and runs at most one reader, writer or worker thread.
class Pipeline : public ::testing::Test {
protected:
    testsupport::HipcfgDouble hipcfg;

    void SetUp() override
    {
        in_addr lsi {};
        inet_pton(AF_INET, "10.1.2.3", &lsi);
        pkt_path_set_lsi(lsi.s_addr);
        // The state goes to -1 and then 0 before any thread starts; TearDown sets it to 1 so a
        // started thread ends and can be joined.
        set_g_state(-1);
        set_g_state(0);
        pool = bufpool_create(PKTBUF_SLOT_SIZE, 1024);
        lp = local_pool_create(pool, 512);
        monitor = threadmon_create();
        for (bulk_queue*& q : queues)
            q = bulk_queue_create(256);
        ASSERT_TRUE(pool && lp && monitor);
        peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = loopback(kPeerPort);
        ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof at));
        // With a 10 s receive timeout, the recv of the writer test fails instead of hanging if
        // nothing is sent.
        timeval wait {10, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    void TearDown() override
    {
        // The thread is stopped and joined before the queues are drained, so it cannot still be
        // writing to them, and packets left in them are freed to lp before that pool is destroyed.
        set_g_state(1);
        if (thread.joinable())
            thread.join();
        for (bulk_queue* q : queues) {
            while (pkt_buf* pkt = bulk_queue_read(q))
                pktbuf_free_local(lp, pkt);
            bulk_queue_destroy(q);
        }
        close(peer);
        threadmon_destroy(monitor);
        local_pool_destroy(lp);
        bufpool_destroy(pool);
    }

    // The first words of the datagrams queue q received within 10 s, until n came.
    std::vector<uint32_t> firstWords(int q, size_t n)
    {
        std::vector<uint32_t> words;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Reads in batches of up to 8 with a timed wait per read, so the loop keeps checking the
        // 10 s deadline; ntohl turns each first word back into the value the sender passed to
        // htonl.
        while (words.size() < n && std::chrono::steady_clock::now() < deadline) {
            pkt_buf* pkts[8];
            int got = bulk_queue_read_bulk_timed(queues[q], pkts, 8, 100000);
            for (int i = 0; i < got; ++i) {
                EXPECT_EQ(PKT_TYPE_UDP, pkts[i]->type);
                uint32_t word = 0;
                memcpy(&word, pkts[i]->data + pkts[i]->offset, 4);
                words.push_back(ntohl(word));
                pktbuf_free_local(lp, pkts[i]);
            }
        }
        return words;
    }

    pkt_buf* packet(const void* bytes, size_t length)
    {
        // Taken from the thread's local pool and filled at the buffer's offset; type and addresses
        // are left for the caller.
        pkt_buf* pkt = pktbuf_alloc_local(lp);
        pkt->len = static_cast<int32_t>(length);
        memcpy(pkt->data + pkt->offset, bytes, length);
        return pkt;
    }

    // Three channels on kPort: channel 1 is the one a writer built without the IPv6 socket lacks,
    // and channel 2 is read as the TAP queue.
    testsupport::TestIoChannels channels {kPort};
    bufpool* pool = nullptr;
    local_pool* lp = nullptr;
    threadmon* monitor = nullptr;
    bulk_queue* queues[4] {};
    int peer = -1;
    std::thread thread;
};

TEST_F(Pipeline, ReaderSpreadsDatagramsOverFourWorkersBySpiAndHipToTheFirst)
{
    // Reader 0 spreads over the four queues and reads from all three channels.
    reader* r = reader_create(0, lp, threadmon_addthread(monitor, "reader"), queues, 4, channels.channels, 3);
    ASSERT_NE(nullptr, r);
    thread = std::thread(reader_thread, r);

    sockaddr_in to = loopback(kPort);
    // First words, big-endian here: 01 00 00 00 is the little-endian key 1,
    // ff ff ff ff the largest, 00 00 00 00 a HIP packet.
    for (uint32_t word : {0x01000000u, 0xffffffffu, 0x00000000u, 0x01000000u}) {
        // Each datagram is 8 bytes; only the first word chooses the queue, and the second is
        // filler.
        uint32_t wire[2] = {htonl(word), 0x12345678};
        ASSERT_EQ(8, sendto(peer, wire, sizeof wire, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    }
    // Keys 1 and 0 both fall to worker 0 of 4 and keep their sending order there; 0xffffffff falls
    // to worker 3.
    EXPECT_EQ((std::vector<uint32_t> {0x01000000u, 0x00000000u, 0x01000000u}), firstWords(0, 3));
    EXPECT_EQ((std::vector<uint32_t> {0xffffffffu}), firstWords(3, 1));
    // No key sent falls to workers 1 or 2.
    for (int q : {1, 2})
        EXPECT_EQ(nullptr, bulk_queue_read(queues[q]));
}

TEST_F(Pipeline, WriterSendsDatagramsOnTheirSocketAndFramesOnTheTapQueue)
{
    // The writer reads its packets from queues[0] and sends on the three channels.
    writer* w = writer_create(0, lp, threadmon_addthread(monitor, "writer"), queues[0], channels.channels, 3);
    ASSERT_NE(nullptr, w);
    thread = std::thread(writer_thread, w);

    pkt_buf* datagram = packet("to the peer", 11);
    datagram->type = PKT_TYPE_UDP;
    sockaddr_in to = loopback(kPeerPort);
    memcpy(&datagram->dst_addr, &to, sizeof to);
    // An ARP request from the overlay for the TAP device's address, flooded
    // (port group 0 or less) from the underlay (in_port_group_id -1).
    const uint8_t arp[42] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0,  2,   0x08, 0x06,
                             0,    1,    8,    0,    6,    4,    0,    1, 2, 0, 0,  0,   0,    2,
                             10,   233,  0,    2,    0,    0,    0,    0, 0, 0, 10, 233, 0,    1};
    pkt_buf* frame = packet(arp, sizeof arp);
    frame->in_port_group_id = -1;
    frame->out_port_group_id = 0;
    ASSERT_TRUE(bulk_queue_write(queues[0], datagram));
    ASSERT_TRUE(bulk_queue_write(queues[0], frame));

    char got[32];
    // The datagram leaves by the IPv4 socket because its destination family is AF_INET.
    ASSERT_EQ(11, recv(peer, got, sizeof got, 0));
    EXPECT_EQ("to the peer", std::string(got, 11));
    // The kernel took the frame: its ARP reply comes out of the TAP queue.
    bool replied = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!replied && std::chrono::steady_clock::now() < deadline) {
        pollfd p {channels.channels[2].fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        uint8_t reply[1600];
        ssize_t n = read(channels.channels[2].fd, reply, sizeof reply);
        // Bytes 12 and 13 are the ARP EtherType and byte 21 the low byte of the opcode, 2 for a
        // reply.
        replied = n >= 42 && reply[12] == 0x08 && reply[13] == 0x06 && reply[21] == 2;
    }
    EXPECT_TRUE(replied);
}

TEST_F(Pipeline, WorkerHandsItsOutputToTheWritersBySpi)
{
    hip_sadb_init();
    bulk_queue* input = bulk_queue_create(64);
    // Worker 1 has no monitor entry and hands its output to the four writer queues.
    worker* w = worker_create(1, lp, nullptr, input, queues, 4);
    ASSERT_NE(nullptr, w);
    testsupport::NkLogRecorder log;
    pktbuf_ring output {};
    for (uint32_t word : {0x01000000u, 0xffffffffu, 0xdeadbeefu}) {
        uint32_t wire = htonl(word);
        pkt_buf* pkt = packet(&wire, sizeof wire);
        pkt->type = PKT_TYPE_UDP;
        // AF_UNSPEC leaves the last packet without a usable destination, so it is rejected.
        pkt->dst_addr.ss_family = word == 0xdeadbeefu ? AF_UNSPEC : AF_INET6;
        pktbuf_ring_push(&output, pkt);
    }
    // Two of the three are handed on; the rejected one still leaves output and is logged, its SPI
    // printed from de ad be ef read little-endian as 0xefbeadde.
    EXPECT_EQ(2, worker_tx_underlay_pkts(w, &output));
    EXPECT_EQ(0u, PKTBUF_RING_LEN(&output));
    // Called before the queues are read, so any output the spread still holds reaches them.
    io_spread_out_flush(&w->writers);
    EXPECT_EQ((std::vector<uint32_t> {0x01000000u}), firstWords(0, 1));
    EXPECT_EQ((std::vector<uint32_t> {0xffffffffu}), firstWords(3, 1));
    EXPECT_EQ(std::vector<std::string> {"WARNING worker_tx_underlay_pkts: received packet without valid destination "
                                        "address: type=4, len=4, dst.af=0, spi=0xefbeadde,"},
              log.lines());
    // Stopped before it starts, the thread only drains and frees its record.
    set_g_state(1);
    // Run on the test's own thread; with the state already 1, it returns after draining.
    worker_thread(w);
    bulk_queue_destroy(input);
    pkt_path owner {};
    owner.tset = pkt_path_timerset();
    pkt_path_release_timerset(&owner);
    hip_sadb_deinit();
}

TEST_F(Pipeline, WriterNeedsBothSocketsAndReaderAtMost64Workers)
{
    // Without the IPv6 socket, channel 1, the writer is refused.
    io_channel withoutV6[2] = {channels.channels[0], channels.channels[2]};
    EXPECT_EQ(nullptr, writer_create(0, lp, nullptr, queues[0], withoutV6, 2));
    std::vector<bulk_queue*> many(65, queues[0]);
    // Sixty-five queues exceed the limit of 64 workers.
    EXPECT_EQ(nullptr, reader_create(0, lp, nullptr, many.data(), 65, channels.channels, 3));
    // The same arguments as the working reader are refused when the reader's number is 1.
    EXPECT_EQ(nullptr, reader_create(1, lp, nullptr, queues, 4, channels.channels, 3));
}

} // namespace
