/*
 * Asks the configuration plug-in about a peer and applies its answers to the peer's locator list.
 * bex_peer_allowed turns an overlay address into a HIT and accepts it only when that HIT's
 * certificate passes. refresh_peer_addresses can first mark every locator deleted, then merges the
 * configured and relay addresses back in, and finally unlinks whatever is still marked deleted.
 * is_relay_address compares one address with the plug-in's current relay list. A peer's list is a
 * head entry embedded in hi_node, followed by a chain reached through next.
 */
#include "hip/hip_peer.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "device/nk_bridge.h"
#include "hip/hip_addr.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"

// The HIT is written to *peer only on success, so a rejected call leaves the caller's value
// unchanged.
bool bex_peer_allowed(const sockaddr* overlay, hip_hit* peer)
{
    if (overlay == nullptr || peer == nullptr)
        return false;
    hip_hit hit {};
    if (hipcfg_deviceAddressToHit(overlay, &hit) != 0)
        return false;
    // A result of zero and a negative error both reject.
    if (hipcfg_verifyCert(nullptr, hit) <= 0)
        return false;
    *peer = hit;
    return true;
}

void refresh_peer_addresses(hi_node* peer, bool mark_deleted, bool query, bool relays)
{
    if (peer == nullptr)
        return;
    // A nonzero probe interval switches both the relay source and the layout of its output, so it
    // is read once and used for both.
    bool probing = HCNF.relay_probe_interval.load() != 0;
    sockaddr_storage configured[HIP_PEER_ADDR_MAX];
    int configured_count = 0;
    if (query) {
        sockaddr_storage lsi;
        lsi_to_sockaddr(reinterpret_cast<sockaddr*>(&lsi), peer->lsi);
        configured_count =
            hipcfg_nodrik2Llip(reinterpret_cast<const sockaddr*>(&lsi), configured, HIP_PEER_ADDR_MAX, 1);
        if (configured_count < 0) {
            nk_clog(BasicLog::WARNING, "Unable to update peer IP from hipcfg; using cached value\n");
            // Dropping the unlisted locators now would drop every one of them.
            mark_deleted = false;
            configured_count = 0;
        }
        // The count is clipped to the buffer size so the merge never reads past configured.
        if (configured_count > HIP_PEER_ADDR_MAX)
            configured_count = HIP_PEER_ADDR_MAX;
    }

    sockaddr_storage active_relay {};
    bool had_active_relay = false;
    // The active relay is captured before the list is marked deleted, so that after the merge
    // activate_relay_entry can bring back that same relay.
    if (relays && probing)
        had_active_relay = find_by_status_and_index(&peer->addrs, ADDR_ACTIVE, ADDR_IF_RELAY, &active_relay) == 1;
    if (mark_deleted)
        set_list_status(&peer->addrs, ADDR_DELETED);
    // This runs even without query: with a count of 0 it merges nothing.
    merge_peer_addresses(configured, configured_count, peer, 0, 1);

    if (relays) {
        sockaddr_storage relay_addrs[HIP_PEER_ADDR_MAX];
        // With probing the plug-in writes pairs: relay address, local address.
        int stride = probing ? 2 : 1;
        int count = probing ? hipcfg_getProbedRelayAddresses(peer->hit, relay_addrs, HIP_PEER_ADDR_MAX)
                            : hipcfg_getRelayAddresses(peer->hit, relay_addrs, HIP_PEER_ADDR_MAX);
        if (count < 0) {
            nk_clog(BasicLog::WARNING, "Error getting relay addresses\n");
        } else {
            // With stride 2 each item takes two slots, so 32 slots hold at most 16 pairs and count
            // is clipped to 16.
            if (count > HIP_PEER_ADDR_MAX / stride)
                count = HIP_PEER_ADDR_MAX / stride;
            merge_peer_addresses(relay_addrs, count, peer, ADDR_IF_RELAY, stride);
        }
        if (probing)
            activate_relay_entry(&peer->addrs,
                                 had_active_relay ? reinterpret_cast<const sockaddr*>(&active_relay) : nullptr);
    }

    if (mark_deleted) {
        addr_entry* first = &peer->addrs;
        addr_entry* entry = first->next;
        while (entry != nullptr) {
            addr_entry* next = entry->next;
            if (entry->status == ADDR_DELETED)
                addr_list_unlink(first, entry);
            entry = next;
        }
        // The head cannot be freed because it lives inside hi_node. Its successor, including that
        // entry's next pointer, is copied over it and then freed. With no successor the head is
        // zeroed.
        if (first->status == ADDR_DELETED) {
            if (addr_entry* second = first->next) {
                *first = *second;
                free(second);
            } else {
                char lsi[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &peer->lsi, lsi, sizeof lsi);
                nk_clog(BasicLog::WARNING, "Peer %s has no addresses.\n", lsi);
                memset(static_cast<void*>(first), 0, sizeof *first);
            }
        }
    }
    log_addrlist(BasicLog::INFO, "peer addresses:", &peer->addrs);
}

int is_relay_address(const hip_hit& peer, const sockaddr* addr)
{
    if (addr == nullptr)
        return 0;
    sockaddr_storage relays[HIP_PEER_ADDR_MAX];
    // A negative error count skips the loop, so an error yields 0.
    int count = hipcfg_getRelayAddresses(peer, relays, HIP_PEER_ADDR_MAX);
    if (count > HIP_PEER_ADDR_MAX)
        count = HIP_PEER_ADDR_MAX;
    for (int i = 0; i < count; ++i) {
        if (sockaddr_same_addr(reinterpret_cast<const sockaddr*>(&relays[i]), addr))
            return 1;
    }
    return 0;
}
