// Quiescent-state reclamation of removed SADB entries.
//
// Datapath threads use looked-up entries without locks for the length of a
// batch, so a removed entry may still be in use on another thread. Each such
// thread registers a slot and stores the current epoch in it between batches
// (a quiescent state: it holds no entry then). Retiring an entry, after it
// left both tables, advances the epoch to E; the entry is freed once every
// registered slot has seen E or later, i.e. each reader has finished the batch
// that might have found it. Readers pay one store per batch and nothing per
// packet; the cost of waiting falls on the thread that removes.

#include <atomic>
#include <mutex>

#include "datapath/sadb_internal.h"

namespace {

struct alignas(64) reader_slot {
    std::atomic<bool> used {false};
    std::atomic<uint64_t> seen {0}; // 0 while the slot holds no reader
};

reader_slot g_readers[HIP_SADB_MAX_READERS];
std::atomic<uint64_t> g_epoch {1};
std::mutex g_retire_mutex;
hip_sadb_entry* g_retired = nullptr;
int g_retired_count = 0;

// Takes every entry off the retire list that the predicate allows.
template <typename Safe>
hip_sadb_entry* take_retired(Safe safe)
{
    hip_sadb_entry* taken = nullptr;
    std::lock_guard<std::mutex> guard(g_retire_mutex);
    for (hip_sadb_entry** link = &g_retired; *link;) {
        hip_sadb_entry* e = *link;
        if (safe(e)) {
            *link = e->retired_next;
            e->retired_next = taken;
            taken = e;
            g_retired_count--;
        } else {
            link = &e->retired_next;
        }
    }
    return taken;
}

int free_list(hip_sadb_entry* e)
{
    int freed = 0;
    while (e) {
        hip_sadb_entry* next = e->retired_next;
        hip_sadb_delete_entry(e);
        freed++;
        e = next;
    }
    return freed;
}

} // namespace

int hip_sadb_reader_register()
{
    for (int i = 0; i < HIP_SADB_MAX_READERS; i++) {
        bool expected = false;
        if (g_readers[i].used.compare_exchange_strong(expected, true)) {
            g_readers[i].seen.store(g_epoch.load());
            return i;
        }
    }
    return -1;
}

void hip_sadb_reader_quiescent(int reader)
{
    if (reader >= 0 && reader < HIP_SADB_MAX_READERS)
        g_readers[reader].seen.store(g_epoch.load());
}

void hip_sadb_reader_unregister(int reader)
{
    if (reader < 0 || reader >= HIP_SADB_MAX_READERS)
        return;
    g_readers[reader].seen.store(0);
    g_readers[reader].used.store(false);
}

void sadb_retire(hip_sadb_entry* entry)
{
    std::lock_guard<std::mutex> guard(g_retire_mutex);
    entry->retired_epoch = g_epoch.fetch_add(1) + 1;
    entry->retired_next = g_retired;
    g_retired = entry;
    g_retired_count++;
}

int hip_sadb_reclaim()
{
    uint64_t oldest = UINT64_MAX;
    for (const reader_slot& slot : g_readers) {
        uint64_t seen = slot.seen.load();
        if (seen != 0 && seen < oldest)
            oldest = seen;
    }
    return free_list(take_retired([oldest](const hip_sadb_entry* e) { return e->retired_epoch <= oldest; }));
}

void sadb_free_retired()
{
    free_list(take_retired([](const hip_sadb_entry*) { return true; }));
}

int hip_sadb_retired_count()
{
    std::lock_guard<std::mutex> guard(g_retire_mutex);
    return g_retired_count;
}
