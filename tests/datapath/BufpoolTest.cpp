// The three pool levels: slab accounting of the bufpool, half-cache refills
// and spills of the local_pool, pktsrc and free_cache, and many threads taking
// and returning buffers at once.

#include "datapath/bufpool.h"
#include "datapath/pktbuf.h"

#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

struct PoolDeleter {
    void operator()(bufpool* p) const { bufpool_destroy(p); }
};
using PoolPtr = std::unique_ptr<bufpool, PoolDeleter>;

struct Lists {
    int empty, partial, full;
    bool operator==(const Lists&) const = default;
};

Lists lists(const bufpool* pool)
{
    return {pool->lists[BUFPOOL_EMPTY].count, pool->lists[BUFPOOL_PARTIAL].count, pool->lists[BUFPOOL_FULL].count};
}

std::ostream& operator<<(std::ostream& os, const Lists& l)
{
    return os << "{empty " << l.empty << ", partial " << l.partial << ", full " << l.full << "}";
}

std::vector<void*> takeAll(bufpool* pool)
{
    std::vector<void*> slots;
    while (void* slot = bufpool_alloc(pool))
        slots.push_back(slot);
    return slots;
}

// Slots of the n-th slab filled by single takes: they come 32 at a time from one slab.
void freeSlab(bufpool* pool, std::vector<void*>& slots, int n)
{
    for (int i = n * 32; i < n * 32 + 32; ++i) {
        bufpool_free(pool, slots[i]);
        slots[i] = nullptr;
    }
}

TEST(Bufpool, BudgetBelowOneSlabMakesEveryTakeFail)
{
    PoolPtr pool(bufpool_create(PKTBUF_SLOT_SIZE, 31));
    ASSERT_TRUE(pool);
    void* out[4] = {};
    EXPECT_EQ(nullptr, bufpool_alloc(pool.get()));
    EXPECT_EQ(0, bufpool_alloc_bulk(pool.get(), out, 1));
    EXPECT_EQ(0, pool->slab_count);
}

TEST(Bufpool, HandsOutExactly32BuffersPerSlabOfTheBudget)
{
    for (int slabs : {1, 3, 7}) {
        SCOPED_TRACE(slabs);
        PoolPtr pool(bufpool_create(PKTBUF_SLOT_SIZE, slabs * 32 + 31));
        std::vector<void*> slots = takeAll(pool.get());
        ASSERT_EQ(static_cast<size_t>(32 * slabs), slots.size());
        EXPECT_EQ(slots.size(), std::set<void*>(slots.begin(), slots.end()).size());
        for (void* slot : slots) {
            // Slots never overlap and keep the 8-byte alignment a pkt_buf needs.
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(slot) % 8);
            memset(slot, 0xab, PKTBUF_SLOT_SIZE);
        }
        uint32_t bit = 0;
        EXPECT_EQ(BUFPOOL_SLOT_IN_USE, bufpool_slot_state(pool.get(), slots[5], &bit));
        EXPECT_EQ(1u << 5, bit);
        bufpool_free(pool.get(), slots[5]);
        EXPECT_EQ(BUFPOOL_SLOT_FREE, bufpool_slot_state(pool.get(), slots[5], &bit));
        int local = 0;
        EXPECT_EQ(BUFPOOL_NOT_A_SLOT, bufpool_slot_state(pool.get(), &local, &bit));
        // The freed slot is the one handed out again.
        EXPECT_EQ(slots[5], bufpool_alloc(pool.get()));
        EXPECT_EQ(nullptr, bufpool_alloc(pool.get()));
        bufpool_free_bulk(pool.get(), slots.data(), static_cast<int>(slots.size()));
        EXPECT_EQ(nullptr, slots[0]);
    }
}

// 20 slabs, all full, then two of them emptied: at 2 empty of 20 nothing is trimmed.
class TwentySlabs : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool.reset(bufpool_create(PKTBUF_SLOT_SIZE, 640));
        slots = takeAll(pool.get());
        ASSERT_EQ(640u, slots.size());
        freeSlab(pool.get(), slots, 0);
        freeSlab(pool.get(), slots, 1);
        ASSERT_EQ((Lists {2, 0, 18}), lists(pool.get()));
        ASSERT_EQ(20, pool->slab_count);
    }

    PoolPtr pool;
    std::vector<void*> slots;
};

TEST_F(TwentySlabs, BulkTakeThatCannotCompleteTakesNothing)
{
    void* out[100];
    std::fill(std::begin(out), std::end(out), reinterpret_cast<void*>(1));
    EXPECT_EQ(0, bufpool_alloc_bulk(pool.get(), out, 100));
    EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](void* p) { return p == nullptr; }));
    EXPECT_EQ((Lists {2, 0, 18}), lists(pool.get()));

    // What fits is taken as whole slabs, in slot order.
    void* two[64];
    ASSERT_EQ(64, bufpool_alloc_bulk(pool.get(), two, 64));
    EXPECT_EQ((Lists {0, 0, 20}), lists(pool.get()));
    for (int i = 1; i < 32; ++i)
        EXPECT_EQ(static_cast<char*>(two[0]) + i * pool->stride, two[i]);
}

TEST_F(TwentySlabs, AThirdEmptySlabTrimsTheEmptyListToOne)
{
    freeSlab(pool.get(), slots, 2);
    EXPECT_EQ(18, pool->slab_count);
    EXPECT_EQ((Lists {1, 0, 17}), lists(pool.get()));
    // Memory of the trimmed slabs is gone from the pool: their addresses are no slots.
    EXPECT_EQ(17 * 32, std::count_if(slots.begin(), slots.end(), [&](void* s) {
                  return s && bufpool_slot_state(pool.get(), s, nullptr) == BUFPOOL_SLOT_IN_USE;
              }));
}

TEST(LocalPool, RefillsAndSpillsHalfItsCapacity)
{
    PoolPtr pool(bufpool_create(PKTBUF_SLOT_SIZE, 1024));
    local_pool* lp = local_pool_create(pool.get(), 8);
    ASSERT_TRUE(lp);

    std::vector<void*> taken {local_pool_get(lp)};
    EXPECT_EQ(3, lp->count); // 4 came from the bufpool, one was handed out
    for (int i = 0; i < 3; ++i)
        taken.push_back(local_pool_get(lp));
    EXPECT_EQ(0, lp->count);
    for (int i = 0; i < 5; ++i)
        taken.push_back(bufpool_alloc(pool.get()));
    for (int i = 0; i < 8; ++i)
        local_pool_put(lp, taken[i]);
    EXPECT_EQ(8, lp->count);
    local_pool_put(lp, taken[8]); // full: the upper half goes back first
    EXPECT_EQ(5, lp->count);
    for (int i = 4; i < 8; ++i)
        EXPECT_EQ(BUFPOOL_SLOT_FREE, bufpool_slot_state(pool.get(), taken[i], nullptr));

    // A bulk take larger than what it holds goes to the bufpool, all or nothing.
    void* out[6];
    EXPECT_EQ(6, local_pool_get_bulk(lp, out, 6));
    EXPECT_EQ(5, lp->count);
    local_pool_put_bulk(lp, out, 6);
    EXPECT_EQ(nullptr, out[0]);
    local_pool_destroy(lp);
    EXPECT_EQ(0, lists(pool.get()).partial + lists(pool.get()).full);
}

TEST(LocalPool, CapacitiesAreClamped)
{
    PoolPtr pool(bufpool_create(PKTBUF_SLOT_SIZE, 64));
    local_pool* lp = local_pool_create(pool.get(), 512);
    for (auto [asked, got] : {std::pair {-1, 4}, {0, 4}, {3, 4}, {4, 4}, {129, 129}, {0x100001, 0x100000}}) {
        SCOPED_TRACE(asked);
        local_pool* other = local_pool_create(pool.get(), asked);
        pktsrc* src = pktsrc_create(lp, asked);
        EXPECT_EQ(got, other->capacity);
        EXPECT_EQ(got, src->capacity);
        pktsrc_destroy(src);
        local_pool_destroy(other);
    }
    local_pool_destroy(lp);
}

TEST(Pktsrc, EmptySourceOf128Refills64AndAFullOneSpills64)
{
    PoolPtr pool(bufpool_create(PKTBUF_SLOT_SIZE, 4096));
    local_pool* lp = local_pool_create(pool.get(), 512);
    pktsrc* src = pktsrc_create(lp, 128);

    std::vector<void*> taken {pktsrc_get(src)};
    EXPECT_EQ(63, src->count);
    EXPECT_EQ(0, lp->count); // straight from the bufpool while the local_pool is short
    while (taken.size() < 65)
        taken.push_back(pktsrc_get(src));
    EXPECT_EQ(63, src->count); // the 65th take refilled 64 again
    taken.push_back(bufpool_alloc(pool.get()));
    for (int i = 0; i < 65; ++i)
        pktsrc_put(src, taken[i]);
    EXPECT_EQ(128, src->count);
    EXPECT_EQ(0, lp->count);
    pktsrc_put(src, taken[65]); // the 129th
    EXPECT_EQ(65, src->count);
    EXPECT_EQ(64, lp->count);
    taken.clear();

    // Once the local_pool holds half a source, refills come from it.
    pktsrc* other = pktsrc_create(lp, 128);
    taken.push_back(pktsrc_get(other));
    EXPECT_EQ(63, other->count);
    EXPECT_EQ(0, lp->count);

    pktsrc_destroy(other);
    pktsrc_destroy(src);
    for (void* slot : taken)
        local_pool_put(lp, slot);
    local_pool_destroy(lp);
    EXPECT_EQ(0, lists(pool.get()).partial + lists(pool.get()).full);
}

TEST(Pktsrc, ExhaustedPoolGivesNullAndNothingWaits)
{
    PoolPtr pool(bufpool_create(PKTBUF_SLOT_SIZE, 40)); // one slab
    local_pool* lp = local_pool_create(pool.get(), 512);
    pktsrc* src = pktsrc_create(lp, 128);
    std::vector<void*> taken;
    // Half a source cannot come in one step, so single slots are taken instead.
    while (void* slot = pktsrc_get(src))
        taken.push_back(slot);
    EXPECT_EQ(32u, taken.size());
    for (void* slot : taken)
        pktsrc_put(src, slot);
    pktsrc_destroy(src);
    local_pool_destroy(lp);
}

TEST(FreeCache, HandsOnTwentyAtATime)
{
    PoolPtr pool(bufpool_create(PKTBUF_SLOT_SIZE, 64));
    local_pool* lp = local_pool_create(pool.get(), 512);
    free_cache* cache = free_cache_create(lp);
    std::vector<void*> slots = takeAll(pool.get());
    for (int i = 0; i < 21; ++i)
        free_cache_put(cache, slots[i]);
    EXPECT_EQ(20, lp->count);
    EXPECT_EQ(1, cache->count);
    free_cache_put_bulk(cache, slots.data() + 21, 3);
    EXPECT_EQ(23, lp->count);
    EXPECT_EQ(1, cache->count);
    free_cache_destroy(cache);
    EXPECT_EQ(24, lp->count);
    bufpool_free_bulk(pool.get(), slots.data() + 24, 40);
    local_pool_destroy(lp);
    EXPECT_EQ(0, pool->lists[BUFPOOL_FULL].count + pool->lists[BUFPOOL_PARTIAL].count);
}

// Threads with their own sources take and return buffers in bursts through one
// small local_pool and bufpool. Each stamps the buffers it holds; a buffer
// handed to two owners at once shows as a foreign stamp. At the end every slot
// is back in the bufpool.
TEST(Pools, ManyThreadsNeverShareABuffer)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    PoolPtr pool(bufpool_create(PKTBUF_SLOT_SIZE, 1200));
    local_pool* lp = local_pool_create(pool.get(), 64);
    std::atomic<int> clashes {0};
    std::atomic<int> exhausted {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            pktsrc* src = pktsrc_create(lp, 32);
            std::mt19937 rng(t);
            std::vector<pkt_buf*> held;
            for (int round = 0; round < kRounds; ++round) {
                int burst = static_cast<int>(rng() % 80);
                for (int i = 0; i < burst; ++i) {
                    pkt_buf* pkt = pktbuf_alloc(src);
                    if (!pkt) {
                        exhausted++;
                        break;
                    }
                    pkt->lsi32 = static_cast<uint32_t>(t);
                    held.push_back(pkt);
                }
                std::shuffle(held.begin(), held.end(), rng);
                size_t keep = rng() % 40;
                while (held.size() > keep) {
                    if (held.back()->lsi32 != static_cast<uint32_t>(t))
                        clashes++;
                    pktbuf_free(src, held.back());
                    held.pop_back();
                }
            }
            for (pkt_buf* pkt : held)
                pktbuf_free(src, pkt);
            pktsrc_destroy(src);
        });
    }
    for (std::thread& th : threads)
        th.join();
    local_pool_destroy(lp);
    EXPECT_EQ(0, clashes.load());
    EXPECT_EQ((Lists {pool->lists[BUFPOOL_EMPTY].count, 0, 0}), lists(pool.get()));
    EXPECT_LE(pool->slab_count, pool->max_slabs);
}

} // namespace
