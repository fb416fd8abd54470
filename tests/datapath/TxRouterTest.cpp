// The transmit routers: datagrams by address family onto the sockets' rings,
// frames by port group onto the TAP queues' rings, floods whole or not at all.
// The routers only move buffers between rings, so the channels need no
// descriptors here.

#include "datapath/tx_router.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "datapath/bufpool.h"
#include "datapath/io_channel_set.h"
#include "support/NkLogRecorder.h"

namespace {

// Given to io_channel_set_init as the router's overlay MAC; a frame sent to it gets its
// destination rewritten to the queue's MAC where one is set.
const uint8_t kRouterOverlayMac[6] = {0x4a, 0x06, 0x6a, 0x01, 0x02, 0x03};
const uint8_t kOtherMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
const uint8_t kQueueMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

class TxRouter : public ::testing::Test {
protected:
    // Channel set 0: IPv4 and IPv6 sockets, then TAP queues in port groups
    // 0, 1 and 2 (channels 2, 3, 4); set 1 has a socket that must not be taken.
    void SetUp() override
    {
        // A pool of 512 slots, with a local cache and a packet source of 128 buffers each; allocs
        // and frees go through these.
        pool = bufpool_create(PKTBUF_SLOT_SIZE, 512);
        lp = local_pool_create(pool, 128);
        bufs.src = pktsrc_create(lp, 128);
        ASSERT_TRUE(pool && lp && bufs.src);
        // Only channels of index 0 join set 0, so set.tx holds the IPv4 socket, the IPv6 socket,
        // then the TAP queues of groups 0 to 2 (tx[0] to tx[4]).
        channels[0] = channel(IO_CHANNEL_UDP4, 0);
        channels[1] = channel(IO_CHANNEL_UDP6, 0);
        channels[2] = channel(IO_CHANNEL_UDP4, 1);
        for (int group = 0; group < 3; ++group) {
            channels[3 + group] = channel(IO_CHANNEL_TAP, 0);
            channels[3 + group].tap.port_group = group;
        }
        ASSERT_EQ(0, io_channel_set_init(&set, channels.data(), static_cast<int>(channels.size()), 0, &bufs,
                                         kRouterOverlayMac));
        ASSERT_EQ(5, set.count);
    }
    void TearDown() override
    {
        // Buffers left on any ring are returned before the set and the pools they came from are
        // released.
        io_buffers_free(&bufs, &input);
        for (int i = 0; i < set.count; ++i)
            io_buffers_free(&bufs, &set.tx[i]);
        io_buffers_free(&bufs, &bufs.free_pkts);
        io_channel_set_release(&set);
        pktsrc_destroy(bufs.src);
        local_pool_destroy(lp);
        bufpool_destroy(pool);
    }

    static io_channel channel(int type, int index)
    {
        io_channel c;
        memset(&c, 0, sizeof c);
        c.type = type;
        c.index = index;
        // No descriptor: the routers never read or write one.
        c.fd = -1;
        return c;
    }

    pkt_buf* frame(const uint8_t dst[6], int in_group, int out_group, uint8_t marker)
    {
        // A 60-byte frame filled with the marker, its destination MAC first, tagged with the group
        // it came in on and the group it is for.
        pkt_buf* pkt = pktbuf_alloc(bufs.src);
        pkt->len = 60;
        memset(pkt->data + pkt->offset, marker, 60);
        memcpy(pkt->data + pkt->offset, dst, 6);
        pkt->in_port_group_id = in_group;
        pkt->out_port_group_id = out_group;
        return pkt;
    }

    pkt_buf* datagram(int family, uint32_t firstWord)
    {
        pkt_buf* pkt = pktbuf_alloc(bufs.src);
        pkt->type = PKT_TYPE_UDP;
        pkt->len = 8;
        // The first four bytes are copied in host order, and the warning log prints them back as
        // the spi, so 0x11223344 reads as written.
        memcpy(pkt->data + pkt->offset, &firstWord, 4);
        pkt->dst_addr.ss_family = static_cast<sa_family_t>(family);
        return pkt;
    }

    // The ring of the TAP queue in port group g.
    pktbuf_ring* tap(int group) { return &set.tx[2 + group]; }

    // Scans the free ring from head for LEN entries, wrapping at PKTBUF_RING_SIZE, to tell whether
    // a buffer was recycled rather than placed on a ring.
    bool holdsFreeBuffer(pkt_buf* pkt) const
    {
        for (uint32_t i = 0; i < PKTBUF_RING_LEN(&bufs.free_pkts); ++i)
            if (bufs.free_pkts.pkts[(bufs.free_pkts.head + i) % PKTBUF_RING_SIZE] == pkt)
                return true;
        return false;
    }

    bufpool* pool = nullptr;
    local_pool* lp = nullptr;
    io_buffers bufs {};
    std::array<io_channel, 6> channels {};
    io_channel_set set {};
    pktbuf_ring input {};
};

TEST_F(TxRouter, FloodCopiesToEveryOtherGroupAndGivesTheLastTheFrame)
{
    // What each queue (groups 0, 1, 2) gets: 'c' a copy, 'f' the frame itself.
    struct Case {
        int in_group;
        const char* expected;
    };
    // The queue of the frame's own group gets nothing, the last other queue gets the original, and
    // the rest get copies. From group 0, '-cf' means group 1 gets a copy and group 2 the frame; -1
    // is no group, so all three queues get one.
    for (const Case& c : {Case {1, "c-f"}, Case {-1, "ccf"}, Case {0, "-cf"}, Case {2, "cf-"}}) {
        SCOPED_TRACE(c.in_group);
        pkt_buf* pkt = frame(kOtherMac, c.in_group, 0, 0x5a);
        pktbuf_ring_push(&input, pkt);
        // Returns the number of frames taken off the input, one here.
        EXPECT_EQ(1, tx_overlay_pkt(&set, &input));
        EXPECT_EQ(0u, PKTBUF_RING_LEN(&input));
        for (int group = 0; group < 3; ++group) {
            SCOPED_TRACE(group);
            char want = c.expected[group];
            ASSERT_EQ(want == '-' ? 0u : 1u, PKTBUF_RING_LEN(tap(group)));
            if (want == '-')
                continue;
            pkt_buf* got = pktbuf_ring_pop(tap(group));
            EXPECT_EQ(want == 'f', got == pkt);
            EXPECT_EQ(60, got->len);
            EXPECT_EQ(0, memcmp(got->data + got->offset, pkt->data + pkt->offset, 60));
            // Copies and the original alike go back to the source, so the next case starts with
            // empty queues.
            pktbuf_free(bufs.src, got);
        }
    }
}

TEST_F(TxRouter, FloodWithNoOtherQueueRecyclesTheFrame)
{
    // Without the queues of groups 1 and 2, only group 0's queue is left.
    channels[4].type = channels[5].type = IO_CHANNEL_NONE;
    io_channel_set_release(&set);
    ASSERT_EQ(0, io_channel_set_init(&set, channels.data(), 6, 0, &bufs, kRouterOverlayMac));
    pkt_buf* pkt = frame(kOtherMac, 0, -1, 1);
    pktbuf_ring_push(&input, pkt);
    // The frame came in on group 0, so there is no queue to flood to; it is counted as handled and
    // recycled.
    EXPECT_EQ(1, tx_overlay_pkt(&set, &input));
    EXPECT_EQ(0u, PKTBUF_RING_LEN(tap(0)));
    EXPECT_TRUE(holdsFreeBuffer(pkt));
}

TEST_F(TxRouter, FloodWaitsWholeWhileAQueueIsFullOrCopiesCannotBeHad)
{
    pkt_buf* first = frame(kOtherMac, -1, 0, 1);
    pkt_buf* second = frame(kOtherMac, -1, 0, 2);
    pktbuf_ring_push(&input, first);
    pktbuf_ring_push(&input, second);

    // Group 2's ring is full: nothing is placed anywhere, and the order holds.
    io_buffers_fill(&bufs, tap(2), 64);
    // A flood that cannot reach every queue places nothing, and the frame stays at the head of the
    // input.
    EXPECT_EQ(0, tx_overlay_pkt(&set, &input));
    EXPECT_EQ(0u, PKTBUF_RING_LEN(tap(0)));
    EXPECT_EQ(0u, PKTBUF_RING_LEN(tap(1)));
    EXPECT_EQ(first, input.pkts[input.head]);
    io_buffers_free(&bufs, tap(2));
    // The filler buffers went to free_pkts, so they are released as well before the source is
    // drained.
    io_buffers_free(&bufs, &bufs.free_pkts);

    // The pool is dry: not one copy is made until both can be.
    std::vector<pkt_buf*> taken;
    while (pkt_buf* pkt = pktbuf_alloc(bufs.src))
        taken.push_back(pkt);
    EXPECT_EQ(0, tx_overlay_pkt(&set, &input));
    EXPECT_EQ(0u, PKTBUF_RING_LEN(tap(0)) + PKTBUF_RING_LEN(tap(1)) + PKTBUF_RING_LEN(tap(2)));
    // One buffer is still one short of the two copies a three-queue flood needs, so the flood
    // keeps waiting.
    pktbuf_free(bufs.src, taken.back());
    taken.pop_back();
    EXPECT_EQ(0, tx_overlay_pkt(&set, &input));
    EXPECT_EQ(0u, PKTBUF_RING_LEN(tap(0)) + PKTBUF_RING_LEN(tap(1)) + PKTBUF_RING_LEN(tap(2)));
    for (pkt_buf* pkt : taken)
        pktbuf_free(bufs.src, pkt);

    // With buffers back, both frames are flooded in one call.
    EXPECT_EQ(2, tx_overlay_pkt(&set, &input));
    for (int group = 0; group < 3; ++group)
        EXPECT_EQ(2u, PKTBUF_RING_LEN(tap(group)));
    // The last queue holds the originals in the input's order, so second sits one place behind the
    // head.
    EXPECT_EQ(second, tap(2)->pkts[(tap(2)->head + 1) % PKTBUF_RING_SIZE]);
}

TEST_F(TxRouter, FrameForOneGroupGoesToItsQueueWithTheQueuesMac)
{
    // channels[4] is the queue of group 1.
    memcpy(channels[4].tap.mac, kQueueMac, 6); // group 1
    io_channel_set_release(&set);
    ASSERT_EQ(0, io_channel_set_init(&set, channels.data(), 6, 0, &bufs, kRouterOverlayMac));
    testsupport::NkLogRecorder log;

    struct Case {
        const char* name;
        const uint8_t* dst;
        int in_group;
        int out_group;
        int queue; // -1: recycled
        const uint8_t* dst_after;
    };
    // A frame for the group it came in on, or for a group with no queue, is recycled; only the
    // unknown group is logged.
    const Case cases[] = {
        {"to the overlay MAC", kRouterOverlayMac, -1, 1, 1, kQueueMac},
        {"to another MAC", kOtherMac, -1, 1, 1, kOtherMac},
        {"queue without a MAC", kRouterOverlayMac, -1, 2, 2, kRouterOverlayMac},
        {"back where it came from", kOtherMac, 1, 1, -1, kOtherMac},
        {"unknown group", kOtherMac, -1, 7, -1, kOtherMac},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pkt_buf* pkt = frame(c.dst, c.in_group, c.out_group, 3);
        pktbuf_ring_push(&input, pkt);
        EXPECT_EQ(1, tx_overlay_pkt(&set, &input));
        if (c.queue < 0) {
            EXPECT_TRUE(holdsFreeBuffer(pkt));
        } else {
            ASSERT_EQ(1u, PKTBUF_RING_LEN(tap(c.queue)));
            EXPECT_EQ(pkt, pktbuf_ring_pop(tap(c.queue)));
            pktbuf_free(bufs.src, pkt);
        }
        EXPECT_EQ(0, memcmp(pkt->data + pkt->offset, c.dst_after, 6));
    }
    EXPECT_EQ(std::vector<std::string> {"INFO tx_overlay_pkt: TX to unknown port group 7"}, log.lines());
}

TEST_F(TxRouter, DatagramsGoToTheSocketOfTheirFamily)
{
    testsupport::NkLogRecorder log;
    pkt_buf* v4 = datagram(AF_INET, 1);
    pkt_buf* bad = datagram(AF_UNIX, 0x11223344);
    pkt_buf* v6 = datagram(AF_INET6, 2);
    for (pkt_buf* pkt : {v4, bad, v6})
        pktbuf_ring_push(&input, pkt);

    // Only routed datagrams count; the AF_UNIX one is recycled and logged under the label passed
    // as the last argument.
    EXPECT_EQ(2, tx_underlay_by_family(&set, &input, "io_worker_tx_underlay_pkts"));
    EXPECT_EQ(0u, PKTBUF_RING_LEN(&input));
    ASSERT_EQ(1u, PKTBUF_RING_LEN(&set.tx[0]));
    ASSERT_EQ(1u, PKTBUF_RING_LEN(&set.tx[1]));
    // IPv4 goes to tx[0] and IPv6 to tx[1]; the socket in set 1 is never used.
    EXPECT_EQ(v4, set.tx[0].pkts[set.tx[0].head]);
    EXPECT_EQ(v6, set.tx[1].pkts[set.tx[1].head]);
    EXPECT_TRUE(holdsFreeBuffer(bad));
    char expected[160];
    snprintf(expected, sizeof expected,
             "WARNING io_worker_tx_underlay_pkts: received packet without valid destination address: type=4, len=8, "
             "dst.af=%d, spi=0x11223344,",
             AF_UNIX);
    EXPECT_EQ(std::vector<std::string> {expected}, log.lines());
}

TEST_F(TxRouter, DatagramWaitsWhileItsSocketRingIsFull)
{
    // tx[0] is filled and its buffers marked IPv4, so the ring is full.
    io_buffers_fill(&bufs, &set.tx[0], 64);
    for (pkt_buf* ringPkt : set.tx[0].pkts)
        ringPkt->dst_addr.ss_family = AF_INET;
    pkt_buf* v4 = datagram(AF_INET, 1);
    pkt_buf* v6 = datagram(AF_INET6, 2);
    pktbuf_ring_push(&input, v4);
    pktbuf_ring_push(&input, v6);
    // v4 at the head cannot go, and v6 behind it is held too, so nothing leaves the input out of
    // order.
    EXPECT_EQ(0, tx_underlay_by_family(&set, &input, "io_worker_tx_underlay_pkts"));
    EXPECT_EQ(2u, PKTBUF_RING_LEN(&input));
    EXPECT_EQ(0u, PKTBUF_RING_LEN(&set.tx[1]));
}

TEST(FilterChannels, CopiesTheRecordsOfOneSetInOrder)
{
    io_channel all[5] {};
    // Records 0, 1 and 4 belong to set 0, with fds 10, 11 and 14.
    const int index[5] = {0, 0, 1, 1, 0};
    for (int i = 0; i < 5; ++i) {
        all[i].index = index[i];
        all[i].fd = 10 + i;
    }
    int count = -1;
    // The result is an allocated array released with free; count gets the number of records
    // copied.
    io_channel* mine = filter_channels_by_id(all, 5, 0, &count);
    ASSERT_EQ(3, count);
    EXPECT_EQ(10, mine[0].fd);
    EXPECT_EQ(11, mine[1].fd);
    EXPECT_EQ(14, mine[2].fd);
    free(mine);
    // No record belongs to set 2, so the result is null and count is set to 0.
    EXPECT_EQ(nullptr, filter_channels_by_id(all, 5, 2, &count));
    EXPECT_EQ(0, count);
}

} // namespace
