// The retransmission pass: every packet that awaits an answer is sent again
// when more than packet_timeout whole seconds passed since its last send, at
// most max_retries times (no back-off); then the association gives up
// according to its state.

#include <netinet/in.h>

#include <cstring>

#include "device/nk_bridge.h"
#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hip_output.h"
#include "hip/hip_peer.h"
#include "hip/hip_util.h"

namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;

// The saved packet's type: behind the marker when it went over UDP.
int savedType(const hip_rexmt& cache)
{
    int at = cache.packet[0] == 0 ? HIP_UDP_MARKER_LEN : 0;
    return cache.len >= at + HIP_HDR_LEN ? cache.packet[at + 2] : 0;
}

// The active mark moves to the next relay entry of the peer's list; false when
// none follows the active one (the mark stays cleared).
bool nextRelayEntry(hip_assoc* assoc)
{
    addr_entry* active = nullptr;
    for (addr_entry* entry = &assoc->peer_hi->addrs; entry != nullptr; entry = entry->next) {
        if (entry->if_index != ADDR_IF_RELAY)
            continue;
        if (active != nullptr) {
            entry->status = ADDR_ACTIVE;
            assoc->rexmt_cache.retransmits = 0;
            return true;
        }
        if (entry->status == ADDR_ACTIVE) {
            active = entry;
            entry->status = ADDR_NEW;
        }
    }
    return false;
}

bool probing()
{
    return HCNF.relay_probe_interval.load() != 0;
}

// Relay probing: a further relay gets its turn; false when there is none.
bool tryNextRelay(hip_assoc* assoc)
{
    if (!probing() || !nextRelayEntry(assoc))
        return false;
    nk_clog(BasicLog::NOTICE, "trying next relay in peer address list\n");
    return true;
}

void detail(const char* format, int index)
{
    if (hip_detail(BasicLog::DEBUG))
        nk_clog(BasicLog::DEBUG, format, index);
}

void giveUp(hip_assoc* assoc, int index)
{
    switch (assoc->state) {
    case I1_SENT:
        if (tryNextRelay(assoc))
            return;
        detail("HIP association %d moved from I1_SENT=>UNASSOCIATED\n", index);
        set_state(assoc, UNASSOCIATED);
        clear_retransmission(assoc);
        return;
    case I2_SENT:
        detail("HIP association %d moved from I2_SENT=>E_FAILED\n", index);
        set_state(assoc, E_FAILED);
        clear_retransmission(assoc);
        return;
    case CLOSING:
    case CLOSED:
        if (savedType(assoc->rexmt_cache) == HIP_I1 && tryNextRelay(assoc))
            return;
        clear_retransmission(assoc);
        return;
    case R2_SENT:
        return; // the R2 stays for a retransmitted I2 to be answered with
    default:
        clear_retransmission(assoc);
        return;
    }
}

void logResend(const hip_rexmt& cache, const sockaddr* src, const sockaddr* dst)
{
    if (!hip_detail(BasicLog::DEBUG))
        return;
    char from[64], to[64];
    nk_clog(BasicLog::DEBUG, "Retransmitting %s packet from %s to %s (attempt %d of %d)...\n",
            packet_type_name(savedType(cache)), sockaddr_to_str(src, from, sizeof from),
            sockaddr_to_str(dst, to, sizeof to), cache.retransmits + 1, HCNF.max_retries);
}

// An I1 goes again to every current address of the peer of the source's
// family, as the first one went to each.
void resendI1(hipd_ctx* ctx, hip_assoc* assoc, const sockaddr* src)
{
    hip_rexmt& cache = assoc->rexmt_cache;
    refresh_peer_addresses(assoc->peer_hi, true, true, true);
    for (addr_entry* entry = &assoc->peer_hi->addrs; entry != nullptr; entry = entry->next) {
        if (entry->addr.ss_family != src->sa_family || entry->status == ADDR_DELETED)
            continue;
        if (probing() && entry->if_index == ADDR_IF_RELAY && entry->status != ADDR_ACTIVE)
            continue;
        set_port_if_zero(reinterpret_cast<sockaddr*>(&entry->addr), HCNF.udp_port);
        logResend(cache, src, sockaddr_of(entry->addr));
        hip_retransmit(ctx, cache.packet, cache.len, src, sockaddr_of(entry->addr));
    }
}

void resend(hipd_ctx* ctx, hip_assoc* assoc)
{
    hip_rexmt& cache = assoc->rexmt_cache;
    sockaddr_storage& own = assoc->hi->addrs.addr;
    if (own.ss_family != cache.dst.ss_family) {
        sockaddr_storage usable {};
        if (get_preferred_local_addr(cache.dst.ss_family, &usable, nullptr) == 0) {
            own = usable;
        } else {
            char to[64];
            nk_clog(BasicLog::WARNING, "Cannot determine source address for retransmission to %s.\n",
                    sockaddr_to_str(sockaddr_of(cache.dst), to, sizeof to));
        }
    }
    if (savedType(cache) == HIP_I1) {
        resendI1(ctx, assoc, sockaddr_of(own));
        return;
    }
    logResend(cache, sockaddr_of(own), sockaddr_of(cache.dst));
    hip_retransmit(ctx, cache.packet, cache.len, sockaddr_of(own), sockaddr_of(cache.dst));
}

} // namespace

void hip_retransmission_pass(hipd_ctx* ctx, int64_t now)
{
    for (int i = 0; i < num_hip_assocs; ++i) {
        hip_assoc* assoc = &hip_assoc_table[i];
        hip_rexmt& cache = assoc->rexmt_cache;
        if (cache.len == 0 || cache.packet == nullptr || assoc->hi == nullptr || assoc->peer_hi == nullptr)
            continue;
        int64_t elapsed = (now - static_cast<int64_t>(cache.xmit_time)) / kMicrosPerSecond;
        if (elapsed <= HCNF.packet_timeout)
            continue;
        if (cache.retransmits >= HCNF.max_retries) {
            giveUp(assoc, i);
            continue;
        }
        if (assoc->state != R2_SENT)
            resend(ctx, assoc);
        cache.retransmits++;
        cache.xmit_time = static_cast<uint64_t>(now);
        if (savedType(cache) == UPDATE && assoc->rekey != nullptr)
            assoc->rekey->time = static_cast<uint64_t>(now);
    }
}
