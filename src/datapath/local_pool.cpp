// The shared cache between the bufpool and the threads' own caches.
//
// Its lock is always taken before the bufpool's, never the other way. Refills
// and spills move half the capacity at once, so the bufpool lock is taken once
// per half cache.

#include "datapath/bufpool.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Under the local_pool lock: hands the upper half of a full cache back.
void spillUpperHalf(local_pool* lp)
{
    int32_t half = lp->capacity / 2;
    int32_t keep = lp->capacity - half;
    pthread_mutex_lock(&lp->pool->lock);
    for (int32_t i = keep; i < lp->capacity; ++i)
        bufpool_free_unlocked(lp->pool, lp->slots[i]);
    pthread_mutex_unlock(&lp->pool->lock);
    lp->count = keep;
}

// Under the lock.
void push(local_pool* lp, void* slot)
{
    if (lp->count == lp->capacity)
        spillUpperHalf(lp);
    lp->slots[lp->count++] = slot;
}

} // namespace

local_pool* local_pool_create(bufpool* pool, int32_t capacity)
{
    auto* lp = static_cast<local_pool*>(calloc(1, sizeof(local_pool)));
    if (!lp)
        return nullptr;
    lp->pool = pool;
    lp->capacity = std::clamp(capacity, POOL_CAPACITY_MIN, POOL_CAPACITY_MAX);
    lp->slots = static_cast<void**>(calloc(lp->capacity, sizeof(void*)));
    if (!lp->slots || pthread_mutex_init(&lp->lock, nullptr) != 0) {
        free(lp->slots);
        free(lp);
        return nullptr;
    }
    return lp;
}

void local_pool_destroy(local_pool* lp)
{
    if (!lp)
        return;
    bufpool_free_bulk(lp->pool, lp->slots, lp->count);
    pthread_mutex_destroy(&lp->lock);
    free(lp->slots);
    free(lp);
}

void* local_pool_get(local_pool* lp)
{
    pthread_mutex_lock(&lp->lock);
    if (lp->count > 0) {
        void* slot = lp->slots[--lp->count];
        pthread_mutex_unlock(&lp->lock);
        return slot;
    }
    int32_t half = lp->capacity / 2;
    if (bufpool_alloc_bulk(lp->pool, lp->slots, half) == half) {
        lp->count = half - 1;
        void* slot = lp->slots[half - 1];
        pthread_mutex_unlock(&lp->lock);
        return slot;
    }
    pthread_mutex_unlock(&lp->lock);
    // The bufpool may still have fewer than half a cache left.
    return bufpool_alloc(lp->pool);
}

void local_pool_put(local_pool* lp, void* slot)
{
    if (!slot)
        return;
    pthread_mutex_lock(&lp->lock);
    push(lp, slot);
    pthread_mutex_unlock(&lp->lock);
}

int local_pool_get_bulk(local_pool* lp, void** out, int n)
{
    if (n <= 0)
        return 0;
    pthread_mutex_lock(&lp->lock);
    if (lp->count < n) {
        pthread_mutex_unlock(&lp->lock);
        return bufpool_alloc_bulk(lp->pool, out, n);
    }
    for (int i = 0; i < n; ++i)
        out[i] = lp->slots[--lp->count];
    pthread_mutex_unlock(&lp->lock);
    return n;
}

void local_pool_put_bulk(local_pool* lp, void** slots, int n)
{
    if (n >= lp->capacity) {
        bufpool_free_bulk(lp->pool, slots, n);
        return;
    }
    pthread_mutex_lock(&lp->lock);
    for (int i = 0; i < n; ++i) {
        if (slots[i]) {
            push(lp, slots[i]);
            slots[i] = nullptr;
        }
    }
    pthread_mutex_unlock(&lp->lock);
}
