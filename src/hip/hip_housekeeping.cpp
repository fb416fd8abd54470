// The housekeeping of the hipd loop, at least once a second: everything that
// runs on time rather than on a packet.

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "common/StatusVars.h"
#include "device/nk_bridge.h"
#include "hip/dh_cache.h"
#include "hip/hip_assoc.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_datapath.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_output.h"
#include "hip/hip_sadb_reports.h"
#include "hip/hip_util.h"
#include "hip/hip_output.h"
#include "hip/hip_sadb_reports.h"
#include "hip/hipd_main.h"
#include "hip/r1_cache.h"

namespace {

constexpr int64_t kSecond = 1000000;

int64_t secondsSince(int64_t then, int64_t now)
{
    return (now - then) / kSecond;
}

bool isUsed(const hip_assoc& assoc)
{
    return assoc.state != UNASSOCIATED;
}

// Closing on the plug-in's request: the association is gone afterwards.
void closeAndFree(hipd_ctx* ctx, hip_assoc* assoc, const char* event)
{
    if (assoc->state != CLOSING && assoc->state != CLOSED)
        hip_send_close(ctx, assoc, 0);
    log_assoc_event(BasicLog::NOTICE, event, assoc, true, true);
    delete_associations(assoc, 0, 0);
    set_state(assoc, UNASSOCIATED);
    free_hip_assoc(assoc);
}

void sendUauthToken(hipd_ctx* ctx, int64_t now)
{
    char token[HIPD_UAUTH_TOKEN_MAX] = {};
    int len = hipcfg_getUpdatedUauthToken(token, sizeof token);
    if (len > 0 && len <= HIPD_UAUTH_TOKEN_MAX) {
        for (int i = 0; i < num_hip_assocs; ++i) {
            hip_assoc* assoc = &hip_assoc_table[i];
            if (assoc->state != R2_SENT && assoc->state != ESTABLISHED)
                continue;
            assoc->uauth_token = token;
            assoc->uauth_token_len = len;
            hip_send_keepalive(ctx, assoc, now, nullptr, nullptr);
            assoc->uauth_token = nullptr;
            assoc->uauth_token_len = 0;
        }
    }
    // The token is a credential: it does not stay on the stack.
    OPENSSL_cleanse(token, sizeof token);
}

void closeRequested(hipd_ctx* ctx)
{
    hip_hit hit {};
    if (hipcfg_getAssociationsToClose(&hit) != 1)
        return;
    const hip_hit none {};
    if (hit_equal(hit, none)) {
        for (int i = 0; i < num_hip_assocs; ++i)
            if (isUsed(hip_assoc_table[i]))
                closeAndFree(ctx, &hip_assoc_table[i], "Close initiated (HIP instance deactivated)");
        return;
    }
    for (int i = 0; i < num_hip_assocs; ++i) {
        hip_assoc* assoc = &hip_assoc_table[i];
        if (isUsed(*assoc) && assoc->peer_hi != nullptr && hit_equal(assoc->peer_hi->hit, hit))
            closeAndFree(ctx, assoc, "Close initiated (HA identity updated)");
    }
    char text[INET6_ADDRSTRLEN];
    if (hit_to_str(hit, text) != 0)
        std::snprintf(text, sizeof text, "(bad HIT)");
    nk_clog(BasicLog::INFO, "deleting HI %s from peer HI list\n", text);
    remove_hi_node(&peer_hi_head, hit);
}

// When it is time: the next time a random -5..5 s around the interval, and
// whether this node may act (not a high-availability standby).
bool due(int64_t* next, int interval, int64_t now)
{
    if (interval == 0 || now < *next)
        return false;
    *next = hip_next_time(now, interval, random_int(-5, 5));
    int mode = 0;
    int active = 0;
    hipcfg_getHAState(&mode, &active);
    return mode == 0 || active != 0;
}

void probeRelays(hipd_ctx* ctx)
{
    sockaddr_storage* relays = nullptr;
    int count = 0;
    hipcfg_getMyRelays(&relays, &count);
    for (int i = 0; relays != nullptr && i < count; ++i)
        hip_send_probe(ctx, reinterpret_cast<const sockaddr*>(&relays[i]));
    free(relays);
}

void autoconnect(hipd_ctx* ctx)
{
    sockaddr_storage* peers = nullptr;
    int count = 0;
    hipcfg_getAutoConnectPeers(&peers, &count);
    for (int i = 0; peers != nullptr && i < count; ++i) {
        if (peers[i].ss_family != AF_INET6)
            continue;
        hip_hit hit;
        std::memcpy(hit.data(), &reinterpret_cast<const sockaddr_in6*>(&peers[i])->sin6_addr, HIT_SIZE);
        initiate_bex(ctx, hit, "(autoconnect)");
    }
    free(peers);
}

} // namespace

int64_t hip_next_time(int64_t now, int interval, int jitter)
{
    // In 64 bits: an interval may be as large as int holds.
    return now + (static_cast<int64_t>(interval) + jitter) * kSecond;
}

void hip_handle_cfg_requests(hipd_ctx* ctx)
{
    int requests = hipcfg_getHipdRequests(1);
    if ((requests & HIPCFG_REQ_CHECK_RELAYS) != 0)
        hip_sadb_report_relay_connections();
    if ((requests & HIPCFG_REQ_REKEY_ALL) != 0) {
        for (int i = 0; i < num_hip_assocs; ++i)
            if (hip_assoc_table[i].state == ESTABLISHED)
                initiate_rekey(ctx, &hip_assoc_table[i], "hip_handle_cfg_requests");
    }
    start_wanted_rekeys(ctx);
}

void hip_update_status_vars()
{
    // The new values are set before the stale ones go, so the status file
    // never shows the table without its count.
    static int published = -1;
    if (published < 0)
        globalstate_erase_prefix("assoc.");
    globalstate_set_int("assoc.count", num_hip_assocs);
    char name[32];
    for (int i = 0; i < num_hip_assocs; ++i) {
        const hi_node* peer = hip_assoc_table[i].peer_hi;
        char lsi[INET_ADDRSTRLEN] = "(none)";
        if (peer != nullptr)
            inet_ntop(AF_INET, &peer->lsi, lsi, sizeof lsi);
        std::snprintf(name, sizeof name, "assoc.%d", i);
        globalstate_set(name, lsi);
    }
    for (int i = num_hip_assocs; i < published; ++i) {
        std::snprintf(name, sizeof name, "assoc.%d", i);
        globalstate_erase(name);
    }
    published = num_hip_assocs;
}

void hip_housekeeping(hipd_ctx* ctx, hipd_timers* timers, int64_t now)
{
    timers->last_housekeeping = now;
    hip_retransmission_pass(ctx, now);
    hip_handle_state_timeouts(ctx, now);
    hip_handle_cfg_requests(ctx);
    hip_update_status_vars();
    sendUauthToken(ctx, now);
    hipcfg_applyUauthChanges();
    hipcfg_executeIfNeeded(ctx);
    closeRequested(ctx);

    if (HCNF.sadb_save_interval != 0 && secondsSince(timers->last_sadb_save, now) > HCNF.sadb_save_interval) {
        hip_datapath().sadb_save(0);
        timers->last_sadb_save = now;
    }
    int statsInterval = HCNF.sa_stats_interval.load();
    if (statsInterval != 0 && secondsSince(timers->last_stats, now) >= statsInterval) {
        dump_bandwidth_stats();
        timers->last_stats = now;
    }
    if (due(&timers->next_relay_probe, HCNF.relay_probe_interval.load(), now))
        probeRelays(ctx);
    if (due(&timers->next_autoconnect, HCNF.peer_autoconnect_interval, now))
        autoconnect(ctx);

    // No child is reaped here: every command the daemon starts is waited for
    // by its runner, and reaping any child would steal that runner's status.

    if (secondsSince(timers->last_r1_renewal, now) >= HCNF.r1_lifetime) {
        dh_cache_expire();
        r1_cache_regenerate();
        timers->last_r1_renewal = now;
    }
}
