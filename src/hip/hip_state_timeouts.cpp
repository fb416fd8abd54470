// What time alone does to associations: R2_SENT becomes ESTABLISHED or
// closes, idle or unacknowledged ESTABLISHED associations close or send a
// keepalive, CLOSING, CLOSED, E_FAILED and RELAYED records are freed, and
// expired peer locators get an address check. hip.conf takes `ual`, `msl`
// and `failure_timeout` as any int, so the waits made of them are summed in
// 64 bits.

#include <cstdlib>

#include "device/nk_bridge.h"
#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_update.h"
#include "hip/hip_util.h"
#include "hip/hipd_main.h"

namespace {

// kRecentUseMicros: an association used in both directions within the last two seconds skips the
// SA checks, the idle close and the keepalive in established.
constexpr int64_t kSecond = 1000000;
constexpr int64_t kRecentUseMicros = 2 * kSecond;
constexpr const char* kFunction = "hip_handle_state_timeouts";

// Returns whole seconds between a microsecond timestamp and now, truncated toward zero, so 2.9 s
// counts as 2.
int64_t secondsSince(uint64_t then, int64_t now)
{
    return (now - static_cast<int64_t>(then)) / kSecond;
}

// An SA that never carried data counts as idle.
bool idleFor(uint64_t last_use, int seconds, int64_t now)
{
    return last_use == 0 || secondsSince(last_use, now) >= seconds;
}

// The SAs are deleted before CLOSE is sent, and the CLOSING state makes closingOrClosed free the
// record after msl plus ual seconds.
void closeOnTimeout(hipd_ctx* ctx, hip_assoc* assoc)
{
    log_assoc_event(BasicLog::NOTICE, "Close initiated (timeout)", assoc, true, true);
    delete_associations(assoc, 0, 0);
    hip_send_close(ctx, assoc, 0);
    set_state(assoc, CLOSING);
}

void toUnassociated(hip_assoc* assoc)
{
    set_state(assoc, UNASSOCIATED);
    free_hip_assoc(assoc);
}

// The checks run in a fixed order: an SA error closes; incoming ESP establishes; outgoing-only
// traffic closes once outgoing has been idle ual seconds; with no traffic, 2 times failure_timeout
// seconds establishes, otherwise ual seconds closes. With failure_timeout 10 and ual 60, 20 s
// without traffic gives ESTABLISHED, so the ual branch is reached only when ual is below twice
// failure_timeout.
void r2Sent(hipd_ctx* ctx, hip_assoc* assoc, int index, int64_t now)
{
    int in = check_last_used(assoc, HIP_SA_INCOMING);
    int out = check_last_used(assoc, HIP_SA_OUTGOING);
    if (in < 0 || out < 0) {
        nk_clog(BasicLog::WARNING, "%s: HIP association %d closing due to SA error.\n", kFunction, index);
        closeOnTimeout(ctx, assoc);
    } else if (in > 0) {
        set_state(assoc, ESTABLISHED);
        nk_clog(BasicLog::INFO, "HIP association %d moved from R2_SENT=>ESTABLISHED due to incoming ESP data.\n",
                index);
        clear_retransmission(assoc);
    } else if (out > 0) {
        if (idleFor(assoc->use_time_out, HCNF.ual, now))
            closeOnTimeout(ctx, assoc);
    } else if (secondsSince(assoc->state_time, now) >= 2 * int64_t {HCNF.failure_timeout}) {
        set_state(assoc, ESTABLISHED);
        nk_clog(BasicLog::INFO,
                "HIP association %d moved from R2_SENT=>ESTABLISHED due to exchange completion timeout (%lld).\n",
                index, static_cast<long long>(2 * int64_t {HCNF.failure_timeout}));
        clear_retransmission(assoc);
    } else if (secondsSince(assoc->state_time, now) >= HCNF.ual) {
        closeOnTimeout(ctx, assoc);
    }
}

const char* peerAddress(const hip_assoc* assoc)
{
    return assoc->peer_hi != nullptr ? hip_addr_to_str(reinterpret_cast<const sockaddr*>(&assoc->peer_hi->addrs.addr))
                                     : "<null>";
}

// The own UPDATE in progress. True when the record is done for this pass.
bool ownRekey(hipd_ctx* ctx, hip_assoc* assoc, int index, int64_t now, bool* finished)
{
    rekey_state* rekey = assoc->rekey;
    bool peerSpiKnown = assoc->peer_rekey != nullptr && assoc->peer_rekey->new_spi != 0;
    // The timeout applies while the ack or the peer's new SPI is still missing, and a random
    // offset of -3 to 3 s spreads it across associations. With failure_timeout 10 and offset -3,
    // an age of 8 s already times out.
    int64_t age = secondsSince(rekey->time, now);
    if ((rekey->need_ack || !peerSpiKnown) && age > int64_t {HCNF.failure_timeout} + random_int(-3, 3)) {
        log_assoc_event(BasicLog::NOTICE, "UPDATE not acknowledged (timeout)", assoc, true, true);
        // A failed relay handoff and an unanswered address check drop only the UPDATE record and
        // keep the association; any other unacknowledged UPDATE sends CLOSE and frees the record.
        if (rekey->handoff) {
            nk_clog(BasicLog::INFO, "Relay handoff failed - keeping current association (via %s)\n",
                    peerAddress(assoc));
            free_rekey_state(assoc, true);
            return true;
        }
        if (rekey->addr_check) {
            // The old path still works; a check sent where a replayed packet
            // came from must not end the tunnel.
            nk_clog(BasicLog::INFO, "Address check not answered - keeping current peer address %s\n",
                    peerAddress(assoc));
            free_rekey_state(assoc, true);
            clear_retransmission(assoc);
            return true;
        }
        nk_clog(BasicLog::WARNING,
                "HIP association %d %s=>UNASSOCIATED due to UPDATE not acknowledged %lld s timeout.\n", index,
                hip_state_name(assoc), static_cast<long long>(age));
        hip_send_close(ctx, assoc, 0);
        set_state(assoc, UNASSOCIATED);
        delete_associations(assoc, 0, 0);
        free_hip_assoc(assoc);
        return true;
    }
    // With the ack in and the peer's SPI known, the rekey completes. finished makes established
    // clear the retransmission after its own checks, but only if it does not return early.
    if (peerSpiKnown && !rekey->need_ack) {
        hip_finish_rekey(assoc);
        *finished = true;
    }
    return false;
}

void established(hipd_ctx* ctx, hip_assoc* assoc, int index, int64_t now)
{
    bool finished = false;
    if (assoc->rekey != nullptr && ownRekey(ctx, assoc, index, now, &finished))
        return;
    // RELAY_HANDOFF_HANDLED ends this record's pass. RELAY_HANDOFF_CLOSE is acted on after the SA
    // and idle checks when traffic is not recent, and at once when it is.
    int handoff = relay_handoff_check(ctx, assoc, now);
    if (handoff == RELAY_HANDOFF_HANDLED)
        return;
    // An unused direction has a timestamp of 0, so now minus 0 is large and that direction never
    // counts as recent.
    bool recentIn = now - static_cast<int64_t>(assoc->use_time_in) < kRecentUseMicros;
    bool recentOut = now - static_cast<int64_t>(assoc->use_time_out) < kRecentUseMicros;
    if (!recentIn || !recentOut) {
        if (check_last_used(assoc, HIP_SA_INCOMING) < 0) {
            nk_clog(BasicLog::WARNING, "%s: closing due to SA error (in).\n", kFunction);
            closeOnTimeout(ctx, assoc);
            return;
        }
        if (check_last_used(assoc, HIP_SA_OUTGOING) < 0) {
            nk_clog(BasicLog::WARNING, "%s: closing due to SA error (out).\n", kFunction);
            closeOnTimeout(ctx, assoc);
            return;
        }
        // Idle closing applies only when no autoconnect interval is set or when the peer's
        // keepalive mode is 'n'; otherwise an idle association just keeps sending keepalives.
        bool notifyKeepalives = assoc->peer_hi != nullptr && assoc->peer_hi->keepalive_mode == 'n';
        if (HCNF.peer_autoconnect_interval == 0 || notifyKeepalives) {
            // idleFor treats a never-used association as idle at once, so it must also have spent
            // ual seconds in its state. With ual 60 and ESTABLISHED 30 s ago without data, it is
            // not closed yet.
            bool neverUsed = assoc->use_time_in == 0 && assoc->use_time_out == 0;
            if (idleFor(assoc->use_time_in, HCNF.ual, now) && idleFor(assoc->use_time_out, HCNF.ual, now) &&
                (!neverUsed || secondsSince(assoc->state_time, now) >= HCNF.ual)) {
                closeOnTimeout(ctx, assoc);
                return;
            }
        }
        if (handoff == RELAY_HANDOFF_CLOSE) {
            closeOnTimeout(ctx, assoc);
            return;
        }
        // A keepalive goes out on every pass in which either direction was quiet for 2 s and
        // nothing above closed the association.
        hip_send_keepalive(ctx, assoc, now, nullptr, nullptr);
    } else if (handoff == RELAY_HANDOFF_CLOSE) {
        closeOnTimeout(ctx, assoc);
        return;
    }
    if (finished)
        clear_retransmission(assoc);
}

void closingOrClosed(hip_assoc* assoc, int index, int64_t now)
{
    const int64_t msl = HCNF.msl;
    // CLOSING waits msl plus ual seconds and CLOSED waits twice msl plus ual; msl 30 and ual 60
    // give 90 and 120 s.
    const int64_t wait = (assoc->state == CLOSING ? msl : 2 * msl) + HCNF.ual;
    if (secondsSince(assoc->state_time, now) < wait)
        return;
    if (hip_detail(BasicLog::DEBUG))
        nk_clog(BasicLog::INFO, "HIP association %d moved from %s=>UNASSOCIATED\n", index, hip_state_name(assoc));
    toUnassociated(assoc);
}

void failed(hip_assoc* assoc, int index, int64_t now)
{
    // With failure_timeout 10, the offset frees the record after 7 to 13 seconds in E_FAILED.
    const int64_t timeout = int64_t {HCNF.failure_timeout} + random_int(-3, 3);
    if (secondsSince(assoc->state_time, now) < timeout)
        return;
    set_state(assoc, UNASSOCIATED);
    if (hip_detail(BasicLog::DEBUG))
        nk_clog(BasicLog::INFO, "HIP association %d moved from E_FAILED=>UNASSOCIATED (%lld s timeout)\n", index,
                static_cast<long long>(timeout));
    free_hip_assoc(assoc);
}

// True when the record was cleaned up (which ends the pass).
bool relayed(hip_assoc* assoc, int64_t now)
{
    // A RELAYED record that carried data expires once both directions have been idle ual seconds;
    // one that never carried data expires ual seconds after entering the state.
    bool carried = check_last_used(assoc, HIP_SA_INCOMING) > 0 || check_last_used(assoc, HIP_SA_OUTGOING) > 0;
    bool expired = carried ? idleFor(assoc->use_time_in, HCNF.ual, now) && idleFor(assoc->use_time_out, HCNF.ual, now)
                           : secondsSince(assoc->state_time, now) >= HCNF.ual;
    if (!expired)
        return false;
    nk_clog(BasicLog::INFO, "%s: cleaning up RELAYED connection for SPIs: 0x%08x, 0x%08x\n", kFunction, assoc->spi_in,
            assoc->spi_out);
    delete_associations(assoc, 0, 0);
    toUnassociated(assoc);
    return true;
}

void expireLocators(hipd_ctx* ctx, hip_assoc* assoc, int64_t now)
{
    // Walks the peer's locator chain, starting from the first entry held inside peer_hi.
    for (addr_entry* locator = &assoc->peer_hi->addrs; locator != nullptr; locator = locator->next) {
        // A lifetime of 0 means the locator never expires, and an already deprecated locator is
        // not checked again.
        if (locator->lifetime == 0 || locator->status == ADDR_DEPRECATED ||
            secondsSince(locator->creation_time, now) < locator->lifetime)
            continue;
        locator->status = ADDR_DEPRECATED;
        nk_clog(BasicLog::INFO, "Locator %s has expired after %d seconds, performing address check.\n",
                hip_addr_to_str(reinterpret_cast<const sockaddr*>(&locator->addr)),
                static_cast<int>(secondsSince(locator->creation_time, now)));
        // Only one UPDATE record exists at a time: during a rekey the locator is still deprecated,
        // but no address check is sent for it.
        if (assoc->rekey != nullptr)
            continue;
        assoc->rekey = new_update_record(assoc, 0, now);
        if (assoc->rekey == nullptr) {
            nk_clog(BasicLog::ERROR, "%s: malloc error\n", kFunction);
            continue;
        }
        // A fresh nonce is stored on the locator before the UPDATE is sent to its address.
        random_bytes(&locator->nonce, sizeof locator->nonce);
        hip_send_update(ctx, assoc, nullptr, nullptr, reinterpret_cast<const sockaddr*>(&locator->addr),
                        "(addr-check)");
    }
}

} // namespace

void hip_handle_state_timeouts(hipd_ctx* ctx, int64_t now)
{
    for (int i = 0; i < num_hip_assocs; ++i) {
        hip_assoc* assoc = &hip_assoc_table[i];
        switch (assoc->state) {
        case R2_SENT:
            r2Sent(ctx, assoc, i, now);
            break;
        case ESTABLISHED:
            established(ctx, assoc, i, now);
            break;
        case CLOSING:
        case CLOSED:
            closingOrClosed(assoc, i, now);
            break;
        case E_FAILED:
            failed(assoc, i, now);
            break;
        case RELAYED:
            // Returning here ends the whole pass, so later records and the locator pass wait until
            // the next call.
            if (relayed(assoc, now))
                return;
            break;
        default:
            break;
        }
    }
    // This runs after the state pass, so records moved to UNASSOCIATED there are skipped.
    for (int i = 0; i < num_hip_assocs; ++i) {
        hip_assoc* assoc = &hip_assoc_table[i];
        if (assoc->state != UNASSOCIATED && assoc->peer_hi != nullptr)
            expireLocators(ctx, assoc, now);
    }
}
