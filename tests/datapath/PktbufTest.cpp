// Packet buffers: the state of a taken and a returned buffer, copies, rings,
// and the programming errors that end the process.

#include "datapath/bufpool.h"
#include "datapath/pktbuf.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <vector>

#include <netinet/in.h>

namespace {

// Each test gets a 256-slot pool of PKTBUF_SLOT_SIZE buffers, a local pool of 64 built over it and
// a packet source of 32 built over that. TearDown destroys them in the reverse order, each layer
// before the one it was created from.
class Pktbuf : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool = bufpool_create(PKTBUF_SLOT_SIZE, 256);
        lp = local_pool_create(pool, 64);
        src = pktsrc_create(lp, 32);
        ASSERT_TRUE(pool && lp && src);
    }
    void TearDown() override
    {
        pktsrc_destroy(src);
        local_pool_destroy(lp);
        bufpool_destroy(pool);
    }

    bufpool* pool = nullptr;
    local_pool* lp = nullptr;
    pktsrc* src = nullptr;
};

// Sets every field that expectFresh checks to a value a fresh buffer never has, so a reset that
// skips any one field fails the next expectFresh. entry points at the buffer itself only so that
// it is non-null.
void dirty(pkt_buf* pkt)
{
    pkt->len = 100;
    pkt->offset = 7;
    pkt->lsi32 = 0x01000001;
    pkt->type = PKT_TYPE_UDP;
    pkt->entry = reinterpret_cast<hip_sadb_entry*>(pkt);
    pkt->src_addr.ss_family = AF_INET6;
    pkt->dst_addr.ss_family = AF_INET;
    pkt->in_ifindex = pkt->in_port_group_id = pkt->out_ifindex = pkt->out_port_group_id = -1;
}

// A buffer just taken has these values: pkt_id is the low 32 bits of its own address, len is -1
// because it holds no packet yet, data starts at offset 64, and every other field checked here is
// zero.
void expectFresh(const pkt_buf* pkt)
{
    EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pkt)), pkt->pkt_id);
    EXPECT_EQ(-1, pkt->len);
    EXPECT_EQ(64, pkt->offset);
    EXPECT_EQ(0u, pkt->lsi32);
    EXPECT_EQ(0u, pkt->type);
    EXPECT_EQ(nullptr, pkt->entry);
    EXPECT_EQ(AF_UNSPEC, pkt->src_addr.ss_family);
    EXPECT_EQ(AF_UNSPEC, pkt->dst_addr.ss_family);
    EXPECT_EQ(0, pkt->in_ifindex);
    EXPECT_EQ(0, pkt->in_port_group_id);
    EXPECT_EQ(0, pkt->out_ifindex);
    EXPECT_EQ(0, pkt->out_port_group_id);
}

TEST_F(Pktbuf, ATakenBufferStartsFreshAndAReturnedOneIsMarkedFree)
{
    pkt_buf* pkt = pktbuf_alloc(src);
    ASSERT_TRUE(pkt);
    expectFresh(pkt);
    dirty(pkt);
    // After a free only pkt_id and len are checked. The full reset is checked when the buffer is
    // taken again.
    pktbuf_free(src, pkt);
    EXPECT_EQ(PKTBUF_FREE_ID, pkt->pkt_id);
    EXPECT_EQ(-1, pkt->len);
    // A null buffer is accepted, and the process does not end.
    pktbuf_free(src, nullptr);

    pkt_buf* again = pktbuf_alloc(src);
    // So the buffer that was just returned, still dirtied, comes back, and its reset can be
    // checked.
    ASSERT_EQ(pkt, again); // the source is a stack
    expectFresh(again);
    pktbuf_free(src, again);
}

TEST_F(Pktbuf, LocalAndBulkVariantsResetAndMarkLikeTheSourceOnes)
{
    pkt_buf* pkts[5];
    ASSERT_EQ(5, pktbuf_alloc_bulk_local(lp, pkts, 5));
    for (pkt_buf* pkt : pkts) {
        expectFresh(pkt);
        dirty(pkt);
    }
    pkt_buf* one = pktbuf_alloc_local(lp);
    expectFresh(one);
    pktbuf_free_local(lp, one);
    EXPECT_EQ(PKTBUF_FREE_ID, one->pkt_id);

    pkt_buf* kept[5];
    memcpy(kept, pkts, sizeof pkts);
    // The bulk free skips a null slot and clears every slot it frees. kept holds the pointers that
    // are checked afterwards, and kept[2], which was skipped, is freed on its own.
    pkts[2] = nullptr;
    pktbuf_free_bulk_local(lp, pkts, 5);
    for (int i : {0, 1, 3, 4})
        EXPECT_EQ(PKTBUF_FREE_ID, kept[i]->pkt_id);
    EXPECT_EQ(nullptr, pkts[0]);
    pktbuf_free_local(lp, kept[2]);

    // A buffer freed through a cache over the local pool is marked free like the others.
    free_cache* cache = free_cache_create(lp);
    pkt_buf* cached = pktbuf_alloc(src);
    pktbuf_free_cached(cache, cached);
    EXPECT_EQ(PKTBUF_FREE_ID, cached->pkt_id);
    free_cache_destroy(cache);
}

TEST_F(Pktbuf, CopyTakesThePacketAndLeavesTheTargetsIdentity)
{
    // The last length ends the packet at index BUFF_LEN - 2, so the byte after it, BUFF_LEN - 1,
    // is still inside the area and is checked.
    for (int len : {0, 1, 500, BUFF_LEN - 65}) {
        SCOPED_TRACE(len);
        pkt_buf* a = pktbuf_alloc(src);
        pkt_buf* b = pktbuf_alloc(src);
        dirty(a);
        // Offset and length are set back after dirty, so the packet lies where b's fresh data
        // starts.
        a->offset = 64;
        a->len = len;
        for (int i = 0; i < len; ++i)
            a->data[64 + i] = static_cast<unsigned char>(i * 7);
        // b's whole area starts as 0xee. Any byte outside [64, 64 + len) that is still 0xee after
        // the copy shows that only the packet was written.
        memset(b->data, 0xee, BUFF_LEN);
        b->src_addr.ss_family = AF_INET;
        // The copy must keep the target's own id, source address and interface numbers. a's
        // dirtied -1s and AF_INET6 must not reach b.
        uint32_t bId = b->pkt_id;

        pktbuf_copy(a, b);
        EXPECT_EQ(len, b->len);
        EXPECT_EQ(64, b->offset);
        EXPECT_EQ(a->lsi32, b->lsi32);
        EXPECT_EQ(a->type, b->type);
        EXPECT_EQ(a->entry, b->entry);
        EXPECT_EQ(bId, b->pkt_id);
        EXPECT_EQ(AF_INET, b->src_addr.ss_family);
        EXPECT_EQ(0, b->in_ifindex);
        EXPECT_EQ(0, memcmp(a->data + 64, b->data + 64, len));
        // Not a byte around the packet is touched.
        EXPECT_EQ(0xee, b->data[63]);
        // With the lengths above, the byte after the packet always lies inside the area. The
        // condition keeps the index in range for any length that reaches the end.
        if (64 + len < BUFF_LEN) {
            EXPECT_EQ(0xee, b->data[64 + len]);
        }
        pktbuf_free(src, a);
        pktbuf_free(src, b);
    }
}

// Worked example: 30000 * 1024 = 30,720,000 bytes hold 3254 slots of 9440 bytes (30,717,760),
// which leaves 2240 as the rest. 9439 bytes hold no slot, so the whole budget is the rest.
TEST(PktbufCount, BudgetsAreCountedInSlotsOf9440Bytes)
{
    struct Case {
        int64_t bytes, count, rest;
    };
    for (Case c : {Case {0, 0, 0}, {9439, 0, 9439}, {9440, 1, 0}, {30000 * 1024, 3254, 30000 * 1024 - 3254 * 9440}}) {
        // The rest starts at -1, so a call that never writes it fails even where the expected rest
        // is 0.
        int64_t rest = -1;
        EXPECT_EQ(c.count, pktbuf_count_for_memory(c.bytes, BUFF_LEN, &rest)) << c.bytes;
        EXPECT_EQ(c.rest, rest) << c.bytes;
    }
}

TEST(PktbufRing, KeepsOrderAcrossTheWrapAndMovesWhatFits)
{
    // The 100 buffers serve only as distinct addresses for the ring to store.
    std::vector<pkt_buf> bufs(100);
    pktbuf_ring a {};
    pktbuf_ring b {};
    // Start near the end of the slots so that the entries wrap.
    a.head = 60;
    for (int i = 0; i < 64; ++i)
        pktbuf_ring_push(&a, &bufs[i]);
    // After 64 pushes no room is left, so the ring holds 64, and the first buffer pushed is the
    // first one popped.
    EXPECT_EQ(64u, PKTBUF_RING_LEN(&a));
    EXPECT_EQ(0u, PKTBUF_RING_ROOM(&a));
    EXPECT_EQ(&bufs[0], pktbuf_ring_pop(&a));

    for (int i = 0; i < 60; ++i)
        pktbuf_ring_push(&b, &bufs[64 + i % 36]);
    ASSERT_EQ(4u, PKTBUF_RING_ROOM(&b));
    // The number moved is the least of n, what a holds and b's room: min(10, 63, 4) = 4. These are
    // a's oldest entries, bufs[1] to bufs[4], and they come out of b after its 60 earlier entries.
    EXPECT_EQ(4u, pktbuf_ring_move(&a, &b, 10)); // b's room is the limit
    EXPECT_EQ(59u, PKTBUF_RING_LEN(&a));
    for (int i = 0; i < 60; ++i)
        pktbuf_ring_pop(&b);
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(&bufs[i], pktbuf_ring_pop(&b));

    EXPECT_EQ(3u, pktbuf_ring_move(&a, &b, 3)); // n is the limit
    // a then holds 56, and all of them move although 64 are asked for. Every slot of a that is
    // emptied is set back to null, and b, emptied by the pops, receives bufs[5] onward in order.
    EXPECT_EQ(56u, pktbuf_ring_move(&a, &b, 64)); // what a holds is the limit
    EXPECT_EQ(0u, PKTBUF_RING_LEN(&a));
    for (uint32_t slot = 0; slot < PKTBUF_RING_SIZE; ++slot)
        EXPECT_EQ(nullptr, a.pkts[slot]);
    for (int i = 5; i < 64; ++i)
        EXPECT_EQ(&bufs[i], pktbuf_ring_pop(&b));
}

// Each programming error ends the process by SIGILL with its own check on stderr.
TEST(PktbufDeathTest, ProgrammingErrorsEndTheProcess)
{
    // The threadsafe style runs each fault in a newly started copy of the test program instead of
    // a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void()> fault;
        const char* message;
    };
    // buf comes from no pool. Each fault sets only the fields that its check reads.
    static pkt_buf buf;
    // The messages are regular expressions, so + and [ ] are escaped.
    const std::vector<Case> cases = {
        {"double free",
         [] {
             bufpool* pool = bufpool_create(PKTBUF_SLOT_SIZE, 64);
             pktsrc* src = pktsrc_create(local_pool_create(pool, 8), 8);
             pkt_buf* pkt = pktbuf_alloc(src);
             pktbuf_free(src, pkt);
             pktbuf_free(src, pkt);
         },
         "\"pkt->pkt_id != 0xffffffff\""},
        {"data past the area",
         [] {
             buf.offset = 64;
             // 64 + (BUFF_LEN - 64) = BUFF_LEN, one past the last valid byte.
             pktbuf_at(&buf, BUFF_LEN - 64);
         },
         "\"pkt->offset \\+ offset >= 0 && pkt->offset \\+ offset < BUFF_LEN\""},
        {"data before the area",
         [] {
             buf.offset = 2;
             // 2 + (-3) = -1, which is before the start of the area.
             pktbuf_at(&buf, -3);
         },
         "pkt->offset \\+ offset >= 0"},
        {"copy of a packet without data",
         [] {
             static pkt_buf dst;
             buf.len = -1;
             pktbuf_copy(&buf, &dst);
         },
         "src->len >= 0 && src->offset >= 0"},
        {"null pushed", [] { pktbuf_ring_push(new pktbuf_ring {}, nullptr); }, "\"pkt != NULL\""},
        {"push on a full ring",
         [] {
             auto* ring = new pktbuf_ring {};
             for (uint32_t i = 0; i <= PKTBUF_RING_SIZE; ++i)
                 pktbuf_ring_push(ring, &buf);
         },
         "\"ring->pkts\\[i\\] == NULL\""},
        {"pop of an empty ring", [] { pktbuf_ring_pop(new pktbuf_ring {}); }, "\"pkt != NULL\""},
        {"move onto itself",
         [] {
             auto* ring = new pktbuf_ring {};
             pktbuf_ring_move(ring, ring, 1);
         },
         "\"src != dst\""},
        {"free of a foreign address",
         [] {
             bufpool* pool = bufpool_create(PKTBUF_SLOT_SIZE, 64);
             bufpool_alloc(pool);
             bufpool_free(pool, &buf);
         },
         "bufpool line [0-9]+, \"false\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each fault must kill the child with SIGILL, and its stderr must match the case's
        // pattern.
        EXPECT_EXIT(c.fault(), ::testing::KilledBySignal(SIGILL), c.message);
    }
}

} // namespace
