#pragma once

// The per-batch SA cache of the packet paths: 16 slots of (key, entry or none)
// that spare repeated SADB lookups of the same LSI (outgoing) or SPI word
// (incoming) within one batch. A key may sit in slots h, h + 1 and h + 2.

#include <cstdint>

struct hip_sadb_entry;

struct sa_cache {
    uint32_t key[16];
    hip_sadb_entry* entry[16];
    bool used[16];
};

inline int sa_cache_slot(uint32_t v)
{
    uint32_t x = (v ^ (v >> 16)) & 0xffff;
    x = ((x >> 8) ^ x) & 0xff;
    return static_cast<int>((x ^ (x >> 4)) & 0xf);
}

// True with *entry (possibly none) when the key was looked up in this batch.
inline bool sa_cache_find(const sa_cache& cache, uint32_t key, hip_sadb_entry** entry)
{
    int h = sa_cache_slot(key);
    for (int i = 0; i < 3; i++) {
        int slot = (h + i) & 0xf;
        if (!cache.used[slot])
            return false;
        if (cache.key[slot] == key) {
            *entry = cache.entry[slot];
            return true;
        }
    }
    return false;
}

inline void sa_cache_store(sa_cache& cache, uint32_t key, hip_sadb_entry* entry)
{
    int h = sa_cache_slot(key);
    for (int i = 0; i < 3; i++) {
        int slot = (h + i) & 0xf;
        if (!cache.used[slot] || cache.key[slot] == key) {
            cache.used[slot] = true;
            cache.key[slot] = key;
            cache.entry[slot] = entry;
        }
    }
}
