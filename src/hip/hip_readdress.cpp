// Readdressing of associations when the host's addresses change.
//
//   netlink event -> handle_local_address_change (every association)
//     added:   a deleted current address gets the new one (or comes back);
//              otherwise the address joins the own locators for the next
//              LOCATOR
//     deleted: the current address moves to a preferred one of its family,
//              else to another family where the peer has an address
//   readdress_association(_x2): SAs moved in place at once, then an UPDATE
//   with ESP_INFO (new SPI), LOCATOR and SEQ starts the readdress rekey.
//
// SAs keep their SPI, keys and replay state when their addresses change;
// fresh SPIs and keys come only with the rekey that the UPDATE starts.

#include "hip/hip_readdress.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdlib>
#include <cstring>

#include "common/Clock.h"
#include "device/nk_bridge.h"
#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_bex.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_netlink.h"
#include "hip/hip_peer.h"
#include "hip/hip_update.h"
#include "hip/hip_util.h"

namespace {

bool isZero(const sockaddr* addr)
{
    int len = 0;
    const uint8_t* bytes = sockaddr_addr_bytes(addr, &len);
    for (int i = 0; i < len; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// An address an association sends from or to: over UDP it needs the HIP port.
sockaddr_storage withPort(const hip_assoc* assoc, const sockaddr* addr)
{
    sockaddr_storage out = sockaddr_copy(addr);
    if (assoc->udp)
        set_port_if_zero(reinterpret_cast<sockaddr*>(&out), HCNF.udp_port);
    return out;
}

std::string text(const sockaddr* addr)
{
    return hip_addr_to_str(addr);
}

std::string peerName(const hip_assoc* assoc)
{
    char name[HI_NAME_MAX + 1];
    return hi_name_to_str(name, sizeof name, assoc->peer_hi);
}

void logReaddress(const hip_assoc* assoc, const sockaddr* new_local)
{
    nk_clog(BasicLog::INFO, "Readdressing association with %s (%s) from %s to %s\n", peerName(assoc).c_str(),
            text(sockaddr_of(assoc->peer_hi->addrs.addr)).c_str(), text(sockaddr_of(assoc->hi->addrs.addr)).c_str(),
            text(new_local).c_str());
}

// The own first locator becomes the address, preferred and verified.
void setOwnFirst(hip_assoc* assoc, const sockaddr* addr, int if_index)
{
    addr_entry* head = &assoc->hi->addrs;
    memset(&head->addr, 0, sizeof head->addr);
    memcpy(&head->addr, addr, sockaddr_len_of(addr));
    head->if_index = if_index;
    head->lifetime = 0;
    head->preferred = 1;
    int lm_grp = 0;
    if (is_local_address(addr, nullptr, &lm_grp) == 1)
        head->lm_grp = lm_grp;
    mark_address_active(head, Clock::monotonicMicros());
}

// Both SAs move to the addresses in place: same SPIs, keys, sequence
// numbers and replay windows.
void moveSas(hip_assoc* assoc, const sockaddr* local, const sockaddr* peer)
{
    rebuild_sa_x2(assoc, peer, local, 0, HIP_SA_INCOMING);
    rebuild_sa_x2(assoc, local, peer, 0, HIP_SA_OUTGOING);
}

// A new rekey announced by an UPDATE carrying ESP_INFO and LOCATOR.
void announce(hipd_ctx* ctx, hip_assoc* assoc, const sockaddr* new_local, const char* caller)
{
    if (assoc->rekey != nullptr) {
        nk_clog(BasicLog::INFO, "%s() dropping existing rekey info with SEQ=%u\n", caller, assoc->rekey->update_id);
        free_rekey_state(assoc, true);
    }
    if (build_rekey(assoc) < 0)
        nk_clog(BasicLog::WARNING, "readdress_association() had problem building a new rekey structure for ESP_INFO\n");
    if (hip_send_update(ctx, assoc, new_local, nullptr, nullptr, "(readdress)") < 0)
        nk_clog(BasicLog::WARNING, "Problem sending UPDATE(REA) for %s!\n", peerName(assoc).c_str());
}

bool sourceOnlyState(int state)
{
    return state == I1_SENT || state == I2_SENT || state == CLOSED || state == E_FAILED;
}

// The entry of the list (not the head) with that address, or none.
addr_entry* otherEntry(addr_entry* head, const sockaddr* addr)
{
    for (addr_entry* e = head->next; e != nullptr; e = e->next)
        if (sockaddr_same_addr(sockaddr_of(e->addr), addr))
            return e;
    return nullptr;
}

void addressAdded(hipd_ctx* ctx, hip_assoc* assoc, const sockaddr* addr, int if_index)
{
    if (is_non_locator_address(addr))
        return;
    addr_entry* head = &assoc->hi->addrs;
    int64_t now = Clock::monotonicMicros();
    if (head->status == ADDR_DELETED) {
        sockaddr_storage fresh = sockaddr_copy(addr);
        if (fresh.ss_family != head->addr.ss_family) {
            // The SAs and the peer's address are of the old family: both
            // ends move, or the association closes.
            association_replace_address(ctx, assoc, sockaddr_of(fresh), if_index);
            return;
        }
        sockaddr_set_port(&fresh, sockaddr_port(sockaddr_of(head->addr)));
        if (!sockaddr_same_addr(sockaddr_of(fresh), sockaddr_of(head->addr)))
            readdress_association(ctx, assoc, sockaddr_of(fresh), if_index);
        else
            mark_address_active(head, now); // back before anything moved
        return;
    }
    if (sockaddr_same_addr(sockaddr_of(head->addr), addr))
        return; // the current address (the kernel repeats RTM_NEWADDR)
    addr_entry* known = otherEntry(head, addr);
    if (known != nullptr && known->status != ADDR_DELETED)
        return; // already among the locators
    sockaddr_storage fresh = withPort(assoc, addr);
    addr_entry* entry = known != nullptr ? known : addr_list_add(head, sockaddr_of(fresh), if_index);
    if (entry == nullptr)
        return;
    entry->status = ADDR_NEW;
    entry->creation_time = static_cast<uint64_t>(now);
}

// The walk of the local list after the current address went away: the
// first preferred entry of the family (unless it is the deleted address),
// and the first usable one of the other family.
struct Replacement {
    bool found = false;
    sockaddr_storage addr {};
    int if_index = 0;
};

void walkLocalList(const sockaddr* deleted, Replacement* same, Replacement* other)
{
    std::lock_guard<std::mutex> guard(local_addr_lock);
    for (const addr_entry* e = local_addr_list; e != nullptr; e = e->next) {
        const sockaddr* addr = sockaddr_of(e->addr);
        if (!sockaddr_is_ip(addr) || is_non_locator_address(addr) || isZero(addr))
            continue;
        if (addr->sa_family != deleted->sa_family) {
            if (!other->found)
                *other = Replacement {true, e->addr, e->if_index};
            continue;
        }
        if (!e->preferred)
            continue;
        if (!sockaddr_same_addr(addr, deleted))
            *same = Replacement {true, e->addr, e->if_index};
        return;
    }
}

const addr_entry* peerAddressOfFamily(const hip_assoc* assoc, int family)
{
    for (const addr_entry* e = &assoc->peer_hi->addrs; e != nullptr; e = e->next)
        if (e->addr.ss_family == family && e->status != ADDR_DELETED && !is_non_locator_address(sockaddr_of(e->addr)))
            return e;
    return nullptr;
}

void dropOwnEntry(hip_assoc* assoc, const sockaddr* addr)
{
    addr_entry* entry = otherEntry(&assoc->hi->addrs, addr);
    if (entry != nullptr)
        addr_list_unlink(&assoc->hi->addrs, entry);
}

void addressDeleted(hipd_ctx* ctx, hip_assoc* assoc, const sockaddr* addr)
{
    addr_entry* head = &assoc->hi->addrs;
    addr_entry* found = nullptr;
    for (addr_entry* e = head; e != nullptr && found == nullptr; e = e->next)
        if (sockaddr_same_addr(sockaddr_of(e->addr), addr))
            found = e;
    if (found == nullptr)
        return;
    found->status = ADDR_DELETED;
    found->creation_time = static_cast<uint64_t>(Clock::monotonicMicros());
    if (found != head)
        return;

    for (addr_entry* e = head->next; e != nullptr; e = e->next) {
        if (e->addr.ss_family == addr->sa_family && e->status != ADDR_DELETED && e->preferred) {
            // Out of the list before the LOCATOR is built: it becomes the
            // first entry and must not be announced twice.
            sockaddr_storage next = e->addr;
            int index = e->if_index;
            addr_list_unlink(head, e);
            readdress_association(ctx, assoc, sockaddr_of(next), index);
            return;
        }
    }
    nk_clog(BasicLog::INFO, "Selecting a new preferred address since none available in association...\n");
    if (select_preferred_address() == 0)
        nk_clog(BasicLog::WARNING, "Could not select preferred address\n");
    Replacement same, other;
    walkLocalList(addr, &same, &other);
    if (same.found) {
        sockaddr_storage next = withPort(assoc, sockaddr_of(same.addr));
        dropOwnEntry(assoc, sockaddr_of(same.addr));
        readdress_association(ctx, assoc, sockaddr_of(next), same.if_index);
        return;
    }
    if (!other.found) {
        nk_clog(BasicLog::WARNING, "Preferred address deleted, but could not find a suitable replacement.\n");
        return;
    }
    const addr_entry* peer = peerAddressOfFamily(assoc, other.addr.ss_family);
    if (peer == nullptr) {
        // Left as it is, the association would only wait for its time-out:
        // look for the peer in the configuration, or close it (which tells
        // of the new family itself).
        association_replace_address(ctx, assoc, sockaddr_of(other.addr), other.if_index);
        return;
    }
    nk_clog(BasicLog::INFO, "Found new address family %s.\n", text(sockaddr_of(other.addr)).c_str());
    nk_clog(BasicLog::INFO, "Found peer address of new address family %s.\n", text(sockaddr_of(peer->addr)).c_str());
    sockaddr_storage local = withPort(assoc, sockaddr_of(other.addr));
    sockaddr_storage remote = withPort(assoc, sockaddr_of(peer->addr));
    dropOwnEntry(assoc, sockaddr_of(other.addr));
    readdress_association_x2(ctx, assoc, sockaddr_of(local), sockaddr_of(remote), other.if_index);
}

void closeAssociation(hip_assoc* assoc)
{
    set_state(assoc, UNASSOCIATED);
    delete_associations(assoc, 0, 0);
    free_hip_assoc(assoc);
}

} // namespace

void handle_local_address_change(hipd_ctx* ctx, bool added, const sockaddr* addr, int if_index)
{
    if (!sockaddr_is_ip(addr))
        return;
    for (int i = 0; i < num_hip_assocs; ++i) {
        hip_assoc* assoc = &hip_assoc_table[i];
        if (assoc->state == UNASSOCIATED || assoc->hi == nullptr || assoc->peer_hi == nullptr)
            continue;
        if (added)
            addressAdded(ctx, assoc, addr, if_index);
        else
            addressDeleted(ctx, assoc, addr);
    }
}

void readdress_association(hipd_ctx* ctx, hip_assoc* assoc, const sockaddr* new_local, int if_index)
{
    logReaddress(assoc, new_local);
    sockaddr_storage local = withPort(assoc, new_local);
    if (assoc->state == ESTABLISHED) {
        log_assoc_event(BasicLog::NOTICE, "Update initiated (readdress)", assoc, true, true);
        moveSas(assoc, sockaddr_of(local), sockaddr_of(assoc->peer_hi->addrs.addr));
        setOwnFirst(assoc, sockaddr_of(local), if_index);
        announce(ctx, assoc, sockaddr_of(local), "readdress_association");
    } else if (sourceOnlyState(assoc->state)) {
        nk_clog(BasicLog::INFO, "only readdressing src address since state=%s\n", hip_state_name(assoc));
        setOwnFirst(assoc, sockaddr_of(local), if_index);
    } else {
        nk_clog(BasicLog::INFO, "NOT readdressing association since state=%s\n", hip_state_name(assoc));
    }
}

void readdress_association_x2(hipd_ctx* ctx, hip_assoc* assoc, const sockaddr* new_local, const sockaddr* new_peer,
                              int if_index)
{
    logReaddress(assoc, new_local);
    sockaddr_storage local = withPort(assoc, new_local);
    sockaddr_storage peer = withPort(assoc, new_peer);
    if (assoc->state == ESTABLISHED) {
        log_assoc_event(BasicLog::NOTICE, "Update initiated (readdress)", assoc, true, true);
        moveSas(assoc, sockaddr_of(local), sockaddr_of(peer));
        setOwnFirst(assoc, sockaddr_of(local), if_index);
        set_peer_address(assoc, sockaddr_of(peer));
        addr_entry* head = &assoc->peer_hi->addrs;
        head->lifetime = 0;
        head->preferred = 1;
        mark_address_active(head, Clock::monotonicMicros());
        announce(ctx, assoc, sockaddr_of(local), "readdress_association_x2");
    } else if (assoc->state == I1_SENT || assoc->state == I2_SENT) {
        nk_clog(BasicLog::INFO, "only readdressing src address since state=%s\n", hip_state_name(assoc));
        setOwnFirst(assoc, sockaddr_of(local), if_index);
    } else {
        nk_clog(BasicLog::INFO, "NOT readdressing association since state=%s\n", hip_state_name(assoc));
    }
}

void association_replace_address(hipd_ctx* ctx, hip_assoc* assoc, const sockaddr* new_local, int if_index)
{
    nk_clog(BasicLog::INFO,
            "=== association_replace_address: replacing address for hip_a %s (spi_in = 0x%x, spi_out = 0x%x)\n",
            peerName(assoc).c_str(), assoc->spi_in, assoc->spi_out);
    if (!sockaddr_is_ip(new_local) || is_non_locator_address(new_local))
        return;
    sockaddr_storage local = sockaddr_copy(new_local);
    set_port_if_zero(reinterpret_cast<sockaddr*>(&local), HCNF.udp_port);
    if (local.ss_family == assoc->hi->addrs.addr.ss_family) {
        readdress_association(ctx, assoc, sockaddr_of(local), if_index);
        return;
    }
    nk_clog(BasicLog::INFO, "Found new address family %s.\n", text(sockaddr_of(local)).c_str());
    refresh_peer_addresses(assoc->peer_hi, false, true, true);
    const addr_entry* peer = peerAddressOfFamily(assoc, local.ss_family);
    if (peer != nullptr) {
        nk_clog(BasicLog::INFO, "Found peer address of new address family %s.\n",
                text(sockaddr_of(peer->addr)).c_str());
        sockaddr_storage remote = withPort(assoc, sockaddr_of(peer->addr));
        readdress_association_x2(ctx, assoc, sockaddr_of(local), sockaddr_of(remote), if_index);
        return;
    }
    nk_clog(BasicLog::WARNING, "Could not find suitable peer address for new address %s. Closing association.\n",
            text(sockaddr_of(local)).c_str());
    closeAssociation(assoc);
}

namespace {

// The host's addresses become exactly the given ones (usable ones, each
// once), preferred and active; swapped in under one lock so that no reader
// sees a half-built list.
void replaceLocalAddresses(const lm_address* addrs, int count, bool groups)
{
    addr_entry* fresh = nullptr;
    addr_entry** tail = &fresh;
    int64_t now = Clock::monotonicMicros();
    for (int i = 0; i < count; ++i) {
        const sockaddr* addr = sockaddr_of(addrs[i].addr);
        if (!sockaddr_is_ip(addr) || is_non_locator_address(addr) || isZero(addr))
            continue;
        bool twice = false;
        for (const addr_entry* e = fresh; e != nullptr && !twice; e = e->next)
            twice = e->if_index == addrs[i].if_index && sockaddr_same_addr(sockaddr_of(e->addr), addr);
        if (twice)
            continue;
        auto* entry = static_cast<addr_entry*>(calloc(1, sizeof(addr_entry)));
        if (entry == nullptr)
            continue; // an address that cannot be stored is skipped
        entry->addr = sockaddr_copy(addr);
        entry->if_index = addrs[i].if_index;
        entry->status = ADDR_ACTIVE;
        entry->preferred = 1;
        entry->lm_grp = groups ? addrs[i].lm_grp : -1;
        entry->creation_time = static_cast<uint64_t>(now);
        *tail = entry;
        tail = &entry->next;
    }
    addr_entry* old = nullptr;
    {
        std::lock_guard<std::mutex> guard(local_addr_lock);
        old = local_addr_list;
        local_addr_list = fresh;
        if (groups)
            log_addrlist(BasicLog::INFO, "Local addresses updated: ", local_addr_list);
    }
    addr_list_remove(&old, nullptr, -1);
}

// Every association whose local address the host no longer has moves to a
// source address of its peer's family (else of the other family), or closes
// when the host has none.
void followPlatformAddresses(hipd_ctx* ctx, const char* caller)
{
    for (int i = 0; i < num_hip_assocs; ++i) {
        hip_assoc* assoc = &hip_assoc_table[i];
        if (assoc->state == UNASSOCIATED || assoc->state == RELAYED || assoc->hi == nullptr ||
            assoc->peer_hi == nullptr)
            continue;
        // The next LOCATOR must not announce addresses the host gave up.
        for (addr_entry* e = assoc->hi->addrs.next; e != nullptr; e = e->next)
            if (is_local_address(sockaddr_of(e->addr), nullptr, nullptr) == 0)
                e->status = ADDR_DELETED;
        if (is_local_address(sockaddr_of(assoc->hi->addrs.addr), nullptr, nullptr) == 1)
            continue;
        int family = assoc->peer_hi->addrs.addr.ss_family;
        int other = family == AF_INET6 ? AF_INET : AF_INET6;
        sockaddr_storage source {};
        if (get_preferred_local_addr(family, &source, nullptr) != 0 &&
            get_preferred_local_addr(other, &source, nullptr) != 0) {
            nk_clog(BasicLog::WARNING, "%s(): No suitable source address found for peer (%s)\n", caller,
                    text(sockaddr_of(assoc->peer_hi->addrs.addr)).c_str());
            closeAssociation(assoc);
            continue;
        }
        int if_index = 0;
        is_local_address(sockaddr_of(source), &if_index, nullptr);
        association_replace_address(ctx, assoc, sockaddr_of(source), if_index);
    }
    hipcfg_resetRelayProbes();
}

} // namespace

void handle_android_address_change(hipd_ctx* ctx, const sockaddr* addr, int if_index)
{
    if (!sockaddr_is_ip(addr) || is_non_locator_address(addr) || isZero(addr)) {
        // Taken as it is, every association would close.
        nk_clog(BasicLog::WARNING, "%s(): ignoring unusable address %s\n", "handle_android_address_change",
                sockaddr_is_ip(addr) ? text(addr).c_str() : "(none)");
        return;
    }
    lm_address one {sockaddr_copy(addr), if_index, -1};
    replaceLocalAddresses(&one, 1, false);
    followPlatformAddresses(ctx, "handle_android_address_change");
}

void handle_LM_address_change(hipd_ctx* ctx, const lm_address* addrs, int count)
{
    replaceLocalAddresses(addrs, addrs != nullptr && count > 0 ? count : 0, true);
    followPlatformAddresses(ctx, "handle_LM_address_change");
}

void set_peer_address(hip_assoc* assoc, const sockaddr* addr)
{
    if (assoc == nullptr || assoc->peer_hi == nullptr || sockaddr_len_of(addr) == 0)
        return;
    addr_entry* head = &assoc->peer_hi->addrs;
    head->if_index = 0;
    for (addr_entry* e = head->next; e != nullptr;) {
        addr_entry* next = e->next;
        if (sockaddr_same_addr(sockaddr_of(e->addr), addr))
            addr_list_unlink(head, e);
        e = next;
    }
    memset(&head->addr, 0, sizeof head->addr);
    memcpy(&head->addr, addr, sockaddr_len_of(addr));
    if (is_relay_address(assoc->peer_hi->hit, addr) == 1)
        head->if_index = ADDR_IF_RELAY;
    // Every caller takes it from an authenticated packet or a verified
    // check: the peer's preferred locator, in use.
    head->preferred = 1;
    mark_address_active(head, Clock::monotonicMicros());
}

int add_other_addresses_to_hi(hi_node* hi, bool own)
{
    if (hi == nullptr || hit_is_zero(hi->hit))
        return -1;
    const addr_entry* source = nullptr;
    if (!own) {
        const hi_node* peer = find_hi_node(peer_hi_head, hi->hit);
        if (peer == nullptr) {
            nk_clog(BasicLog::WARNING, "%s Unable to find Peer HIT\n", "add_other_addresses_to_hi");
            return -1;
        }
        source = &peer->addrs;
    }
    std::lock_guard<std::mutex> guard(local_addr_lock);
    if (own)
        source = local_addr_list;
    for (const addr_entry* e = source; e != nullptr; e = e->next) {
        const sockaddr* addr = sockaddr_of(e->addr);
        if (!sockaddr_is_ip(addr) || is_non_locator_address(addr) || isZero(addr))
            continue;
        bool there = false;
        for (const addr_entry* h = &hi->addrs; h != nullptr && !there; h = h->next)
            there = h->if_index == e->if_index && sockaddr_same_addr(sockaddr_of(h->addr), addr);
        if (there)
            continue;
        addr_entry* added = addr_list_add(&hi->addrs, addr, e->if_index);
        if (added == nullptr)
            continue;
        added->status = ADDR_NEW;
        if (own)
            nk_clog_debug("Adding address %s to association.\n", text(addr).c_str());
    }
    return 0;
}

int hip_handle_netlink(hipd_ctx* ctx, const char* buffer, int len)
{
    if (buffer == nullptr || len <= 0)
        return 0;
    int handled = 0;
    // The relay probe measurements belong to the old addresses.
    bool changed = false;
    int left = len;
    for (const auto* msg = reinterpret_cast<const nlmsghdr*>(buffer); hip_nlmsg_ok(msg, left);
         msg = NLMSG_NEXT(msg, left)) {
        if (msg->nlmsg_type == RTM_DELLINK) {
            if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
                continue;
            const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(msg));
            if (ifi->ifi_index > 0)
                local_addr_remove(nullptr, ifi->ifi_index);
            continue;
        }
        if (msg->nlmsg_type != RTM_NEWADDR && msg->nlmsg_type != RTM_DELADDR)
            continue;
        sockaddr_storage addr {};
        int if_index = 0;
        if (netlink_addr_message(msg, &addr, &if_index) == 0)
            continue;
        bool added = msg->nlmsg_type == RTM_NEWADDR;
        if (added) {
            addr_entry* entry = local_addr_add(sockaddr_of(addr), if_index);
            if (entry == nullptr)
                continue; // not usable as an underlay address
            changed = changed || entry->status != ADDR_ACTIVE;
            entry->status = ADDR_ACTIVE;
        } else {
            changed = changed || is_local_address(sockaddr_of(addr), nullptr, nullptr) == 1;
            local_addr_remove(sockaddr_of(addr), if_index);
        }
        nk_clog(BasicLog::INFO, "Address %s: (%d)%s \n", added ? "added" : "deleted", if_index,
                hip_addr_to_str(sockaddr_of(addr)));
        handle_local_address_change(ctx, added, sockaddr_of(addr), if_index);
        handled = 1;
    }
    if (changed)
        hipcfg_resetRelayProbes();
    return handled;
}
