// The SADB's expiry scan, run every second on the thread that owns its
// timerset. An expired entry is not deleted here: hipd is asked to rekey or
// close its association, and the entry's expiry moves one lifetime on, so it
// asks once per lifetime. Idle relay entries, which hipd does not rekey, are
// deleted. At most 15 of each kind per run keep one run short.

#include <arpa/inet.h>

#include "hip/espsp.h"
#include "datapath/sadb_internal.h"
#include "datapath/sadb_state.h"

namespace {

struct expire_scan {
    int64_t now;
    uint32_t relay[SADB_EXPIRE_BATCH];
    int relay_count;
    uint32_t rekey[SADB_EXPIRE_BATCH];
    int rekey_count;
};

int note_expired(hip_sadb_entry* e, void* data)
{
    auto* scan = static_cast<expire_scan*>(data);
    if (e->exp_time.load() >= scan->now)
        return SADB_VISIT_CONTINUE;
    if (e->mode == SADB_MODE_RELAY) {
        bool in_use = e->last_used.load() + e->lifetime > scan->now;
        if (!in_use && scan->relay_count < SADB_EXPIRE_BATCH) {
            e->exp_time.store(scan->now + e->lifetime);
            scan->relay[scan->relay_count++] = e->spi;
        }
    } else if (scan->rekey_count < SADB_EXPIRE_BATCH) {
        e->exp_time.store(scan->now + e->lifetime);
        scan->rekey[scan->rekey_count++] = e->spi;
    }
    bool full = scan->relay_count == SADB_EXPIRE_BATCH && scan->rekey_count == SADB_EXPIRE_BATCH;
    return full ? SADB_VISIT_STOP : SADB_VISIT_CONTINUE;
}

} // namespace

int expire_sadb(void* owner, void*, int64_t now)
{
    expire_scan scan {};
    scan.now = now;
    apply_to_each_sa_safely(note_expired, &scan);
    for (int i = 0; i < scan.relay_count; i++)
        hip_sadb_schedule_delete(scan.relay[i]);
    for (int i = 0; i < scan.rekey_count; i++)
        esp_start_expire(htonl(scan.rekey[i]));
    // Deletions the timerset could not take, and memory no reader holds any more.
    sadb_run_pending_deletes(owner, now);
    hip_sadb_reclaim();
    sadb_state_flush();
    return 1;
}
