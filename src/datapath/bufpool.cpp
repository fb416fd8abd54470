// The root pool: a slab allocator that owns the datapath's buffer memory.
//
// Slabs of 32 slots live in exactly one of three stacks (empty, partial, full)
// by their used bitmap. Takes prefer the last partial slab, then an empty one,
// then a new slab while the budget allows; a free that empties a slab trims the
// empty stack so that about a tenth of the slabs at most stay empty, and one
// always does, so a pool breathing around a slab boundary does not create and
// free a slab per packet.

#include "datapath/bufpool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/BasicLog.h"

namespace {

constexpr uint32_t kAllUsed = 0xffffffff;
// The slab record sits in front of its slots, in the same block.
constexpr size_t kSlabHeader = 64;

void listPush(bufpool* pool, int list, bufpool_slab* slab)
{
    bufpool_list& l = pool->lists[list];
    slab->list = list;
    slab->index = l.count;
    l.slabs[l.count++] = slab;
}

void listRemove(bufpool* pool, bufpool_slab* slab)
{
    bufpool_list& l = pool->lists[slab->list];
    bufpool_slab* last = l.slabs[--l.count];
    l.slabs[slab->index] = last;
    last->index = slab->index;
}

void listMove(bufpool* pool, bufpool_slab* slab, int list)
{
    listRemove(pool, slab);
    listPush(pool, list, slab);
}

bufpool_slab* listLast(bufpool* pool, int list)
{
    bufpool_list& l = pool->lists[list];
    return l.count > 0 ? l.slabs[l.count - 1] : nullptr;
}

// Index in by_base of the first slab whose base is above address.
int32_t upperBound(const bufpool* pool, const void* address)
{
    auto* p = static_cast<const unsigned char*>(address);
    bufpool_slab** end = pool->by_base + pool->slab_count;
    return static_cast<int32_t>(
        std::upper_bound(pool->by_base, end, p,
                         [](const unsigned char* a, const bufpool_slab* s) { return a < s->base; }) -
        pool->by_base);
}

bufpool_slab* slabOf(const bufpool* pool, const void* address)
{
    int32_t i = upperBound(pool, address);
    if (i == 0)
        return nullptr;
    bufpool_slab* slab = pool->by_base[i - 1];
    uintptr_t delta = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(slab->base);
    return delta / static_cast<uintptr_t>(slab->stride) < BUFPOOL_SLAB_SLOTS ? slab : nullptr;
}

uint32_t slotIndex(const bufpool_slab* slab, const void* address)
{
    uintptr_t delta = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(slab->base);
    return static_cast<uint32_t>(delta / static_cast<uintptr_t>(slab->stride));
}

bufpool_slab* createSlab(bufpool* pool)
{
    void* block = nullptr;
    size_t bytes = kSlabHeader + static_cast<size_t>(BUFPOOL_SLAB_SLOTS) * static_cast<size_t>(pool->stride);
    if (posix_memalign(&block, 64, bytes) != 0)
        return nullptr;
    // Not zeroed: a slot is only ever read after its owner wrote it, as with
    // every recycled buffer, and a pool that breathes around its slab count
    // would pay a slab-sized memset per refill.
    auto* slab = static_cast<bufpool_slab*>(block);
    slab->base = static_cast<unsigned char*>(block) + kSlabHeader;
    slab->used = 0;
    slab->stride = pool->stride;
    int32_t at = upperBound(pool, slab->base);
    memmove(pool->by_base + at + 1, pool->by_base + at, sizeof(bufpool_slab*) * (pool->slab_count - at));
    pool->by_base[at] = slab;
    pool->slab_count++;
    return slab;
}

void destroySlab(bufpool* pool, bufpool_slab* slab)
{
    int32_t at = upperBound(pool, slab->base) - 1;
    memmove(pool->by_base + at, pool->by_base + at + 1, sizeof(bufpool_slab*) * (pool->slab_count - at - 1));
    pool->slab_count--;
    free(slab);
}

void* takeSlot(bufpool* pool)
{
    bufpool_slab* slab = listLast(pool, BUFPOOL_PARTIAL);
    if (!slab) {
        if ((slab = listLast(pool, BUFPOOL_EMPTY))) {
            listMove(pool, slab, BUFPOOL_PARTIAL);
        } else {
            if (pool->lists[BUFPOOL_FULL].count >= pool->max_slabs || !(slab = createSlab(pool)))
                return nullptr;
            listPush(pool, BUFPOOL_PARTIAL, slab);
        }
    }
    int i = __builtin_ctz(~slab->used);
    slab->used |= 1u << i;
    if (slab->used == kAllUsed)
        listMove(pool, slab, BUFPOOL_FULL);
    return slab->base + static_cast<size_t>(i) * slab->stride;
}

void trimEmpty(bufpool* pool)
{
    bufpool_list& empty = pool->lists[BUFPOOL_EMPTY];
    while (empty.count > 1 && pool->slab_count < 10 * empty.count) {
        bufpool_slab* slab = listLast(pool, BUFPOOL_EMPTY);
        listRemove(pool, slab);
        destroySlab(pool, slab);
    }
}

} // namespace

bufpool* bufpool_create(int32_t slot_size, int32_t slot_budget)
{
    if (slot_size < 1)
        return nullptr;
    auto* pool = static_cast<bufpool*>(calloc(1, sizeof(bufpool)));
    if (!pool)
        return nullptr;
    pool->slot_size = slot_size;
    pool->stride = (slot_size + 7) & ~7;
    pool->max_slabs = std::max(slot_budget, 0) / BUFPOOL_SLAB_SLOTS;
    size_t entries = static_cast<size_t>(std::max(pool->max_slabs, 1));
    bool ok = (pool->by_base = static_cast<bufpool_slab**>(calloc(entries, sizeof(bufpool_slab*))));
    for (bufpool_list& l : pool->lists)
        ok = ok && (l.slabs = static_cast<bufpool_slab**>(calloc(entries, sizeof(bufpool_slab*))));
    if (!ok || pthread_mutex_init(&pool->lock, nullptr) != 0) {
        for (bufpool_list& l : pool->lists)
            free(l.slabs);
        free(pool->by_base);
        free(pool);
        return nullptr;
    }
    return pool;
}

void bufpool_destroy(bufpool* pool)
{
    if (!pool)
        return;
    for (int32_t i = 0; i < pool->slab_count; ++i)
        free(pool->by_base[i]);
    for (bufpool_list& l : pool->lists)
        free(l.slabs);
    free(pool->by_base);
    pthread_mutex_destroy(&pool->lock);
    free(pool);
}

void* bufpool_alloc(bufpool* pool)
{
    pthread_mutex_lock(&pool->lock);
    void* slot = takeSlot(pool);
    pthread_mutex_unlock(&pool->lock);
    return slot;
}

void bufpool_free(bufpool* pool, void* slot)
{
    pthread_mutex_lock(&pool->lock);
    bufpool_free_unlocked(pool, slot);
    pthread_mutex_unlock(&pool->lock);
}

int bufpool_alloc_bulk(bufpool* pool, void** out, int n)
{
    if (n <= 0)
        return 0;
    pthread_mutex_lock(&pool->lock);
    int got = 0;
    // Large refills take whole empty slabs in one step.
    int whole = n / BUFPOOL_SLAB_SLOTS * BUFPOOL_SLAB_SLOTS;
    bufpool_slab* slab;
    while (got < whole && (slab = listLast(pool, BUFPOOL_EMPTY))) {
        slab->used = kAllUsed;
        listMove(pool, slab, BUFPOOL_FULL);
        for (int i = 0; i < BUFPOOL_SLAB_SLOTS; ++i)
            out[got++] = slab->base + static_cast<size_t>(i) * slab->stride;
    }
    while (got < n) {
        void* slot = takeSlot(pool);
        if (!slot) {
            for (int i = 0; i < got; ++i)
                bufpool_free_unlocked(pool, out[i]);
            memset(out, 0, sizeof(void*) * n);
            got = 0;
            break;
        }
        out[got++] = slot;
    }
    pthread_mutex_unlock(&pool->lock);
    return got;
}

void bufpool_free_bulk(bufpool* pool, void** slots, int n)
{
    pthread_mutex_lock(&pool->lock);
    for (int i = 0; i < n; ++i) {
        if (slots[i]) {
            bufpool_free_unlocked(pool, slots[i]);
            slots[i] = nullptr;
        }
    }
    pthread_mutex_unlock(&pool->lock);
}

void bufpool_free_unlocked(bufpool* pool, void* slot)
{
    bufpool_slab* slab = slabOf(pool, slot);
    // A slot of an empty slab was never handed out: as much a fault as an
    // address outside every slab.
    if (!slab || slab->list == BUFPOOL_EMPTY) {
        assertFailure("bufpool", __LINE__, "false");
        return;
    }
    slab->used &= ~(1u << slotIndex(slab, slot));
    if (slab->list == BUFPOOL_FULL) {
        listMove(pool, slab, BUFPOOL_PARTIAL);
    } else if (slab->used == 0) {
        listMove(pool, slab, BUFPOOL_EMPTY);
        trimEmpty(pool);
    }
}

int bufpool_slot_state(const bufpool* pool, const void* address, uint32_t* bit)
{
    bufpool_slab* slab = slabOf(pool, address);
    if (!slab)
        return BUFPOOL_NOT_A_SLOT;
    uint32_t mask = 1u << slotIndex(slab, address);
    if (bit)
        *bit = mask;
    return (slab->used & mask) ? BUFPOOL_SLOT_IN_USE : BUFPOOL_SLOT_FREE;
}
