#include "daemon/placeholders.h"

#include <cstdlib>

#include "common/ThreadMonitor.h"
#include "common/ThreadUtils.h"
#include "device/nk_bridge.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hip_signals.h"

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
    free(record);
    return nullptr;
}

} // namespace

void* hipd_main(void*)
{
    nk_clog(BasicLog::INFO, "hipd_main entry, calling main_loop right away\n");
    init_signal_handlers(!HCNF.nodrik_allow_core_dump);
    // Signals are polled until shutdown turns the dataplane off, so a stop
    // signal that arrives while the main thread is still noticing an earlier
    // one is handled (and reported) too.
    while (is_dataplane_on()) {
        hip_handle_signals();
        sleepMicros(50000);
    }
    hip_handle_signals();
    return nullptr;
}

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

void hip_cb_set_uauth(const hip_hit&, int) {}

void hip_cb_close_hit(void*, const hip_hit&) {}
