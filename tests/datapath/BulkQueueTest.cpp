// Bulk queues and their writer and reader handles: capacities, the writer's
// cache and when a write fails, timed reads, and writers and a reader on
// different threads.

#include "datapath/bulk_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/NkLogRecorder.h"

namespace {

// The queues never look inside a buffer: numbered fake references serve.
pkt_buf* ref(uintptr_t n)
{
    return reinterpret_cast<pkt_buf*>(n);
}

// Recovers the number that ref packed into the pointer value, which the queues carry but never
// dereference.
uintptr_t num(pkt_buf* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// Lets a QueuePtr destroy its queue when it leaves scope, including when a failed ASSERT returns
// early.
struct QueueDeleter {
    void operator()(bulk_queue* q) const { bulk_queue_destroy(q); }
};
using QueuePtr = std::unique_ptr<bulk_queue, QueueDeleter>;

// The asked size is rounded up to a power of two and clamped, for example 17 to 32 and 2000000 to
// 1048576, and the mask is one less, so that ANDing an index with it wraps it.
TEST(BulkQueue, CapacityIsAPowerOfTwoFrom16To0x100000)
{
    for (auto [asked, got] :
         {std::pair {-5, 16}, {0, 16}, {16, 16}, {17, 32}, {1000, 1024}, {2048, 2048}, {2000000, 1048576}}) {
        QueuePtr q(bulk_queue_create(asked));
        ASSERT_TRUE(q);
        EXPECT_EQ(got, q->capacity) << asked;
        EXPECT_EQ(got - 1, q->mask) << asked;
    }
}

TEST(BulkQueue, DirectWritesAndReadsKeepOrderAcrossTheWrap)
{
    QueuePtr q(bulk_queue_create(16));
    pkt_buf* out[20];
    // Writing and then reading ten moves both positions to 10, so the sixteen slots filled next
    // wrap around the end of the ring.
    for (uintptr_t i = 1; i <= 10; ++i)
        ASSERT_TRUE(bulk_queue_write(q.get(), ref(i)));
    ASSERT_EQ(10, bulk_queue_read_bulk(q.get(), out, 10));

    // Null entries count towards what is taken but are not queued.
    pkt_buf* in[20] = {ref(11), nullptr, ref(12)};
    for (uintptr_t i = 3; i < 20; ++i)
        in[i] = ref(10 + i);
    // With all sixteen slots free, the first sixteen of the twenty are taken; the null among them
    // is counted but not queued, leaving 15 queued, and each taken slot is cleared to null in the
    // caller's array.
    EXPECT_EQ(16, bulk_queue_write_bulk(q.get(), in, 20));
    EXPECT_EQ(15, q->count);
    EXPECT_EQ(nullptr, in[0]);
    EXPECT_EQ(ref(26), in[16]); // not taken, still the caller's
    // One slot is left, so ref(99) fills it and ref(100) is refused; a null is still accepted when
    // the queue is full, because nothing is queued for it.
    EXPECT_TRUE(bulk_queue_write(q.get(), ref(99)));
    EXPECT_FALSE(bulk_queue_write(q.get(), ref(100)));
    EXPECT_TRUE(bulk_queue_write(q.get(), nullptr));

    EXPECT_EQ(ref(11), bulk_queue_read(q.get()));
    // Set to non-null so the check below shows that a short read writes a null after the last
    // entry.
    out[15] = ref(1);
    ASSERT_EQ(15, bulk_queue_read_bulk(q.get(), out, 20));
    EXPECT_EQ(ref(12), out[0]);
    EXPECT_EQ(ref(25), out[13]);
    EXPECT_EQ(ref(99), out[14]);
    EXPECT_EQ(nullptr, out[15]); // fewer than asked: a null after the last
    EXPECT_EQ(nullptr, bulk_queue_read(q.get()));
}

TEST(QWriter, CachesSixtyFourAndFailsOnlyWhenTheQueueCannotTakeHalf)
{
    QueuePtr q(bulk_queue_create(16));
    qwriter* w = qwriter_create(q.get());
    qreader* r = qreader_create(q.get());
    for (uintptr_t i = 1; i <= 64; ++i)
        ASSERT_EQ(1, qwriter_write(w, ref(i)));
    EXPECT_EQ(0, q->count);

    // The 65th write finds the cache full and flushes; the queue takes only 16, less than half of
    // 64, so the write fails and ref(65) is not cached, leaving 48.
    EXPECT_EQ(0, qwriter_write(w, ref(65)));
    EXPECT_EQ(16, q->count);
    EXPECT_EQ(48, w->cache.count);

    pkt_buf* out[64];
    ASSERT_EQ(16, qreader_read_bulk(r, out, 64));
    EXPECT_EQ(ref(1), out[0]);
    EXPECT_EQ(ref(16), out[15]);
    EXPECT_EQ(nullptr, out[16]);

    // With the queue empty again, the next 16 are flushed (48 to 32 in the cache), and then
    // ref(65) is appended, making 33.
    EXPECT_EQ(1, qwriter_write(w, ref(65)));
    EXPECT_EQ(16, q->count);
    EXPECT_EQ(33, w->cache.count);
    EXPECT_EQ(0, w->cache.start); // compacted

    EXPECT_EQ(1, qwriter_flush(w));
    EXPECT_EQ(16, q->count);
    ASSERT_EQ(16, qreader_read_bulk(r, out, 16));
    EXPECT_EQ(ref(17), out[0]);
    // Each flush moves the next sixteen cached references, so the reads start at 33 and then 49,
    // leaving ref(65) alone in the cache.
    for (uintptr_t first : {33, 49}) {
        EXPECT_EQ(1, qwriter_flush(w));
        ASSERT_EQ(16, qreader_read_bulk(r, out, 64));
        EXPECT_EQ(ref(first), out[0]);
    }
    ASSERT_EQ(1, qwriter_flush(w));
    ASSERT_EQ(1, qreader_read_bulk(r, out, 64));
    EXPECT_EQ(ref(65), out[0]);
    EXPECT_EQ(0, w->cache.count);
    qreader_destroy(r);
    qwriter_destroy(w);
}

TEST(QWriter, BulkWriteStopsAtTheFirstFailureAndSaysSo)
{
    testsupport::NkLogRecorder log;
    QueuePtr q(bulk_queue_create(16));
    qwriter* w = qwriter_create(q.get());
    std::vector<pkt_buf*> pkts;
    for (uintptr_t i = 1; i <= 70; ++i)
        pkts.push_back(ref(i));
    // Refs 1 to 64 fill the cache; the 65th fails the way shown in the test above, so the bulk
    // write stops there, returns 64, and logs one warning.
    EXPECT_EQ(64, qwriter_write_bulk(w, pkts.data(), 70));
    EXPECT_EQ(std::vector<std::string> {"WARNING qwriter_write_bulk, incomplete write"}, log.lines());
    qwriter_destroy(w);
    EXPECT_EQ(nullptr, qwriter_create(nullptr));
    EXPECT_EQ(nullptr, qreader_create(nullptr));
}

TEST(QReader, TimedReadOfAnEmptyQueueWaitsOutItsTimeout)
{
    QueuePtr q(bulk_queue_create(16));
    qreader* r = qreader_create(q.get());
    pkt_buf* out[10] = {ref(1)};
    auto start = std::chrono::steady_clock::now();
    // With nothing ever written, the read returns 0 after the whole wait; waiting at least 50 ms
    // for 50000 shows the timeout is in microseconds, and out[0] is still set to null.
    EXPECT_EQ(0, qreader_read_bulk_timed(r, out, 10, 50000));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(nullptr, out[0]);
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    EXPECT_LT(waited, std::chrono::seconds(10));

    out[0] = ref(1);
    EXPECT_EQ(0, qreader_read_bulk_timed(r, out, 10, 0)); // no time-out: at once
    EXPECT_EQ(nullptr, out[0]);
    qreader_destroy(r);
}

TEST(QReader, TimedReadReturnsWhatAFlushDeliversDuringTheWait)
{
    QueuePtr q(bulk_queue_create(16));
    qreader* r = qreader_create(q.get());
    qwriter* w = qwriter_create(q.get());
    // The writer runs alongside the timed read, so its flush can land before or during the wait.
    std::thread writer([&] {
        for (uintptr_t i = 1; i <= 3; ++i)
            qwriter_write(w, ref(i));
        qwriter_flush(w);
    });
    pkt_buf* out[10];
    std::fill(std::begin(out), std::end(out), ref(7));
    // Whether the flush comes before or during the wait, the read ends as soon
    // as the three are there, long before this time-out.
    int got = qreader_read_bulk_timed(r, out, 10, 60'000'000);
    writer.join();
    ASSERT_EQ(3, got);
    EXPECT_EQ(ref(1), out[0]);
    EXPECT_EQ(ref(3), out[2]);
    EXPECT_EQ(nullptr, out[3]);
    qwriter_destroy(w);
    qreader_destroy(r);
}

TEST(QReader, CachedReferencesComeWithOneRefill)
{
    QueuePtr q(bulk_queue_create(128));
    qreader* r = qreader_create(q.get());
    for (uintptr_t i = 1; i <= 70; ++i)
        bulk_queue_write(q.get(), ref(i));
    pkt_buf* out[64];
    // The reader pulled 64 references into its own cache in one go and handed out 59, leaving 5
    // cached and 6 in the queue.
    ASSERT_EQ(59, qreader_read_bulk(r, out, 59));
    EXPECT_EQ(5, r->cache.count);
    EXPECT_EQ(6, q->count);

    out[11] = ref(1);
    // The timed read returns the 5 cached references plus the 6 still in the queue, 60 through 70,
    // after a single refill.
    ASSERT_EQ(11, qreader_read_bulk_timed(r, out, 64, 1000));
    EXPECT_EQ(ref(60), out[0]);
    EXPECT_EQ(ref(70), out[10]);
    EXPECT_EQ(nullptr, out[11]);
    // ref(0) is the null pointer: an empty queue and an empty cache read as null.
    EXPECT_EQ(ref(0), qreader_read(r));
    bulk_queue_write(q.get(), ref(71));
    EXPECT_EQ(ref(71), qreader_read(r));
    qreader_destroy(r);
}

// Two writers with their own handles and one reader on a small queue: every
// reference arrives exactly once and each writer's stay in order. Writers
// retry a failed write after a flush, as the I/O threads recycle instead.
TEST(BulkQueueThreads, EveryPacketArrivesOnceAndInItsWritersOrder)
{
    constexpr uintptr_t kPerWriter = 200000;
    QueuePtr q(bulk_queue_create(64));
    std::vector<std::thread> writers;
    for (uintptr_t id = 1; id <= 2; ++id) {
        writers.emplace_back([&, id] {
            qwriter* w = qwriter_create(q.get());
            for (uintptr_t seq = 1; seq <= kPerWriter; ++seq) {
                // The writer id goes in the upper 32 bits and the sequence number in the lower
                // ones, so the reader can tell the two streams apart and check each one's order.
                while (!qwriter_write(w, ref(id << 32 | seq))) {
                    qwriter_flush(w);
                    std::this_thread::yield();
                }
                // Periodic flushes keep references from sitting in a writer's cache while the
                // reader waits for them.
                if (seq % 97 == 0)
                    qwriter_flush(w);
            }
            // The last ones leave the cache as the queue makes room.
            while (w->cache.count > 0) {
                qwriter_flush(w);
                std::this_thread::yield();
            }
            qwriter_destroy(w);
        });
    }
    qreader* r = qreader_create(q.get());
    uintptr_t last[3] = {0, 0, 0};
    uintptr_t received = 0;
    bool ordered = true;
    pkt_buf* out[64];
    // The loop ends only when all 400000 references have been counted, which requires each
    // writer's final cache to have been flushed out.
    while (received < 2 * kPerWriter) {
        int n = qreader_read_bulk_timed(r, out, 64, 100000);
        for (int i = 0; i < n; ++i) {
            uintptr_t id = num(out[i]) >> 32;
            uintptr_t seq = num(out[i]) & 0xffffffff;
            // The sequence numbers of each writer must rise by exactly one, starting from 1, since
            // last starts at zero; slot 0 of last is not used.
            ordered = ordered && id >= 1 && id <= 2 && seq == last[id] + 1;
            last[id] = seq;
        }
        received += n;
    }
    for (std::thread& t : writers)
        t.join();
    qreader_destroy(r);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(kPerWriter, last[1]);
    EXPECT_EQ(kPerWriter, last[2]);
    EXPECT_EQ(0, q->count);
}

} // namespace
