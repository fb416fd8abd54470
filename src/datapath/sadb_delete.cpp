// Deferred deletion of SADB entries: hipd queues an SPI, the thread that owns
// the SADB's timerset marks the entry (lookups stop returning it), hands it to
// its packet path, and that path unlinks it; the memory goes back once no
// reader can hold the entry (sadb_reclaim.cpp).
//
// The queue of SPIs has no bound, unlike the timerset's pending list: a
// deletion that the timerset cannot take waits for the next expiry scan
// instead of being lost, so a closed tunnel's keys never stay in use.

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <openssl/crypto.h>

#include "datapath/lsi_buffer.h"
#include "datapath/sadb_internal.h"
#include "datapath/sadb_state.h"
#include "datapath/timerset.h"
#include "device/nk_bridge.h"
#include "hip/hip_util.h"

namespace {

struct pending_delete {
    uint32_t spi;
    bool marked; // marked before, but the hand-over failed
};

std::mutex g_pending_mutex;
std::vector<pending_delete> g_pending;
bool g_armed = false; // a "sadb delete" one-shot is waiting in the timerset
timerset* g_tset = nullptr;
sadb_handover_fn g_handover = nullptr;

// With g_pending_mutex held.
void arm_locked()
{
    if (!g_armed && g_tset && !g_pending.empty())
        g_armed = timerset_add_oneshot(g_tset, "sadb delete", 0, hip_sadb_mark_for_deletion_callback_pkt_path,
                                       nullptr) != nullptr;
}

// Marks the entry and hands it over; false when it must be tried again.
bool mark_and_hand_over(void* owner, const pending_delete& item)
{
    const char* caller = "hip_sadb_mark_for_deletion_callback_pkt_path";
    pthread_rwlock_t* bucket_lock = &hip_sadb_locks[sadb_spi_bucket(item.spi)];
    if (hip_rdlock(bucket_lock, caller) != 0) {
        nk_clog_error("%s: failed to mark SADB entry for deletion.\n", caller);
        return false;
    }
    hip_sadb_entry* e = sadb_find_in_bucket(item.spi, item.marked, caller);
    if (!e) {
        hip_unlock(bucket_lock, caller);
        return true;
    }
    if (hip_wrlock(&e->entry_lock, caller) != 0) {
        nk_clog_error("%s: failed to mark SADB entry for deletion.\n", caller);
        hip_unlock(bucket_lock, caller);
        return false;
    }
    e->delete_flag.store(1, std::memory_order_release);
    hip_unlock(&e->entry_lock, caller);
    hip_unlock(bucket_lock, caller);
    // Only this thread removes entries, so e stays linked until handed over.
    if (!g_handover) {
        hip_sadb_remove_entry(e);
        return true;
    }
    return g_handover(owner, e) == 0;
}

} // namespace

void hip_sadb_set_owner(timerset* tset, sadb_handover_fn handover)
{
    std::lock_guard<std::mutex> guard(g_pending_mutex);
    g_tset = tset;
    g_handover = handover;
    g_armed = false;
    if (tset) {
        if (!timerset_add_periodic(tset, "expire_sadb", SADB_EXPIRE_INTERVAL_US, expire_sadb, nullptr))
            nk_clog_error("%s: cannot add the expiry timer\n", "hip_sadb_set_owner");
        arm_locked();
    }
}

void sadb_clear_pending()
{
    std::lock_guard<std::mutex> guard(g_pending_mutex);
    g_pending.clear();
    g_armed = false;
    g_tset = nullptr;
    g_handover = nullptr;
}

int hip_sadb_schedule_delete(uint32_t spi)
{
    std::lock_guard<std::mutex> guard(g_pending_mutex);
    try {
        g_pending.push_back({spi, false});
    } catch (const std::bad_alloc&) {
        nk_clog_error("%s: cannot queue SPI 0x%08x for deletion\n", "hip_sadb_schedule_delete", spi);
        return -1;
    }
    arm_locked();
    return 0;
}

void sadb_run_pending_deletes(void* owner, int64_t)
{
    std::vector<pending_delete> work;
    {
        std::lock_guard<std::mutex> guard(g_pending_mutex);
        work.swap(g_pending);
        g_armed = false;
    }
    std::vector<pending_delete> retry;
    for (const pending_delete& item : work) {
        if (!mark_and_hand_over(owner, item))
            retry.push_back({item.spi, true});
    }
    std::lock_guard<std::mutex> guard(g_pending_mutex);
    g_pending.insert(g_pending.end(), retry.begin(), retry.end());
    arm_locked();
}

void hip_sadb_mark_for_deletion_callback_pkt_path(void* owner, void*, int64_t now)
{
    sadb_run_pending_deletes(owner, now);
}

void sadb_remove_mappings(hip_sadb_entry* e)
{
    if (e->direction == SADB_ENTRY_DIR_IN && e->mode == SADB_MODE_RELAY) {
        sockaddr_storage pair;
        relay_hitpair_addr(&pair, reinterpret_cast<sockaddr*>(&e->src_hit), reinterpret_cast<sockaddr*>(&e->dst_hit));
        hip_sadb_delete_dst_entry(reinterpret_cast<sockaddr*>(&pair), e);
    } else if (e->direction == SADB_ENTRY_DIR_OUT) {
        if (e->lsi.ss_family != 0)
            hip_sadb_delete_dst_entry(reinterpret_cast<sockaddr*>(&e->lsi), e);
        if (e->dst_hit.ss_family != 0)
            hip_sadb_delete_dst_entry(reinterpret_cast<sockaddr*>(&e->dst_hit), e);
    }
}

void hip_sadb_remove_entry(hip_sadb_entry* entry)
{
    const char* caller = "hip_sadb_delete_entry";
    pthread_rwlock_t* bucket_lock = &hip_sadb_locks[sadb_spi_bucket(entry->spi)];
    if (hip_wrlock(bucket_lock, caller) != 0) {
        nk_clog_error("%s: failed to delete SADB entry.\n", caller);
        return;
    }
    bool linked = false;
    for (hip_sadb_entry** link = &hip_sadb[sadb_spi_bucket(entry->spi)]; *link; link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            linked = true;
            break;
        }
    }
    hip_unlock(bucket_lock, caller);
    // An entry handed over twice is removed once.
    if (!linked)
        return;
    sadb_generation_next();
    // Read before the entry may be freed by the reclamation below.
    int relay_flag = entry->direction == SADB_ENTRY_DIR_IN && entry->mode == SADB_MODE_RELAY ? 1 : 0;
    sadb_remove_mappings(entry);
    // The LSI's waiting frames go with the SA at the next expiry run.
    lsi_buffer_sa_removed(reinterpret_cast<sockaddr*>(&entry->lsi));
    sadb_retire(entry);
    hip_sadb_reclaim();
    sadb_state_changed(relay_flag);
}

int hip_sadb_delete_entry(hip_sadb_entry* e)
{
    if (hip_wrlock(&e->entry_lock, "hip_sadb_delete_entry") != 0) {
        nk_clog_error("%s: failed to delete SADB entry.\n", "hip_sadb_delete_entry");
        return -1;
    }
    delete e->src_addrs;
    delete e->dst_addrs;
    OPENSSL_clear_free(e->a_key, e->a_keylen);
    OPENSSL_clear_free(e->e_key, e->e_keylen);
    OPENSSL_clear_free(e->aes_key, sizeof(AES_KEY));
    BN_clear_free(e->gcm_iv_counter);
    EVP_CIPHER_CTX_free(e->cipher_ctx);
    EVP_MAC_CTX_free(e->mac_ctx);
    hip_unlock(&e->entry_lock, "hip_sadb_delete_entry");
    pthread_rwlock_destroy(&e->entry_lock);
    delete e;
    return 0;
}
