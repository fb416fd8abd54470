// A thread's buffers as its packet path borrows them: fill takes from
// free_pkts before the pool, free keeps what free_pkts has room for, clone
// copies into the oldest empty buffer.

#include "datapath/io_channel_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "datapath/bufpool.h"

namespace {

class IoBuffers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The shared pool, the thread's local pool and the packet source are created in that
        // order, each over the one before, and TearDown destroys them in reverse.
        pool = bufpool_create(PKTBUF_SLOT_SIZE, 256);
        lp = local_pool_create(pool, 128);
        bufs.src = pktsrc_create(lp, 128);
        ASSERT_TRUE(pool && lp && bufs.src);
    }
    void TearDown() override
    {
        // Whatever a test left in other goes back through io_buffers_free first, then
        // io_buffers_release gives up the thread's buffers, and only then are the pools they came
        // from destroyed.
        io_buffers_free(&bufs, &other);
        io_buffers_release(&bufs);
        local_pool_destroy(lp);
        bufpool_destroy(pool);
    }

    bufpool* pool = nullptr;
    local_pool* lp = nullptr;
    io_buffers bufs {};
    pktbuf_ring other {};
};

TEST_F(IoBuffers, FillTakesFreeBuffersFirstThenThePool)
{
    // A count of 0 stands for the default batch, which the result shows is 64.
    EXPECT_EQ(64, io_buffers_fill(&bufs, &bufs.free_pkts, 0));
    EXPECT_EQ(64u, PKTBUF_RING_LEN(&bufs.free_pkts));
    // Freeing free_pkts into itself leaves it empty, so all 64 return towards the pool.
    io_buffers_free(&bufs, &bufs.free_pkts);
    EXPECT_EQ(0u, PKTBUF_RING_LEN(&bufs.free_pkts));

    io_buffers_fill(&bufs, &bufs.free_pkts, 5);
    pkt_buf* oldestFree = bufs.free_pkts.pkts[bufs.free_pkts.head];
    // Five buffers already wait in free_pkts, so the ten are those five, oldest first, then five
    // more from the pool.
    EXPECT_EQ(10, io_buffers_fill(&bufs, &other, 10));
    EXPECT_EQ(10u, PKTBUF_RING_LEN(&other));
    EXPECT_EQ(0u, PKTBUF_RING_LEN(&bufs.free_pkts));
    EXPECT_EQ(oldestFree, other.pkts[other.head]);
    EXPECT_EQ(0, io_buffers_fill(&bufs, &other, 4)); // holds more than asked
}

TEST_F(IoBuffers, FreeKeepsWhatFreePktsHasRoomForAndReturnsTheRest)
{
    io_buffers_fill(&bufs, &bufs.free_pkts, 60);
    io_buffers_fill(&bufs, &other, 64);
    ASSERT_EQ(64u, PKTBUF_RING_LEN(&other));
    // free_pkts starts at 60 and ends at 64, so it kept 4 of the 64 and the other 60 went back to
    // the pool; the return still counts all 64.
    EXPECT_EQ(64, io_buffers_free(&bufs, &other));
    EXPECT_EQ(0u, PKTBUF_RING_LEN(&other));
    EXPECT_EQ(64u, PKTBUF_RING_LEN(&bufs.free_pkts));
}

TEST_F(IoBuffers, CloneCopiesIntoTheOldestEmptyBufferOrGivesNone)
{
    pkt_buf* original = pktbuf_alloc(bufs.src);
    original->len = 5;
    memcpy(original->data + original->offset, "frame", 5);
    // With 3, free_pkts is first filled to three buffers, and the copy takes one of them.
    pkt_buf* copy = io_buffers_clone(&bufs, original, 3);
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(original, copy);
    EXPECT_EQ(0, memcmp(copy->data + copy->offset, "frame", 5));
    EXPECT_EQ(2u, PKTBUF_RING_LEN(&bufs.free_pkts)); // filled to 3, one taken
    pktbuf_free(bufs.src, copy);

    std::vector<pkt_buf*> all;
    io_buffers_free(&bufs, &bufs.free_pkts);
    // free_pkts was just emptied and the source is now drained, so clone has nowhere to take a
    // buffer from.
    while (pkt_buf* pkt = pktbuf_alloc(bufs.src))
        all.push_back(pkt);
    EXPECT_EQ(nullptr, io_buffers_clone(&bufs, original, 1));
    for (pkt_buf* pkt : all)
        pktbuf_free(bufs.src, pkt);
    pktbuf_free(bufs.src, original);
}

} // namespace
