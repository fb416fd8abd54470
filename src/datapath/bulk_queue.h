#pragma once

// Queues of packet buffers between threads, and the one-thread handles that
// write and read them in batches.
//
// A bulk_queue is a bounded ring of non-null pkt_buf references under a mutex,
// with a not-empty signal on the monotonic clock for a reader that waits with a
// time-out. Threads never touch it per packet: a qwriter and a qreader each keep
// a private cache of 64 references, so the queue's lock is taken once per batch.
// Writers never wait: a full queue fails the write and the caller decides what
// becomes of the packet.

#include <cstdint>

#include <pthread.h>

struct pkt_buf;

constexpr int32_t BULK_QUEUE_MIN = 16;
constexpr int32_t BULK_QUEUE_MAX = 0x100000;
constexpr int QUEUE_CACHE_SIZE = 64;

struct bulk_queue {
    int32_t capacity; // a power of two, 16 .. 0x100000
    int32_t mask; // capacity - 1
    pthread_mutex_t lock; // guards every field
    pthread_cond_t not_empty; // broadcast whenever a write leaves entries
    pkt_buf** ring; // null where no entry is held
    int32_t head; // slot of the oldest entry
    int32_t count;
};

// References held by one thread's handle at positions start .. start + count - 1,
// oldest first.
struct queue_cache {
    pkt_buf* refs[QUEUE_CACHE_SIZE];
    int32_t capacity;
    int32_t start;
    int32_t count;
};

struct qwriter {
    bulk_queue* queue;
    queue_cache cache;
};

struct qreader {
    bulk_queue* queue;
    queue_cache cache;
};

// Capacity 16 for requests up to 16, else the next power of two, at most
// 0x100000. Null when memory fails.
bulk_queue* bulk_queue_create(int32_t requested);
// Frees the ring and the queue; the buffers still queued are not freed.
void bulk_queue_destroy(bulk_queue* q);
// True when the reference was appended or is null; false when the queue is full.
bool bulk_queue_write(bulk_queue* q, pkt_buf* pkt);
// Takes as many of the first n entries as there is room for (null ones count),
// clears them in the array and returns that number.
int bulk_queue_write_bulk(bulk_queue* q, pkt_buf** pkts, int n);
pkt_buf* bulk_queue_read(bulk_queue* q);

// Reads return the number of references moved to out, oldest first; when that
// is fewer than n, out[number] is set to null.
int bulk_queue_read_bulk(bulk_queue* q, pkt_buf** out, int n);
// Waits until the queue holds an entry or timeout_us passes (0 on time-out).
int bulk_queue_read_bulk_timed(bulk_queue* q, pkt_buf** out, int n, int64_t timeout_us);

// Null for no queue or when memory fails. Destroying drops what is still cached.
qwriter* qwriter_create(bulk_queue* q);
void qwriter_destroy(qwriter* w);
// 1 when the packet was taken (cached or queued); 0 when the cache and the
// queue are both too full, and the packet stays the caller's.
int qwriter_write(qwriter* w, pkt_buf* pkt);
// qwriter_write for each entry in order up to the first failure; returns the
// number taken.
int qwriter_write_bulk(qwriter* w, pkt_buf** pkts, int n);
// Moves the cache into the queue as far as it has room; always 1.
int qwriter_flush(qwriter* w);

qreader* qreader_create(bulk_queue* q);
void qreader_destroy(qreader* r);
// Through the cache, refilling it from the queue without waiting.
int qreader_read_bulk(qreader* r, pkt_buf** out, int n);
// Through the cache; an empty cache is refilled once, waiting up to timeout_us.
int qreader_read_bulk_timed(qreader* r, pkt_buf** out, int n, int64_t timeout_us);
pkt_buf* qreader_read(qreader* r);
