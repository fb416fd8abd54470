#pragma once

// What the SADB's files share: the two tables and their locks.

#include "datapath/sadb.h"

extern hip_sadb_entry* hip_sadb[HIP_SADB_SIZE];
extern pthread_rwlock_t hip_sadb_locks[HIP_SADB_SIZE];
extern hip_sadb_dst_entry* hip_sadb_dst[HIP_SADB_SIZE];
extern pthread_rwlock_t hip_sadb_dst_locks[HIP_SADB_SIZE];

inline uint32_t sadb_spi_bucket(uint32_t spi)
{
    return spi & HIP_SADB_MASK;
}

// The live entry with the SPI (or, with marked, the marked one) in its bucket;
// the caller holds the bucket lock.
hip_sadb_entry* sadb_find_in_bucket(uint32_t spi, bool marked, const char* caller);
// Removes the entry's own address-table keys (LSI and destination HIT, or the
// HIT pair of an incoming relay entry).
void sadb_remove_mappings(hip_sadb_entry* entry);
// After an entry was linked into or unlinked from the table.
void sadb_generation_next();
// Moves an entry that left both tables to the retire list.
void sadb_retire(hip_sadb_entry* entry);
// Frees every retired entry regardless of readers (shutdown).
void sadb_free_retired();
// Forgets queued deletions and the owner (shutdown).
void sadb_clear_pending();
// Runs the deletions still queued; the expiry scan calls it every second.
void sadb_run_pending_deletes(void* owner, int64_t now);
