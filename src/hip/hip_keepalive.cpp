// Keepalives of an association: NOTIFY keepalives for peers that asked for
// them, else an UPDATE that also carries a user-auth token or moves the
// association to another relay.

#include <cstdlib>

#include "device/nk_bridge.h"
#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_conf.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_update.h"
#include "hip/hipd_main.h"

namespace {

constexpr int64_t kSecond = 1000000;

int64_t secondsSince(uint64_t then, int64_t now)
{
    return (now - static_cast<int64_t>(then)) / kSecond;
}

// The own UPDATE a keepalive starts: it waits for its acknowledgement like
// any other.
bool startUpdate(hip_assoc* assoc, int64_t now, bool handoff)
{
    rekey_state* rekey = new_update_record(assoc, assoc->spi_in, now);
    if (rekey == nullptr) {
        nk_clog(BasicLog::WARNING, "%s:%d malloc error\n", "hip_send_keepalive", 1790);
        return false;
    }
    rekey->handoff = handoff ? 1 : 0;
    assoc->rekey = rekey;
    return true;
}

const char* label(const hip_assoc* assoc)
{
    return assoc->uauth_token_len > 0 ? "(uauth-token)" : "(keepalive)";
}

} // namespace

void hip_send_keepalive(hipd_ctx* ctx, hip_assoc* assoc, int64_t now, const sockaddr* src, const addr_entry* locator)
{
    if (assoc->rekey != nullptr || assoc->hi == nullptr || assoc->peer_hi == nullptr)
        return;
    const hi_node* peer = assoc->peer_hi;
    int interval = peer->addrs.if_index == ADDR_IF_RELAY ? HCNF.relay_keep_alive_interval : HCNF.keep_alive_interval;
    int64_t sinceKeepalive = secondsSince(assoc->keepalive_time, now);

    if (peer->keepalive_mode == 'n') {
        if (sinceKeepalive > interval) {
            uint8_t autoconnect = HCNF.peer_autoconnect_interval != 0 ? 1 : 0;
            hip_send_notify(ctx, assoc, NOTIFY_KEEPALIVE, &autoconnect, 1);
            assoc->keepalive_time = static_cast<uint64_t>(now);
        }
        return;
    }
    if (locator != nullptr) {
        assoc->keepalive_time = static_cast<uint64_t>(now);
        if (startUpdate(assoc, now, true))
            hip_send_update(ctx, assoc, nullptr, src, reinterpret_cast<const sockaddr*>(&locator->addr), label(assoc));
        return;
    }
    bool token = assoc->uauth_token_len > 0;
    bool idle = secondsSince(assoc->use_time_in, now) > interval || secondsSince(assoc->use_time_out, now) > interval;
    if (!token && !(idle && sinceKeepalive > interval))
        return;
    // Of two idle peers only the one with the smaller HIT sends at once, so
    // their keepalives do not cross; the other waits a while longer (summed in
    // 64 bits: `msl` may be as large as int holds).
    if (!token && hit_cmp(assoc->hi->hit, peer->hit) > 0 && sinceKeepalive <= interval + 2 * int64_t {HCNF.msl})
        return;
    assoc->keepalive_time = static_cast<uint64_t>(now);
    if (startUpdate(assoc, now, false))
        hip_send_update(ctx, assoc, nullptr, nullptr, nullptr, label(assoc));
}

void hip_send_uauth_keepalive(hipd_ctx* ctx, hip_assoc* assoc, const char* token, int token_len, int64_t now)
{
    assoc->uauth_token = token;
    assoc->uauth_token_len = token_len;
    hip_send_keepalive(ctx, assoc, now, nullptr, nullptr);
    assoc->uauth_token = nullptr;
    assoc->uauth_token_len = 0;
}
