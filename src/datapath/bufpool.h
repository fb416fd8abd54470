#pragma once

// The three levels of the packet buffer pool.
//
//   bufpool     slab allocator that owns the memory: slabs of 32 slots in an
//               empty, a partial and a full list, under one mutex
//   local_pool  one locked stack of slots between the bufpool and the threads
//   pktsrc      a thread's own unlocked stack of slots
//
// A cache that runs empty refills half its capacity from the level above in
// one step, and one that runs full hands half up in one step, so each lock is
// taken once per half cache, never per packet. Lock order: local_pool before
// bufpool. Creation functions return null when memory fails, releasing what
// they took.

#include <cstdint>

#include <pthread.h>

constexpr int BUFPOOL_SLAB_SLOTS = 32;
constexpr int32_t POOL_CAPACITY_MIN = 4;
constexpr int32_t POOL_CAPACITY_MAX = 0x100000;
constexpr int FREE_CACHE_SIZE = 20;

enum bufpool_slab_list : int32_t {
    BUFPOOL_EMPTY = 0,
    BUFPOOL_PARTIAL = 1,
    BUFPOOL_FULL = 2,
};

struct bufpool_slab {
    unsigned char* base; // slot i is at base + i * stride
    uint32_t used; // bit i set: slot i handed out
    int32_t stride;
    int32_t list; // bufpool_slab_list holding the slab
    int32_t index; // its position there
};

// A stack: taking takes the last element, and removing one from the middle
// moves the last into its place.
struct bufpool_list {
    bufpool_slab** slabs;
    int32_t count;
};

struct bufpool {
    int32_t slot_size;
    int32_t stride; // slot size rounded up to a multiple of 8
    int32_t max_slabs; // slot budget / 32
    pthread_mutex_t lock; // guards everything below
    bufpool_list lists[3]; // indexed by bufpool_slab_list
    // Every slab ordered by base address, so a returned slot finds its slab by
    // binary search rather than by walking the lists.
    bufpool_slab** by_base;
    int32_t slab_count;
};

bufpool* bufpool_create(int32_t slot_size, int32_t slot_budget);
// Frees every slab, handed out or not, and the pool.
void bufpool_destroy(bufpool* pool);
// One slot, or null when the pool is exhausted.
void* bufpool_alloc(bufpool* pool);
void bufpool_free(bufpool* pool, void* slot);
// All n slots into out, or 0 with nothing taken and out cleared.
int bufpool_alloc_bulk(bufpool* pool, void** out, int n);
// Returns every non-null entry and clears the array.
void bufpool_free_bulk(bufpool* pool, void** slots, int n);
// For a caller that holds the pool's lock.
void bufpool_free_unlocked(bufpool* pool, void* slot);

enum bufpool_slot_kind {
    BUFPOOL_NOT_A_SLOT = 1,
    BUFPOOL_SLOT_FREE = 2,
    BUFPOOL_SLOT_IN_USE = 3,
};
// What the address is to the pool, and the slot's bit in its slab when it is
// one. Takes no lock: meaningful only while no other thread uses the pool.
int bufpool_slot_state(const bufpool* pool, const void* address, uint32_t* bit);

// ---------------------------------------------------------------------------

struct local_pool {
    bufpool* pool;
    int32_t capacity;
    int32_t count;
    void** slots; // a stack of count slots
    pthread_mutex_t lock;
};

local_pool* local_pool_create(bufpool* pool, int32_t capacity);
// Returns what it holds to the bufpool and frees it.
void local_pool_destroy(local_pool* lp);
void* local_pool_get(local_pool* lp);
void local_pool_put(local_pool* lp, void* slot);
// n slots or none (0).
int local_pool_get_bulk(local_pool* lp, void** out, int n);
// Takes every non-null entry and clears the array.
void local_pool_put_bulk(local_pool* lp, void** slots, int n);

// ---------------------------------------------------------------------------

// One thread's cache: no lock, never shared.
struct pktsrc {
    local_pool* pool;
    int32_t capacity;
    int32_t count;
    void** slots;
};

pktsrc* pktsrc_create(local_pool* lp, int32_t capacity);
void pktsrc_destroy(pktsrc* src);
void* pktsrc_get(pktsrc* src);
void pktsrc_put(pktsrc* src, void* slot);

// ---------------------------------------------------------------------------

// A small one-thread cache of returned slots that hands them on 20 at a time.
struct free_cache {
    local_pool* pool;
    int32_t count;
    void* slots[FREE_CACHE_SIZE];
};

free_cache* free_cache_create(local_pool* lp);
void free_cache_destroy(free_cache* cache);
void free_cache_put(free_cache* cache, void* slot);
// Hands the n slots on at once, leaving the held ones in the cache.
void free_cache_put_bulk(free_cache* cache, void** slots, int n);
