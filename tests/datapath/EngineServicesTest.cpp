// The service table the datapath installs for the engine: hipd's output
// through the first writer queue, and the table's own wiring checks.

#include "datapath/engine_services.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "datapath/bufpool.h"
#include "datapath/bulk_queue.h"
#include "datapath/dataplane_conf.h"
#include "datapath/pktbuf.h"
#include "support/SocketAddresses.h"

namespace {

using testsupport::v4;
using testsupport::v6;

// hipd's start record over a small pool and the smallest queue.
class HipdOutput : public ::testing::Test {
protected:
    // Builds the chain hipd writes through: a 256-slot buffer pool, a 64-buffer local pool, a
    // 32-buffer packet source and the smallest bulk queue, with a reader standing in for the
    // writer thread. The source and the queue must be set in start before output_open is called.
    void SetUp() override
    {
        pool = bufpool_create(PKTBUF_SLOT_SIZE, 256);
        ASSERT_NE(pool, nullptr);
        local = local_pool_create(pool, 64);
        start._pktsrc = pktsrc_create(local, 32);
        start.output = bulk_queue_create(BULK_QUEUE_MIN);
        reader = qreader_create(start.output);
        ops = datapath_engine_services();
        output = ops.output_open(&start);
        ASSERT_NE(output, nullptr);
    }
    void TearDown() override
    {
        // The output is closed first. Queued buffers then go back to hipd's source before the
        // source, pools and queue are destroyed in reverse order of creation, so no buffer
        // outlives its pool.
        ops.output_close(output);
        while (pkt_buf* pkt = qreader_read(reader))
            pktbuf_free(start._pktsrc, pkt);
        qreader_destroy(reader);
        bulk_queue_destroy(start.output);
        pktsrc_destroy(start._pktsrc);
        local_pool_destroy(local);
        bufpool_destroy(pool);
    }

    bufpool* pool = nullptr;
    local_pool* local = nullptr;
    hpconf start {};
    qreader* reader = nullptr;
    hip_datapath_ops ops {};
    void* output = nullptr;
};

TEST_F(HipdOutput, SendQueuesOneBufferWithTheBytesAndBothAddresses)
{
    const std::vector<uint8_t> packet = {0x3b, 0x04, 0x01, 0x11, 0, 0, 0, 0, 0xde, 0xad};
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        sockaddr_storage src {};
        sockaddr_storage dst {};
        if (ipv6) {
            auto a = v6("2001:db8::1", 10500);
            auto b = v6("2001:db8::2", 10501);
            std::memcpy(&src, &a, sizeof a);
            std::memcpy(&dst, &b, sizeof b);
        } else {
            auto a = v4("192.0.2.1", 10500);
            auto b = v4("198.51.100.7", 10501);
            std::memcpy(&src, &a, sizeof a);
            std::memcpy(&dst, &b, sizeof b);
        }
        // The last argument, 7, is the outgoing interface index, which is checked on the queued
        // buffer below.
        ASSERT_EQ(0, ops.output_send(output, packet.data(), packet.size(), reinterpret_cast<sockaddr*>(&src),
                                     reinterpret_cast<sockaddr*>(&dst), 7));
        pkt_buf* pkt = qreader_read(reader);
        ASSERT_NE(pkt, nullptr);
        EXPECT_EQ(qreader_read(reader), nullptr) << "exactly one buffer per packet";
        EXPECT_EQ(std::vector<uint8_t>(pkt->data + pkt->offset, pkt->data + pkt->offset + pkt->len), packet);
        EXPECT_EQ(std::memcmp(&pkt->src_addr, &src, sizeof src), 0);
        EXPECT_EQ(std::memcmp(&pkt->dst_addr, &dst, sizeof dst), 0);
        EXPECT_EQ(pkt->out_ifindex, 7);
        pktbuf_free(start._pktsrc, pkt);
    }
}

TEST_F(HipdOutput, FullQueueRefusesWithMinus2AndKeepsTheBuffer)
{
    const uint8_t packet[48] = {};
    auto a = v4("192.0.2.1", 10500);
    auto b = v4("192.0.2.2", 10500);
    const auto* src = reinterpret_cast<const sockaddr*>(&a);
    const auto* dst = reinterpret_cast<const sockaddr*>(&b);
    // The queue and the writer's cache take what they have room for.
    int taken = 0;
    // Sends until the first refusal. The bound of 1000 stops the loop if the queue never reports
    // full.
    while (ops.output_send(output, packet, sizeof packet, src, dst, 0) == 0)
        ASSERT_LT(++taken, 1000);
    // Exactly the queue's capacity plus the cache were taken, so no packet was lost before the
    // first refusal.
    EXPECT_EQ(taken, BULK_QUEUE_MIN + QUEUE_CACHE_SIZE);
    int held = start._pktsrc->count;
    // -2 signals a full queue, which differs from the -1 given to a packet that can never fit, as
    // tested further down.
    EXPECT_EQ(-2, ops.output_send(output, packet, sizeof packet, src, dst, 0));
    EXPECT_EQ(start._pktsrc->count, held) << "the refused buffer went back to hipd's source";
    // As the writer drains the queue, the cached packets follow and sending
    // works again.
    int result = -2;
    // Up to 8 drain-and-retry rounds are allowed, since one drain may only make room for the
    // cached packets and not yet for a new one.
    for (int round = 0; round < 8 && result == -2; ++round) {
        while (pkt_buf* pkt = qreader_read(reader))
            pktbuf_free(start._pktsrc, pkt);
        result = ops.output_send(output, packet, sizeof packet, src, dst, 0);
    }
    EXPECT_EQ(result, 0);
}

TEST_F(HipdOutput, PacketLargerThanABufferIsRefused)
{
    // A packet as long as a whole buffer is refused with -1, and nothing reaches the queue.
    std::vector<uint8_t> packet(BUFF_LEN, 0);
    auto a = v4("192.0.2.1", 10500);
    EXPECT_EQ(-1, ops.output_send(output, packet.data(), packet.size(), reinterpret_cast<sockaddr*>(&a),
                                  reinterpret_cast<sockaddr*>(&a), 0));
    EXPECT_EQ(qreader_read(reader), nullptr);
}

TEST(EngineServicesDeathTest, IncompleteTableStopsTheProcessNamingTheEntry)
{
    // The table from datapath_engine_services is complete, so clearing one entry at a time shows
    // that the install checks each entry and names the one that is missing.
    hip_datapath_ops ops = datapath_engine_services();
    ops.sadb_add = nullptr;
    EXPECT_DEATH(hip_datapath_install(ops), "datapath services incomplete: sadb_add");
    ops = datapath_engine_services();
    ops.output_send = nullptr;
    EXPECT_DEATH(hip_datapath_install(ops), "datapath services incomplete: output_send");
}

} // namespace
