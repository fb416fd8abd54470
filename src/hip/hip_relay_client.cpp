// The relay client's side: probes that measure its relays, and the handoff
// of an association to a better relay.

#include <netinet/in.h>

#include <string>

#include "common/Clock.h"
#include "device/nk_bridge.h"
#include "hip/hip_assoc.h"
#include "hip/hip_bex.h"
#include "hip/hip_build.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_output.h"
#include "hip/hip_peer.h"
#include "hip/hip_util.h"
#include "hip/hipd_main.h"

namespace {

// Microseconds per second: relay_handoff_interval counts seconds, while `now` and
// relay_handoff_time count microseconds.
constexpr int64_t kSecond = 1000000;

// Copies the text into a std::string, so two results can sit in one log call without sharing a
// buffer.
std::string addrText(const sockaddr* addr)
{
    char text[64];
    return sockaddr_to_str(addr, text, sizeof text);
}

} // namespace

// Sends a header-only I1 marked PROBE toward each IPv4 or IPv6 address configured for the relay,
// once from every local source address found for it. Returns the number of sends that succeeded,
// or -1 without a local identity or without addresses.
int hip_send_probe(hipd_ctx* ctx, const sockaddr* relay)
{
    if (my_hi_head == nullptr) {
        nk_clog(BasicLog::WARNING, "%s: no local identity\n", "hip_send_probe");
        return -1;
    }
    // The relay's HIT is read from sin6_addr, so `relay` must be laid out as a sockaddr_in6 whose
    // address is the HIT.
    hip_hit relayHit = reinterpret_cast<const hip_hit&>(reinterpret_cast<const sockaddr_in6*>(relay)->sin6_addr);
    sockaddr_storage addrs[HIP_PEER_ADDR_MAX];
    int count = hipcfg_nodrik2Llip(relay, addrs, HIP_PEER_ADDR_MAX, 1);
    if (count <= 0) {
        char text[INET6_ADDRSTRLEN];
        nk_clog(BasicLog::WARNING, "%s: No IP addresses for HIT %s\n", "hip_send_probe",
                hit_to_str(relayHit, text) == 0 ? text : "(?)");
        return -1;
    }
    uint8_t packet[HIP_HDR_LEN];
    build_hip_header(packet, HIP_I1, my_hi_head->hit, relayHit);
    reinterpret_cast<hiphdr*>(packet)->control = htons(HIP_CONTROL_PROBE);
    int sent = 0;
    for (int i = 0; i < count && i < HIP_PEER_ADDR_MAX; ++i) {
        auto* dst = reinterpret_cast<sockaddr*>(&addrs[i]);
        if (dst->sa_family != AF_INET && dst->sa_family != AF_INET6)
            continue;
        set_port_if_zero(dst, HCNF.udp_port);
        const addr_entry* cursor = nullptr;
        sockaddr_storage src;
        // The cursor walks the candidate source addresses. The loop ends when the lookup fails or
        // the cursor comes back null.
        do {
            if (find_next_source_address_for_destination(ctx, &src, dst, &cursor) != 0)
                break;
            set_port_if_zero(reinterpret_cast<sockaddr*>(&src), HCNF.udp_port);
            if (hip_detail(BasicLog::DEBUG)) {
                std::string from = addrText(sockaddr_of(src));
                nk_clog(BasicLog::DEBUG, "Tx HIP_I1 PROBE (%d bytes) %s -> %s\n", HIP_HDR_LEN, from.c_str(),
                        addrText(dst).c_str());
            }
            if (hip_send(ctx, packet, HIP_HDR_LEN, sockaddr_of(src), dst, nullptr, false) > 0) {
                // Each successful send is recorded with the relay's HIT, both endpoints and the
                // monotonic time in microseconds.
                hipcfg_relayProbeSent(relayHit, sockaddr_of(src), dst, static_cast<uint64_t>(Clock::monotonicMicros()));
                ++sent;
            }
        } while (cursor != nullptr);
    }
    return sent;
}

// Only acts on associations whose peer is reached through a relay. Returns CLOSE when the peer's
// relay list changed and no longer holds the current address. Returns HANDLED when a better probed
// relay address was added and a keepalive sent to it; otherwise returns KEEP.
int relay_handoff_check(hipd_ctx* ctx, hip_assoc* assoc, int64_t now)
{
    hi_node* peer = assoc->peer_hi;
    if (peer == nullptr || peer->addrs.if_index != ADDR_IF_RELAY)
        return RELAY_HANDOFF_KEEP;
    int changed = hipcfg_peerRelaysChanged(peer->hit, 1);
    if (changed < 0)
        return RELAY_HANDOFF_KEEP;
    const addr_entry& current = peer->addrs;
    if (changed > 0 && !is_relay_address(peer->hit, sockaddr_of(current.addr))) {
        nk_clog(BasicLog::INFO, "relay address %s is no longer valid\n",
                hip_addr_port_to_str(sockaddr_of(current.addr)));
        return RELAY_HANDOFF_CLOSE;
    }
    int interval = HCNF.relay_handoff_interval;
    // A zero probe interval, zero handoff interval or zero handoff time disables the check. For
    // example, with an interval of 30 and a last check at 100000000 µs, nothing happens before
    // 130000000 µs.
    if (HCNF.relay_probe_interval.load() == 0 || interval == 0 || assoc->relay_handoff_time == 0 ||
        now - static_cast<int64_t>(assoc->relay_handoff_time) < interval * kSecond)
        return RELAY_HANDOFF_KEEP;
    // The time is stamped before the lookup, so a failed lookup also waits a full interval.
    assoc->relay_handoff_time = static_cast<uint64_t>(now);
    sockaddr_storage best[2];
    // best[0] is the relay address and best[1] the local address to send from. Any count other
    // than 1 keeps the current relay.
    if (hipcfg_getProbedRelayAddresses(peer->hit, best, 2) != 1)
        return RELAY_HANDOFF_KEEP;
    // The relay counts as unchanged only when both the address and the port match.
    if (sockaddr_same_addr(sockaddr_of(best[0]), sockaddr_of(current.addr)) &&
        sockaddr_port(sockaddr_of(best[0])) == sockaddr_port(sockaddr_of(current.addr))) {
        nk_clog(BasicLog::INFO, "relay handoff check address %s unchanged\n",
                hip_addr_port_to_str(sockaddr_of(best[0])));
        return RELAY_HANDOFF_KEEP;
    }
    {
        std::string oldLocal = addrText(sockaddr_of(assoc->hi->addrs.addr));
        std::string oldRelay = addrText(sockaddr_of(current.addr));
        std::string newLocal = addrText(sockaddr_of(best[1]));
        nk_clog(BasicLog::INFO, "relay handoff check address (%s,%s) --> (%s,%s)\n", oldLocal.c_str(), oldRelay.c_str(),
                newLocal.c_str(), addrText(sockaddr_of(best[0])).c_str());
    }
    addr_entry* entry = addr_list_add(&peer->addrs, sockaddr_of(best[0]), ADDR_IF_RELAY);
    if (entry == nullptr) {
        nk_clog(BasicLog::WARNING, "Failed to add peer address: %s\n", hip_addr_port_to_str(sockaddr_of(best[0])));
        return RELAY_HANDOFF_KEEP;
    }
    // The new entry remembers its local address, and the keepalive is sent from that address to
    // the new relay entry.
    entry->relay_local = best[1];
    hip_send_keepalive(ctx, assoc, now, sockaddr_of(best[1]), entry);
    return RELAY_HANDOFF_HANDLED;
}
