// The two ESP security associations of an association: SPI choice,
// installation when a base exchange completes, rebuilding when SPIs or
// addresses change, and following a peer behind a NAT.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "common/Clock.h"
#include "device/nk_bridge.h"
#include "hip/espsp.h"
#include "hip/hip_assoc.h"
#include "hip/hip_bex.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_datapath.h"
#include "hip/hip_handlers.h"
#include "hip/hip_readdress.h"
#include "hip/hip_util.h"
#include "hip/hipd_main.h"
#include "hip/keymat.h"

namespace {

// The SADB's mode and direction values.
constexpr int kModeDefault = 0;
constexpr int kModeUdpTunnel = 3;
constexpr int kDirIn = 1;
constexpr int kDirOut = 2;
// The Lifetime given to the SADB is HCNF.sa_lifetime in seconds times one million, so a lifetime
// of 900 becomes 900000000 microseconds.
constexpr hip_spi kMinSpi = 0x100; // lower SPIs are reserved

// The port comes back in host order for IPv4 and IPv6; any other family gives 0, which callers
// cannot tell apart from a real port 0.
uint16_t portOf(const sockaddr* addr)
{
    if (addr->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    if (addr->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
    return 0;
}

// One SA of the association between the given addresses, with the keys of
// that direction.
int addSa(hip_assoc* assoc, int direction, const sockaddr* src, const sockaddr* dst, hip_spi spi, const char* tag)
{
    // For an incoming SA the peer's HIT and LSI are the source and the own ones the destination,
    // and the reverse for outgoing; the same flag picks that direction's encryption and
    // authentication keys from the keymat.
    bool in = direction == kDirIn;
    sockaddr_storage ownHit {}, peerHit {}, ownLsi {}, peerLsi {};
    hit_to_sockaddr(sockaddr_of(ownHit), assoc->hi->hit);
    hit_to_sockaddr(sockaddr_of(peerHit), assoc->peer_hi->hit);
    lsi_to_sockaddr(sockaddr_of(ownLsi), assoc->hi->lsi);
    lsi_to_sockaddr(sockaddr_of(peerLsi), assoc->peer_hi->lsi);
    int suite = assoc->esp_transform;
    int ifIndex = assoc->hi->addrs.if_index;
    // The UDP tunnel mode is chosen whenever the association runs over UDP; otherwise the default
    // mode is used.
    return hip_datapath().sadb_add(assoc->udp ? kModeUdpTunnel : kModeDefault, direction,
                                   sockaddr_of(in ? peerHit : ownHit), sockaddr_of(in ? ownHit : peerHit), src, dst,
                                   sockaddr_of(in ? peerLsi : ownLsi), sockaddr_of(in ? ownLsi : peerLsi), spi,
                                   assoc_key(assoc, KEY_ESP_ENC, in), transform_e_type(suite), enc_key_length(suite),
                                   assoc_key(assoc, KEY_ESP_AUTH, in), transform_a_type(suite), auth_key_length(suite),
                                   static_cast<int64_t>(HCNF.sa_lifetime) * 1000000, assoc->slot, ifIndex,
                                   assoc->uauth_allowed, assoc_bandwidth_ring(assoc, direction), nullptr, tag);
}

sockaddr* ownAddr(hip_assoc* assoc)
{
    return sockaddr_of(assoc->hi->addrs.addr);
}

sockaddr* peerAddr(hip_assoc* assoc)
{
    return sockaddr_of(assoc->peer_hi->addrs.addr);
}

} // namespace

uint64_t* assoc_bandwidth_ring(const hip_assoc* assoc, int direction)
{
    if (hip_bw_histories == nullptr || HCNF.sa_stats_interval.load() == 0)
        return nullptr;
    // Each slot owns two adjacent rings: the even one for incoming, the odd one for anything else.
    // Slot 3 outgoing gives index 7. A negative slot yields a negative index, which the next check
    // rejects.
    int index = 2 * assoc->slot + (direction == kDirIn ? 0 : 1);
    if (assoc->slot < 0 || index >= hip_bw_history_count)
        return nullptr;
    return reinterpret_cast<uint64_t*>(hip_bw_histories + static_cast<size_t>(index) * BW_HISTORY_SIZE);
}

hip_spi random_free_spi()
{
    // The loop draws until an SPI of at least 0x100 is free in the SADB, so it never returns 0 or
    // a reserved value. Low draws are retried silently, and only clashes with SPIs in use are
    // logged.
    for (;;) {
        hip_spi spi = 0;
        random_bytes(&spi, sizeof spi);
        if (spi < kMinSpi)
            continue;
        if (hip_datapath().sadb_spi_in_use(spi) == 0)
            return spi;
        nk_clog(BasicLog::WARNING, "Randomly chosen SPI (0x%x) already used, generating another.\n", spi);
    }
}

int complete_base_exchange(hipd_ctx* ctx, hip_assoc* assoc)
{
    nk_clog(BasicLog::INFO, "---------- HIP exchange complete. ----------\n");
    char own[64], peer[64];
    addr_to_str_buf(ownAddr(assoc), own, sizeof own);
    addr_to_str_buf(peerAddr(assoc), peer, sizeof peer);
    nk_clog(BasicLog::INFO, "Adding security association: src = %s, dst = %s, spi_in = 0x%08x, spi_out = 0x%08x\n", own,
            peer, assoc->spi_in, assoc->spi_out);

    int result = 0;
    // Both SAs are attempted even if the first fails. The result is -2 whenever the incoming one
    // failed, and -1 only when the outgoing one alone failed. The completion event is logged only
    // when both succeed.
    if (addSa(assoc, kDirOut, ownAddr(assoc), peerAddr(assoc), assoc->spi_out, "bex out") != 0) {
        nk_clog(BasicLog::WARNING, "Error building outgoing SA: %s.\n", strerror(errno));
        result = -1;
    }
    if (addSa(assoc, kDirIn, peerAddr(assoc), ownAddr(assoc), assoc->spi_in, "bex in") != 0) {
        nk_clog(BasicLog::WARNING, "Error building incoming SA: %s.\n", strerror(errno));
        result = -2;
    }
    if (result == 0)
        log_assoc_event(BasicLog::NOTICE, "Base exchange completed", assoc, true, true);

    int64_t now = Clock::monotonicMicros();
    // The token buffer is zeroed before and after use so the token does not stay in stack memory;
    // a keepalive is sent only when the configuration returns a token of positive length.
    assoc->keepalive_time = static_cast<uint64_t>(now);
    char token[HIPD_UAUTH_TOKEN_MAX];
    memset(token, 0, sizeof token);
    int tokenLen = hipcfg_getCurrentUauthToken(token, sizeof token);
    if (tokenLen > 0)
        hip_send_uauth_keepalive(ctx, assoc, token, tokenLen, now);
    memset(token, 0, sizeof token);
    return result;
}

int rebuild_sa(hip_assoc* assoc, const sockaddr* addr, hip_spi new_spi, int direction, int side)
{
    bool in = direction == HIP_SA_INCOMING;
    // Working copies of both addresses are made, so a given addr overrides only the side chosen by
    // side and the association's stored addresses stay unchanged.
    sockaddr_storage own = assoc->hi->addrs.addr;
    sockaddr_storage peer = assoc->peer_hi->addrs.addr;
    if (addr != nullptr && sockaddr_len_of(addr) > 0)
        memcpy(side == REBUILD_OWN_ADDR ? &own : &peer, addr, sockaddr_len_of(addr));
    int result = 0;
    // With new_spi 0, no SADB change happens and only the byte counters below are reset.
    if (new_spi != 0) {
        // The association's SPI field is not updated here, so the caller must store new_spi
        // itself, or later rebuilds will delete the wrong SA.
        hip_spi old = in ? assoc->spi_in : assoc->spi_out;
        if (hip_datapath().sadb_schedule_delete(old) != 0) {
            nk_clog(BasicLog::WARNING, "%s: Error removing old SA.\n", "rebuild_sa");
            result = -1;
        }
        const sockaddr* src = sockaddr_of(in ? peer : own);
        const sockaddr* dst = sockaddr_of(in ? own : peer);
        if (addSa(assoc, in ? kDirIn : kDirOut, src, dst, new_spi, "rebuild") != 0) {
            nk_clog(BasicLog::WARNING, "%s: Error building new SA.\n", "rebuild_sa");
            result = -1;
        }
    }
    // The usage counters restart for both directions even when only one SA was rebuilt.
    assoc->used_bytes_in = 0;
    assoc->used_bytes_out = 0;
    return result;
}

int rebuild_sa_x2(hip_assoc* assoc, const sockaddr* src, const sockaddr* dst, hip_spi new_spi, int direction)
{
    bool in = direction == HIP_SA_INCOMING;
    hip_spi current = in ? assoc->spi_in : assoc->spi_out;
    const char* which = in ? "incoming" : "outgoing";
    int result = 0;
    // Failures add up, so the result goes from 0 to -1 or -2, depending on how many SADB steps
    // failed.
    if (new_spi == 0) {
        // Same SPI and keys: the SA moves in place, so its sequence numbers
        // and replay window carry on instead of restarting under old keys.
        if (hip_datapath().sadb_update_spi_addrs(current, src, dst) != 0) {
            nk_clog(BasicLog::WARNING, "Error building new %s SA: %s\n", which, strerror(errno));
            result -= 1;
        }
    } else {
        // The old SA is only scheduled for deletion, so packets already in flight under it can
        // still be handled.
        if (hip_datapath().sadb_schedule_delete(current) != 0) {
            nk_clog(BasicLog::WARNING, "Error removing old %s SA: %s\n", which, strerror(errno));
            result -= 1;
        }
        if (addSa(assoc, in ? kDirIn : kDirOut, src, dst, new_spi, "rbldx2") != 0) {
            nk_clog(BasicLog::WARNING, "Error building new %s SA: %s\n", which, strerror(errno));
            result -= 1;
        }
    }
    assoc->used_bytes_in = 0;
    assoc->used_bytes_out = 0;
    return result;
}

int update_peer_port_from_source(hip_assoc* assoc, const sockaddr* src)
{
    sockaddr* current = peerAddr(assoc);
    // 0 means nothing was done. That is the case for a non-IP peer address, a peer port of 0, a
    // null source, or a source with the same address and port as the stored one.
    if ((current->sa_family != AF_INET && current->sa_family != AF_INET6) || portOf(current) == 0)
        return 0;
    if (src == nullptr || (sockaddr_same_addr(current, src) && portOf(current) == portOf(src)))
        return 0;
    char from[64], to[64];
    nk_clog(BasicLog::NOTICE, "Address/port mapping change detected for peer (%s)->(%s)\n",
            sockaddr_to_str(current, from, sizeof from), sockaddr_to_str(src, to, sizeof to));
    // The incoming SA is moved first. If that fails, the outgoing SA and the stored peer address
    // stay as they were, yet 1 is still returned because a change was detected.
    if (hip_datapath().sadb_update_spi_addrs(assoc->spi_in, src, ownAddr(assoc)) != 0) {
        nk_clog(BasicLog::WARNING, "%s: Error updating existing SA for SPI 0x%x.\n", "update_peer_port_from_source",
                assoc->spi_in);
        return 1;
    }
    if (hip_datapath().sadb_update_spi_addrs(assoc->spi_out, ownAddr(assoc), src) != 0) {
        nk_clog(BasicLog::WARNING, "%s: Error updating existing SA for SPI 0x%x.\n", "update_peer_port_from_source",
                assoc->spi_out);
        return 1;
    }
    // The peer address is recorded only after both SAs point at the new source.
    set_peer_address(assoc, src);
    return 1;
}

void handle_update_spi_addr(const uint8_t* record)
{
    espsp_msg msg;
    // Only the bytes up to the end of the update field are copied out of the record, and the SPI
    // arrives in network order.
    memcpy(&msg, record, offsetof(espsp_msg, update) + sizeof msg.update);
    hip_spi spi = ntohl(msg.update.spi);
    const sockaddr* addr = reinterpret_cast<const sockaddr*>(&msg.update.addr);
    // The association is found by its incoming SPI, but it is the outgoing SA that is pointed at
    // the reported address, so the association's own traffic follows the peer to its new location.
    hip_assoc* assoc = find_hip_assoc_by_spi(spi, HIP_SA_INCOMING);
    if (assoc == nullptr || assoc->peer_hi == nullptr || assoc->hi == nullptr) {
        nk_clog(BasicLog::WARNING, "%s: Cannot find hip association for SPI 0x%08x\n", "handle_update_spi_addr", spi);
        return;
    }
    // A reported address of zero length is rejected before the SADB is touched.
    if (sockaddr_len_of(addr) == 0 || hip_datapath().sadb_update_spi_addrs(assoc->spi_out, ownAddr(assoc), addr) != 0) {
        nk_clog(BasicLog::WARNING, "%s: Error updating existing SA for SPI 0x%x.\n", "handle_update_spi_addr",
                assoc->spi_out);
        return;
    }
    char text[64];
    addr_to_str_buf(addr, text, sizeof text);
    nk_clog(BasicLog::INFO, "updated SPI 0x%x with %s:%u\n", assoc->spi_out, text, portOf(addr));
    set_peer_address(assoc, addr);
}
