// Bulk queues and their one-thread writer and reader handles.

#include "datapath/bulk_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "device/nk_bridge.h"

namespace {

// Under the lock.
void append(bulk_queue* q, pkt_buf* pkt)
{
    // The capacity is a power of two, so masking wraps the index: with capacity 16, head 14 and
    // count 3, the new entry goes to slot 17 & 15 = 1. The caller must already have checked that
    // count is below capacity.
    q->ring[(q->head + q->count) & q->mask] = pkt;
    q->count++;
}

// Under the lock.
int take(bulk_queue* q, pkt_buf** out, int n)
{
    // At most count entries leave, oldest first from head. Each vacated slot is nulled, so the
    // ring holds null wherever no entry is.
    int m = std::min(n, q->count);
    for (int i = 0; i < m; ++i) {
        out[i] = q->ring[q->head];
        q->ring[q->head] = nullptr;
        q->head = (q->head + 1) & q->mask;
    }
    q->count -= m;
    // Marks the end of a short result inside the first n slots; a full result of n gets no
    // terminator.
    if (m < n)
        out[m] = nullptr;
    return m;
}

// Under the lock: every waiting reader wakes.
void signalIfFilled(bulk_queue* q)
{
    // Broadcast rather than signal because several readers may wait on one queue. It fires
    // whenever entries remain, also after a write that added none.
    if (q->count > 0)
        pthread_cond_broadcast(&q->not_empty);
}

timespec deadlineAfter(int64_t timeout_us)
{
    // The condition variable waits on the kernel's monotonic clock, so the
    // deadline comes from that clock too.
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Splits the time-out into whole seconds and leftover nanoseconds, and carries the overflow.
    // With now.tv_nsec 800000000 and 1500000 us, ns is 1300000000, so tv_sec grows by 1 + 1 and
    // tv_nsec becomes 300000000.
    int64_t ns = now.tv_nsec + (timeout_us % 1000000) * 1000;
    timespec at {};
    at.tv_sec = now.tv_sec + static_cast<time_t>(timeout_us / 1000000 + ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
    return at;
}

template <typename Handle>
Handle* createHandle(bulk_queue* q)
{
    if (!q)
        return nullptr;
    // calloc zeroes the cache, so start and count begin at 0 and every slot is null.
    auto* h = static_cast<Handle*>(calloc(1, sizeof(Handle)));
    if (!h)
        return nullptr;
    h->queue = q;
    h->cache.capacity = QUEUE_CACHE_SIZE;
    return h;
}

// Moves the oldest cached references into the queue, as many as it has room
// for; a null reference is skipped but counts.
void moveCacheToQueue(qwriter* w)
{
    queue_cache* c = &w->cache;
    bulk_queue* q = w->queue;
    pthread_mutex_lock(&q->lock);
    // Limited by the queue's free room. A full queue leaves the whole cache in place, and a
    // partial move keeps the newest references cached from start + n.
    int n = std::min(c->count, q->capacity - q->count);
    for (int i = c->start; i < c->start + n; ++i) {
        if (c->refs[i]) {
            append(q, c->refs[i]);
            c->refs[i] = nullptr;
        }
    }
    signalIfFilled(q);
    pthread_mutex_unlock(&q->lock);
    c->start += n;
    c->count -= n;
    // An emptied cache restarts at slot 0, so later stores get the whole array.
    if (c->count == 0)
        c->start = 0;
}

void compact(queue_cache* c)
{
    if (c->start == 0)
        return;
    // Slides the live references to slot 0 and nulls the freed tail: start 40 with count 24
    // becomes start 0, with slots 24..63 free.
    memmove(c->refs, c->refs + c->start, sizeof(pkt_buf*) * c->count);
    memset(c->refs + c->count, 0, sizeof(pkt_buf*) * (QUEUE_CACHE_SIZE - c->count));
    c->start = 0;
}

void store(queue_cache* c, pkt_buf* pkt)
{
    // No bounds check here; each caller first makes sure start + count is below QUEUE_CACHE_SIZE.
    c->refs[c->start + c->count] = pkt;
    c->count++;
}

void takeCached(queue_cache* c, pkt_buf** out, int n, int* taken)
{
    while (*taken < n && c->count > 0) {
        out[(*taken)++] = c->refs[c->start];
        c->refs[c->start++] = nullptr;
        c->count--;
    }
    if (c->count == 0)
        c->start = 0;
}

} // namespace

bulk_queue* bulk_queue_create(int32_t requested)
{
    int32_t capacity = BULK_QUEUE_MIN;
    // Doubles from 16 until the request is met or the maximum is reached. A request of 100 gives
    // 128, 0 or a negative gives 16, and anything above 0x100000 gives 0x100000.
    while (capacity < requested && capacity < BULK_QUEUE_MAX)
        capacity <<= 1;
    auto* q = static_cast<bulk_queue*>(calloc(1, sizeof(bulk_queue)));
    if (!q)
        return nullptr;
    q->capacity = capacity;
    q->mask = capacity - 1;
    q->ring = static_cast<pkt_buf**>(calloc(capacity, sizeof(pkt_buf*)));
    pthread_condattr_t attr;
    bool ok = q->ring && pthread_condattr_init(&attr) == 0;
    if (ok) {
        // The condition variable must run on the monotonic clock that deadlineAfter reads, or the
        // absolute deadline would be compared against another clock.
        ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&q->not_empty, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (ok && pthread_mutex_init(&q->lock, nullptr) != 0) {
        pthread_cond_destroy(&q->not_empty);
        ok = false;
    }
    if (!ok) {
        free(q->ring);
        free(q);
        return nullptr;
    }
    return q;
}

void bulk_queue_destroy(bulk_queue* q)
{
    if (!q)
        return;
    pthread_cond_destroy(&q->not_empty);
    pthread_mutex_destroy(&q->lock);
    free(q->ring);
    free(q);
}

bool bulk_queue_write(bulk_queue* q, pkt_buf* pkt)
{
    // A null reference is accepted without touching the queue, so null never enters the ring
    // through this call.
    if (!pkt)
        return true;
    pthread_mutex_lock(&q->lock);
    bool room = q->count < q->capacity;
    if (room)
        append(q, pkt);
    signalIfFilled(q);
    pthread_mutex_unlock(&q->lock);
    return room;
}

int bulk_queue_write_bulk(bulk_queue* q, pkt_buf** pkts, int n)
{
    pthread_mutex_lock(&q->lock);
    // The room left, capped at n and never below 0: capacity 16 with 10 held and n 8 gives 6. Null
    // entries among those 6 are counted but not appended.
    int m = std::clamp(q->capacity - q->count, 0, std::max(n, 0));
    for (int i = 0; i < m; ++i) {
        if (pkts[i]) {
            append(q, pkts[i]);
            pkts[i] = nullptr;
        }
    }
    signalIfFilled(q);
    pthread_mutex_unlock(&q->lock);
    return m;
}

pkt_buf* bulk_queue_read(bulk_queue* q)
{
    pkt_buf* pkt = nullptr;
    pthread_mutex_lock(&q->lock);
    // On an empty queue, take leaves pkt null.
    take(q, &pkt, 1);
    pthread_mutex_unlock(&q->lock);
    return pkt;
}

int bulk_queue_read_bulk(bulk_queue* q, pkt_buf** out, int n)
{
    if (n <= 0)
        return 0;
    pthread_mutex_lock(&q->lock);
    int m = take(q, out, n);
    pthread_mutex_unlock(&q->lock);
    return m;
}

int bulk_queue_read_bulk_timed(bulk_queue* q, pkt_buf** out, int n, int64_t timeout_us)
{
    if (n <= 0)
        return 0;
    timespec deadline {};
    bool haveDeadline = false;
    pthread_mutex_lock(&q->lock);
    // Loops because a wake-up can come with the queue still empty, for instance after another
    // reader took the entries. The deadline is computed once, so extra rounds do not extend the
    // wait.
    while (q->count == 0) {
        // A time-out of 0 or less makes this an immediate read that does not wait.
        if (timeout_us <= 0)
            break;
        if (!haveDeadline) {
            deadline = deadlineAfter(timeout_us);
            haveDeadline = true;
        }
        // A wake-up at the deadline still takes what a writer put in just before.
        if (pthread_cond_timedwait(&q->not_empty, &q->lock, &deadline) == ETIMEDOUT)
            break;
    }
    int m = take(q, out, n);
    pthread_mutex_unlock(&q->lock);
    return m;
}

qwriter* qwriter_create(bulk_queue* q)
{
    return createHandle<qwriter>(q);
}

void qwriter_destroy(qwriter* w)
{
    free(w);
}

int qwriter_write(qwriter* w, pkt_buf* pkt)
{
    queue_cache* c = &w->cache;
    // The common case: a free slot directly behind the cached run.
    if (c->start + c->count < QUEUE_CACHE_SIZE) [[likely]] {
        store(c, pkt);
        return 1;
    }
    // No room at the end: a cache more than half full goes to the queue first,
    // and the write fails only when the queue cannot take it down to half.
    if (2 * c->count > QUEUE_CACHE_SIZE) {
        // Worked cases with 64 slots: start 0, count 64 and room for 10 leaves start 10, count 54,
        // still over half, so 0 is returned. Room for 40 instead leaves count 24, which falls
        // through to compaction.
        moveCacheToQueue(w);
        if (c->start + c->count < QUEUE_CACHE_SIZE) {
            store(c, pkt);
            return 1;
        }
        if (2 * c->count > QUEUE_CACHE_SIZE)
            return 0;
    }
    // Reached with the cache at most half full but its end used, so compacting frees at least 32
    // slots.
    compact(c);
    store(c, pkt);
    return 1;
}

int qwriter_write_bulk(qwriter* w, pkt_buf** pkts, int n)
{
    for (int i = 0; i < n; ++i) {
        if (!qwriter_write(w, pkts[i])) {
            nk_clog(BasicLog::WARNING, "qwriter_write_bulk, incomplete write\n");
            // The failed entry and every entry after it remain the caller's.
            return i;
        }
    }
    return n;
}

int qwriter_flush(qwriter* w)
{
    // Whatever the queue lacks room for stays cached for the next write or flush.
    if (w->cache.count > 0)
        moveCacheToQueue(w);
    return 1;
}

qreader* qreader_create(bulk_queue* q)
{
    return createHandle<qreader>(q);
}

void qreader_destroy(qreader* r)
{
    free(r);
}

int qreader_read_bulk(qreader* r, pkt_buf** out, int n)
{
    queue_cache* c = &r->cache;
    int taken = 0;
    // References left from an earlier refill are handed out first, which keeps the order.
    takeCached(c, out, n, &taken);
    while (taken < n) {
        // The loop refills only after takeCached has emptied the cache and reset start to 0, so
        // refilling from refs[0] overwrites nothing held.
        c->count = bulk_queue_read_bulk(r->queue, c->refs, QUEUE_CACHE_SIZE);
        // An empty queue ends the loop; this read never waits.
        if (c->count == 0)
            break;
        takeCached(c, out, n, &taken);
    }
    if (taken < n)
        out[taken] = nullptr;
    return taken;
}

int qreader_read_bulk_timed(qreader* r, pkt_buf** out, int n, int64_t timeout_us)
{
    queue_cache* c = &r->cache;
    int taken = 0;
    takeCached(c, out, n, &taken);
    if (taken < n) {
        // The only place where a reader waits: one refill per call.
        c->count = bulk_queue_read_bulk_timed(r->queue, c->refs, QUEUE_CACHE_SIZE, timeout_us);
        // After a time-out the refill count is 0, so nothing is added and the result may be short.
        takeCached(c, out, n, &taken);
    }
    if (taken < n)
        out[taken] = nullptr;
    return taken;
}

pkt_buf* qreader_read(qreader* r)
{
    pkt_buf* pkt = nullptr;
    qreader_read_bulk(r, &pkt, 1);
    return pkt;
}
