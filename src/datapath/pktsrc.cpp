// A thread's own cache of free slots: no lock, so taking and returning a
// buffer costs a few instructions until the cache runs empty or full, and
// then one locked step moves half of it.

#include "datapath/bufpool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

pktsrc* pktsrc_create(local_pool* lp, int32_t capacity)
{
    auto* src = static_cast<pktsrc*>(calloc(1, sizeof(pktsrc)));
    if (!src)
        return nullptr;
    src->pool = lp;
    src->capacity = std::clamp(capacity, POOL_CAPACITY_MIN, POOL_CAPACITY_MAX);
    src->slots = static_cast<void**>(calloc(src->capacity, sizeof(void*)));
    if (!src->slots) {
        free(src);
        return nullptr;
    }
    return src;
}

void pktsrc_destroy(pktsrc* src)
{
    if (!src)
        return;
    // The local_pool keeps what fits and sends the rest to the bufpool.
    local_pool_put_bulk(src->pool, src->slots, src->count);
    free(src->slots);
    free(src);
}

void* pktsrc_get(pktsrc* src)
{
    if (src->count > 0) [[likely]]
        return src->slots[--src->count];
    local_pool* lp = src->pool;
    int32_t half = src->capacity / 2;
    int got;
    pthread_mutex_lock(&lp->lock);
    if (lp->count < half) {
        pthread_mutex_unlock(&lp->lock);
        got = bufpool_alloc_bulk(lp->pool, src->slots, half);
    } else {
        lp->count -= half;
        memcpy(src->slots, lp->slots + lp->count, sizeof(void*) * half);
        pthread_mutex_unlock(&lp->lock);
        got = half;
    }
    if (got == 0)
        return local_pool_get(lp);
    src->count = half - 1;
    return src->slots[half - 1];
}

void pktsrc_put(pktsrc* src, void* slot)
{
    if (src->count == src->capacity) [[unlikely]] {
        int32_t half = src->capacity / 2;
        src->count = src->capacity - half;
        local_pool_put_bulk(src->pool, src->slots + src->count, half);
    }
    src->slots[src->count++] = slot;
}
