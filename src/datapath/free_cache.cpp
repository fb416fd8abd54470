// A one-thread cache of returned slots that hands them to the local_pool 20
// at a time.

#include "datapath/bufpool.h"

#include <cstdlib>

free_cache* free_cache_create(local_pool* lp)
{
    auto* cache = static_cast<free_cache*>(calloc(1, sizeof(free_cache)));
    if (cache)
        cache->pool = lp;
    return cache;
}

void free_cache_destroy(free_cache* cache)
{
    if (!cache)
        return;
    local_pool_put_bulk(cache->pool, cache->slots, cache->count);
    free(cache);
}

void free_cache_put(free_cache* cache, void* slot)
{
    if (cache->count == FREE_CACHE_SIZE) {
        local_pool_put_bulk(cache->pool, cache->slots, FREE_CACHE_SIZE);
        cache->count = 0;
    }
    cache->slots[cache->count++] = slot;
}

void free_cache_put_bulk(free_cache* cache, void** slots, int n)
{
    local_pool_put_bulk(cache->pool, slots, n);
}
