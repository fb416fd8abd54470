/*
 * Gives the daemon's datapath threads placeholder bodies. Each create function keeps only the
 * monitor entry, storing it in a calloc'd record, or returns null when allocation fails. Each
 * thread function runs idle on such a record: it beats the entry every 100000 microseconds while
 * hipd_is_running() holds, then frees the record.
 */
#include "daemon/placeholders.h"

#include <cstdlib>

#include "common/ThreadMonitor.h"
#include "common/ThreadUtils.h"
#include "hip/hip_globals.h"

namespace {

struct IdleThread {
    threadmon_entry* entry;
};

void* idleRecord(threadmon_entry* entry)
{
    auto* record = static_cast<IdleThread*>(calloc(1, sizeof(IdleThread)));
    if (record != nullptr)
        record->entry = entry;
    return record;
}

void* idle(void* arg)
{
    auto* record = static_cast<IdleThread*>(arg);
    while (hipd_is_running()) {
        threadmon_beat(record->entry);
        sleepMicros(100000);
    }
    // The thread frees the record it was given, so a record goes to one thread function only and
    // is not freed by its creator.
    free(record);
    return nullptr;
}

} // namespace


void* reader_create(int, local_pool*, threadmon_entry* entry, bulk_queue**, int, const io_channel*, int)
{
    return idleRecord(entry);
}

void* worker_create(int, local_pool*, threadmon_entry* entry, bulk_queue*, bulk_queue**, int)
{
    return idleRecord(entry);
}

void* io_worker_create(int, local_pool*, threadmon_entry* entry, bulk_queue*, const io_channel*, int)
{
    return idleRecord(entry);
}

void* writer_create(int, local_pool*, threadmon_entry* entry, bulk_queue*, const io_channel*, int)
{
    return idleRecord(entry);
}

void* reader_thread(void* record)
{
    return idle(record);
}

void* worker_thread(void* record)
{
    return idle(record);
}

void* io_worker_thread(void* record)
{
    return idle(record);
}

void* writer_thread(void* record)
{
    return idle(record);
}
