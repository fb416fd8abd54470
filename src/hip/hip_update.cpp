// A received UPDATE: keepalives, rekeys, acknowledgements, address checks
// and readdressing of an established association.
//
//   hip_parse_update (HMAC, signature, then content; no state changed)
//     -> replay check on SEQ -> ACKs -> echo request, locators
//     -> peer rekey record -> address-check answer -> the reply UPDATE
//     -> closing checks (finished keepalives and records released)
//
// The peer's SEQ must grow: an UPDATE repeating the last one is a
// retransmission (its ACK was lost) and is only acknowledged again. A peer
// address changes only after an address check from the new address was
// answered in an UPDATE that acknowledges the check.

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "common/Clock.h"
#include "device/nk_bridge.h"
#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_bex.h"
#include "hip/hip_conf.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_readdress.h"
#include "hip/hip_update.h"
#include "hip/hip_util.h"
#include "hip/hip_validate.h"
#include "hip/hipd_main.h"

namespace {

constexpr const char* kUpdateError = "Error while processing UPDATE, dropping.\n";
constexpr const char* kRekeyProblem = "Problem with UPDATE rekey processing.\n";

// What the reply UPDATE will say.
struct Reply {
    bool send = false;
    char text[64] = "";
    const sockaddr* checkTarget = nullptr;

    void add(const char* part)
    {
        strncat(text, part, sizeof text - strlen(text) - 1);
        send = true;
    }
};

// The ACK ids: the own record's id clears its need_ack; the one before it
// is an old acknowledgement. True when the own record was acknowledged.
bool applyAcks(hip_assoc* assoc, const update_content& c)
{
    bool acked = false;
    for (int i = 0; i < c.ack_count; ++i) {
        uint32_t id = c.acks[i];
        if (assoc->rekey != nullptr && id == assoc->rekey->update_id) {
            nk_clog(BasicLog::INFO, "Update id=0x%x has been acked.\n", id);
            acked = true;
        } else if (assoc->hi == nullptr || id != assoc->hi->update_id - 1) {
            nk_clog(BasicLog::INFO, "Ignoring unknown ID (0x%x) in ACK.\n", id);
        }
    }
    if (acked)
        assoc->rekey->need_ack = 0;
    return acked;
}

void applyEchoRequest(hip_assoc* assoc, const update_content& c)
{
    if (!c.has_echo_request)
        return;
    auto* echo = static_cast<echo_data*>(malloc(sizeof(echo_data)));
    if (echo == nullptr) {
        nk_clog(BasicLog::ERROR, "Malloc err: ECHO_REQUEST\n");
        return;
    }
    *echo = c.echo_request;
    free(assoc->opaque);
    assoc->opaque = echo;
}

// The peer's announced update becomes its rekey record; the new public
// value moves into it. *fresh when a new record was made (a rekey of the
// peer not seen before). 0 or -1 without memory.
int takePeerRekey(hip_assoc* assoc, update_content& c, bool* fresh)
{
    *fresh = false;
    rekey_state* peer = assoc->peer_rekey;
    bool newSpi = c.candidate_spi != 0 && c.candidate_spi != assoc->spi_out;
    // The SPI the record already holds, named again (the peer completed
    // first and keeps its tunnel alive, or acknowledges my rekey), is the
    // same rekey: its Diffie-Hellman value must stay.
    bool sameRekey = peer != nullptr && newSpi && c.candidate_spi == peer->new_spi;
    if (peer != nullptr && (!newSpi || sameRekey)) {
        // A further SEQ from the peer is acknowledged like the first.
        if (c.has_seq) {
            peer->update_id = c.seq;
            peer->need_ack = 1;
        }
        if (sameRekey && peer->dh == nullptr && c.dh != nullptr) {
            peer->dh = c.dh;
            peer->dh_group_id = static_cast<uint8_t>(c.dh_group);
            c.dh = nullptr;
        }
        return 0;
    }
    auto* record = static_cast<rekey_state*>(calloc(1, sizeof(rekey_state)));
    if (record == nullptr) {
        nk_clog(BasicLog::ERROR, "Malloc error\n");
        return -1;
    }
    record->update_id = c.seq;
    record->need_ack = c.has_seq ? 1 : 0;
    record->new_spi = c.candidate_spi;
    record->keymat_index = c.keymat_index;
    // A Diffie-Hellman value belongs to a rekey: without a new SPI it is none.
    if (newSpi) {
        record->dh_group_id = static_cast<uint8_t>(c.dh != nullptr ? c.dh_group : 0);
        record->dh = c.dh;
        c.dh = nullptr;
    }
    record->time = static_cast<uint64_t>(Clock::monotonicMicros());
    free_rekey_state(assoc, false);
    assoc->peer_rekey = record;
    *fresh = true;
    return 0;
}

// Whether the UPDATE names an SPI or Diffie-Hellman value of the peer that
// this end does not hold yet, neither in use nor in the peer's rekey under
// way (an acknowledgement repeats the value of the rekey it answers).
bool announcesNew(const hip_assoc* assoc, const update_content& c)
{
    const rekey_state* peer = assoc->peer_rekey;
    bool newSpi = c.candidate_spi != 0 && c.candidate_spi != assoc->spi_out &&
                  (peer == nullptr || c.candidate_spi != peer->new_spi);
    bool newDh = c.dh != nullptr && !(peer != nullptr && peer->dh != nullptr && EVP_PKEY_eq(peer->dh, c.dh) == 1) &&
                 !(assoc->peer_dh != nullptr && EVP_PKEY_eq(assoc->peer_dh, c.dh) == 1);
    return newSpi || newDh;
}

// Whether an UPDATE without SEQ acknowledges the rekey this end started:
// what it carries then answers that rekey (bound to it by the ACK, under
// HMAC and signature) and is taken. Without SEQ and such an ACK, an UPDATE
// could be an old one replayed, and announces nothing.
bool answersOwnRekey(const hip_assoc* assoc, const update_content& c)
{
    const rekey_state* own = assoc->rekey;
    if (c.has_seq || own == nullptr || own->new_spi == 0 || own->new_spi == assoc->spi_in || own->addr_check ||
        own->handoff)
        return false;
    for (int i = 0; i < c.ack_count; ++i)
        if (c.acks[i] == own->update_id)
            return true;
    return false;
}

// The answer to an address check: the nonce sent to the source address came
// back in an UPDATE acknowledging the check. The verified locator, or none.
addr_entry* answerAddressCheck(hip_assoc* assoc, const update_content& c, const sockaddr* src, bool ackedOwn,
                               int64_t now)
{
    if (!c.has_echo_response || src == nullptr)
        return nullptr;
    addr_entry* locator = find_peer_locator(assoc, src);
    if (locator == nullptr) {
        nk_clog(BasicLog::WARNING, "Could not find address check address %s.\n", hip_addr_to_str(src));
        return nullptr;
    }
    if (c.echo_nonce != locator->nonce || !ackedOwn) {
        nk_clog(BasicLog::WARNING, "Address check failed for source %s with nonce 0x%x (0x%x).\n", hip_addr_to_str(src),
                c.echo_nonce, locator->nonce);
        return nullptr;
    }
    nk_clog(BasicLog::INFO, "Address check succeeded for %s (preferred=%s).\n", hip_addr_to_str(src),
            locator->preferred ? "yes" : "no");
    mark_address_active(locator, now);
    if (assoc->rekey != nullptr && !assoc->rekey->need_ack && assoc->rekey->new_spi == 0)
        free_rekey_state(assoc, true);
    if (assoc->peer_rekey != nullptr && !assoc->peer_rekey->need_ack && assoc->peer_rekey->new_spi == 0)
        free_rekey_state(assoc, false);
    clear_retransmission(assoc);
    return locator;
}

// An own address of the family for a peer locator: the own locators first,
// then the host's preferred one. False when the host has none.
bool ownAddressOfFamily(hip_assoc* assoc, int family, sockaddr_storage* out, addr_entry** entry)
{
    *entry = nullptr;
    for (addr_entry* e = &assoc->hi->addrs; e != nullptr; e = e->next) {
        if (e->addr.ss_family == family && e->status != ADDR_DELETED) {
            *entry = e;
            *out = e->addr;
            return true;
        }
    }
    return get_preferred_local_addr(family, out, nullptr) == 0;
}

// A verified preferred locator of the peer carries the tunnel from now on: a
// rekey that is ready completes first, then both SAs move in place (keys and
// replay state kept) and the locator becomes the peer's first. After a
// change of family the own locator of the new family becomes the own first.
// 0, or -1 when the host has no address of the locator's family.
int readdressTo(hip_assoc* assoc, addr_entry* locator, int64_t now)
{
    sockaddr_storage target = locator->addr;
    uint32_t lifetime = locator->lifetime;
    nk_clog(BasicLog::INFO, "Making new preferred address active: %s\n", hip_addr_to_str(sockaddr_of(target)));
    addr_entry* head = &assoc->hi->addrs;
    sockaddr_storage own = head->addr;
    addr_entry* ownEntry = nullptr;
    bool familyChange = target.ss_family != own.ss_family;
    if (familyChange) {
        if (!ownAddressOfFamily(assoc, target.ss_family, &own, &ownEntry)) {
            nk_clog(BasicLog::WARNING, "Could not find an address of family %d\n", target.ss_family);
            nk_clog(BasicLog::WARNING, "Problem with UPDATE readdress processing.\n");
            return -1;
        }
        nk_clog(BasicLog::INFO, "Found new address family %s.\n", hip_addr_to_str(sockaddr_of(own)));
        if (assoc->udp)
            set_port_if_zero(reinterpret_cast<sockaddr*>(&own), HCNF.udp_port);
    }
    rekey_state* r = assoc->rekey;
    rekey_state* p = assoc->peer_rekey;
    if (r != nullptr && !r->need_ack && p != nullptr && p->new_spi != 0) {
        nk_clog(BasicLog::INFO, "Doing readdress rekey...\n");
        hip_finish_rekey(assoc);
    }
    rebuild_sa_x2(assoc, sockaddr_of(target), sockaddr_of(own), 0, HIP_SA_INCOMING);
    rebuild_sa_x2(assoc, sockaddr_of(own), sockaddr_of(target), 0, HIP_SA_OUTGOING);
    set_peer_address(assoc, sockaddr_of(target));
    assoc->peer_hi->addrs.lifetime = lifetime;
    if (familyChange) {
        sockaddr_storage old = head->addr;
        uint32_t oldLifetime = head->lifetime;
        int oldIndex = head->if_index;
        int index = 0;
        if (ownEntry != nullptr)
            index = ownEntry->if_index;
        else
            is_local_address(sockaddr_of(own), &index, nullptr);
        head->addr = own;
        head->lifetime = ownEntry != nullptr ? ownEntry->lifetime : 0;
        head->if_index = index < 0 ? 0 : index;
        head->preferred = 1;
        mark_address_active(head, now);
        if (ownEntry != nullptr) {
            ownEntry->addr = old;
            ownEntry->lifetime = oldLifetime;
            ownEntry->if_index = oldIndex;
        } else if (addr_entry* kept = addr_list_add(head, sockaddr_of(old), oldIndex)) {
            kept->lifetime = oldLifetime;
        }
    }
    log_assoc_event(BasicLog::NOTICE, "Update completed (readdress)", assoc, familyChange, true);
    return 0;
}

// Readdressing to the peer's preferred locators: a verified one carries the
// SAs from now on; an unverified one gets an address check. The check
// target, or none; *failed when the host has no address of a preferred
// locator's family (the UPDATE is dropped).
const sockaddr* readdress(hip_assoc* assoc, int64_t now, Reply* reply, bool* failed)
{
    const sockaddr* target = nullptr;
    *failed = false;
    for (addr_entry* e = &assoc->peer_hi->addrs; e != nullptr; e = e->next) {
        if (!e->preferred || e == &assoc->peer_hi->addrs)
            continue;
        if (e->status == ADDR_ACTIVE) {
            if (readdressTo(assoc, e, now) < 0)
                *failed = true;
            return target; // the list changed under the walk
        }
        if (e->status != ADDR_NEW || target != nullptr)
            continue;
        sockaddr_storage own;
        addr_entry* ownEntry;
        if (e->addr.ss_family != assoc->hi->addrs.addr.ss_family &&
            !ownAddressOfFamily(assoc, e->addr.ss_family, &own, &ownEntry)) {
            // No address to answer from: the check could never succeed.
            nk_clog(BasicLog::WARNING, "Could not find an address of family %d\n", e->addr.ss_family);
            nk_clog(BasicLog::WARNING, "Problem with UPDATE readdress processing.\n");
            *failed = true;
            return nullptr;
        }
        nk_clog(BasicLog::INFO, "Performing address check for: %s\n", hip_addr_port_to_str(sockaddr_of(e->addr)));
        random_bytes(&e->nonce, sizeof e->nonce);
        target = sockaddr_of(e->addr);
        if (assoc->rekey == nullptr) {
            assoc->rekey = new_update_record(assoc, 0, now);
            if (assoc->rekey == nullptr) {
                nk_clog(BasicLog::ERROR, "%s malloc() error\n", "handle_update_readdress");
                nk_clog(BasicLog::WARNING, "Problem with UPDATE readdress processing.\n");
                *failed = true;
                return nullptr;
            }
        }
    }
    if (target != nullptr)
        reply->add("(addr-check)");
    return target;
}

enum class Next { Ack, Readdress, Done };

// Step "own record present": keepalive outstanding, rekey under way.
Next withOwnRecord(hip_assoc* assoc, bool locators, bool freshPeerRekey, int64_t now, bool* answerRekey)
{
    rekey_state* own = assoc->rekey;
    rekey_state* peer = assoc->peer_rekey;
    if (own->new_spi == 0)
        nk_clog(BasicLog::WARNING, "handle_update_rekey(): unexpected rekey state reached!\n");
    if (assoc->peer_hi == nullptr || assoc->peer_hi->addrs.if_index == ADDR_IF_RELAY)
        return Next::Ack;
    bool peerRekeys = peer != nullptr && peer->new_spi != 0 && peer->new_spi != assoc->spi_out;
    if (own->new_spi != assoc->spi_in) {
        // Both started a rekey before seeing the other's: the smaller HIT's
        // goes on, the other side drops its own and answers it, so both
        // complete one rekey. A peer rekey seen before is the one my rekey
        // already answers.
        bool ownRekey = own->new_spi != 0 && !own->addr_check && !own->handoff;
        if (ownRekey && own->need_ack && peerRekeys && freshPeerRekey &&
            hit_cmp(assoc->hi->hit, assoc->peer_hi->hit) > 0) {
            nk_clog(BasicLog::INFO, "Rekey crossed the peer's rekey, answering the peer's.\n");
            free_rekey_state(assoc, true);
            *answerRekey = true;
        }
        return Next::Ack; // my rekey is under way
    }
    if (peer == nullptr)
        return locators ? Next::Readdress : Next::Done;
    if (peerRekeys) {
        // The peer answered my keepalive with a rekey of its own.
        nk_clog(BasicLog::INFO, "UPDATE (keep-alive) triggered a rekey, falling back to NOTIFY keepalives.\n");
        assoc->peer_hi->keepalive_mode = 'n';
        assoc->keepalive_time = static_cast<uint64_t>(now);
        free_rekey_state(assoc, true);
        *answerRekey = true;
    }
    return Next::Ack;
}

// Step "no own record": answer a peer's rekey or keepalive. -1 on failure.
int withoutOwnRecord(hip_assoc* assoc, bool locators, int64_t now, Reply* reply, Next* next)
{
    rekey_state* peer = assoc->peer_rekey;
    *next = Next::Ack;
    if (assoc->state != ESTABLISHED)
        return 0;
    if (peer == nullptr) {
        *next = locators ? Next::Readdress : Next::Done;
        return 0;
    }
    if (peer->new_spi != 0 && peer->new_spi != assoc->spi_out) {
        if (build_rekey(assoc) < 0) {
            nk_clog(BasicLog::WARNING, "handle_update_rekey() failed to build a new rekey structure for response to "
                                       "peer rekeying event.\n");
            nk_clog(BasicLog::WARNING, kRekeyProblem);
            return -1;
        }
        reply->add("(rekey)");
    } else if (peer->new_spi == assoc->spi_out) {
        // The peer's keepalive: answered by one keeping my SPI, no ACK awaited.
        assoc->rekey = new_update_record(assoc, assoc->spi_in, now);
        if (assoc->rekey == nullptr) {
            nk_clog(BasicLog::ERROR, "%s:%d malloc() error\n", "handle_update_rekey", 2420);
            nk_clog(BasicLog::WARNING, kRekeyProblem);
            return -1;
        }
        assoc->rekey->need_ack = 0;
    }
    return 0;
}

// Finished keepalives and records that have nothing left to do.
void closingChecks(hip_assoc* assoc, int64_t now)
{
    rekey_state* own = assoc->rekey;
    rekey_state* peer = assoc->peer_rekey;
    if (own != nullptr && !own->need_ack && own->new_spi != 0 && own->new_spi == assoc->spi_in) {
        nk_clog(BasicLog::INFO, "UPDATE (keep-alive) init id=%u SPI=0x%x complete\n", own->update_id, own->new_spi);
        clear_retransmission(assoc);
        own->new_spi = 0;
        assoc->keepalive_time = static_cast<uint64_t>(now);
    }
    if (peer != nullptr && !peer->need_ack && peer->new_spi != 0 && peer->new_spi == assoc->spi_out) {
        nk_clog(BasicLog::INFO, "UPDATE (keep-alive) resp id=%u SPI=0x%x complete\n", peer->update_id, peer->new_spi);
        peer->new_spi = 0;
        assoc->keepalive_time = static_cast<uint64_t>(now);
    }
    if (own != nullptr && !own->need_ack && own->new_spi == 0 && own->dh == nullptr)
        free_rekey_state(assoc, true);
    if (peer != nullptr && !peer->need_ack && peer->new_spi == 0 && peer->dh == nullptr)
        free_rekey_state(assoc, false);
}

// A retransmitted UPDATE: its ACK went missing. Acknowledge it again (and
// answer an echo request it carries); nothing else of it is applied.
void acknowledgeAgain(hipd_ctx* ctx, hip_assoc* assoc, const update_content& c, const sockaddr* dst)
{
    nk_clog(BasicLog::INFO, "Received retransmitted UPDATE id=%u, acknowledging again.\n", c.seq);
    applyEchoRequest(assoc, c);
    rekey_state* peer = assoc->peer_rekey;
    bool temporary = peer == nullptr;
    if (temporary) {
        peer = static_cast<rekey_state*>(calloc(1, sizeof(rekey_state)));
        if (peer == nullptr)
            return;
        peer->update_id = c.seq;
        assoc->peer_rekey = peer;
    }
    if (peer->update_id == c.seq)
        peer->need_ack = 1;
    if (hip_send_update(ctx, assoc, nullptr, dst, nullptr, "(ack)") < 0)
        nk_clog(BasicLog::WARNING, "%s: Failed to send UPDATE.\n", "hip_handle_update");
    if (temporary)
        free_rekey_state(assoc, false);
}

} // namespace

bool update_source_moved(const hip_assoc* assoc, const sockaddr* src)
{
    const sockaddr* current = sockaddr_of(assoc->peer_hi->addrs.addr);
    if (src == nullptr || assoc->peer_hi->addrs.if_index == ADDR_IF_RELAY || sockaddr_port(current) == 0)
        return false;
    return !sockaddr_same_addr(current, src) || sockaddr_port(current) != sockaddr_port(src);
}

void update_check_source(hipd_ctx* ctx, hip_assoc* assoc, const sockaddr* src, const sockaddr* dst, int64_t now)
{
    if (assoc->rekey != nullptr)
        return; // the next packet from there tries again
    addr_entry* locator = find_peer_locator(assoc, src);
    if (locator == nullptr)
        locator = addr_list_add(&assoc->peer_hi->addrs, src, 0);
    if (locator == nullptr)
        return;
    assoc->rekey = new_update_record(assoc, 0, now);
    if (assoc->rekey == nullptr) {
        nk_clog(BasicLog::ERROR, "%s malloc() error\n", "handle_update_readdress");
        return;
    }
    assoc->rekey->addr_check = 1;
    random_bytes(&locator->nonce, sizeof locator->nonce);
    nk_clog(BasicLog::INFO, "Performing address check for: %s\n", hip_addr_port_to_str(src));
    if (hip_send_update(ctx, assoc, nullptr, dst, src, "(addr-check)") < 0)
        nk_clog(BasicLog::WARNING, "%s: Failed to send UPDATE.\n", "hip_handle_update");
}

int hip_handle_update(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc* assoc, const sockaddr* src,
                      const sockaddr* dst, char* token, int* token_len)
{
    *token_len = 0;
    if (assoc == nullptr || assoc->peer_hi == nullptr || assoc->hi == nullptr)
        return -1;
    if (assoc->state != R2_SENT && assoc->state != ESTABLISHED) {
        nk_clog(BasicLog::WARNING, "UPDATE not accepted in state %s, dropping.\n", hip_state_name(assoc));
        return -1;
    }
    update_content c;
    if (hip_parse_update(ctx, assoc, packet, len, src, &c, token, HIPD_UAUTH_TOKEN_MAX, token_len) != 0) {
        sender_warning(kUpdateError, src, kUpdateError);
        return -1;
    }
    hi_node* peer = assoc->peer_hi;
    if (c.has_seq && assoc->peer_update_seen && c.seq <= peer->update_id) {
        if (c.seq == peer->update_id) {
            // An ACK of my current update it carries is new all the same
            // (the peer resent its SEQ alongside it).
            applyAcks(assoc, c);
            closingChecks(assoc, Clock::monotonicMicros());
            acknowledgeAgain(ctx, assoc, c, dst);
        } else
            nk_clog(BasicLog::WARNING, "Received Update ID is smaller than stored Update ID.\n");
        update_content_free(&c);
        OPENSSL_cleanse(token, *token_len);
        *token_len = 0;
        return c.seq == peer->update_id ? 0 : -1;
    }
    // A new SPI or key only comes with a SEQ that is acknowledged, or as the
    // answer to my rekey: another packet without SEQ could be an old one
    // replayed.
    if (!c.has_seq && !answersOwnRekey(assoc, c)) {
        if (announcesNew(assoc, c))
            nk_clog(BasicLog::WARNING, "UPDATE announces a new SPI or key without SEQ, ignoring them.\n");
        update_content_free(&c);
        if (c.candidate_spi != assoc->spi_out)
            c.candidate_spi = 0;
    }
    int64_t now = Clock::monotonicMicros();
    if (c.has_seq) {
        peer->update_id = c.seq;
        assoc->peer_update_seen = 1;
    }
    bool ackedOwn = applyAcks(assoc, c);
    applyEchoRequest(assoc, c);
    update_apply_locators(ctx, assoc, &c, src, now);
    if (assoc->state == R2_SENT)
        set_state(assoc, ESTABLISHED);
    bool freshPeerRekey = false;
    if (takePeerRekey(assoc, c, &freshPeerRekey) < 0) {
        update_content_free(&c);
        return -1;
    }
    update_content_free(&c);
    addr_entry* checked = answerAddressCheck(assoc, c, src, ackedOwn, now);
    bool verified = checked != nullptr;
    if (verified && checked->preferred && checked != &peer->addrs) {
        if (readdressTo(assoc, checked, now) < 0)
            return -1;
    } else if (verified && update_source_moved(assoc, src)) {
        update_peer_port_from_source(assoc, src);
    }

    // Readdressing needs a fresh SEQ: an old UPDATE replayed must not start
    // address checks.
    bool locators = c.locator_count > 0 && c.has_seq;
    Reply reply;
    bool answerRekey = assoc->rekey == nullptr;
    Next next = Next::Ack;
    if (assoc->rekey != nullptr)
        next = withOwnRecord(assoc, locators, freshPeerRekey, now, &answerRekey);
    if (answerRekey && withoutOwnRecord(assoc, locators, now, &reply, &next) < 0)
        return -1;
    if (next == Next::Ack) {
        rekey_state* peerRekey = assoc->peer_rekey;
        if (peerRekey != nullptr && peerRekey->need_ack) {
            nk_clog(BasicLog::INFO, "Send new UPDATE to ack update ID %d.\n", peerRekey->update_id);
            reply.add("(ack)");
        }
        next = locators ? Next::Readdress : Next::Done;
    }
    if (next == Next::Readdress) {
        bool failed = false;
        reply.checkTarget = readdress(assoc, now, &reply, &failed);
        if (failed)
            return -1;
    }
    if (reply.send && hip_send_update(ctx, assoc, nullptr, dst, reply.checkTarget, reply.text) < 0)
        nk_clog(BasicLog::WARNING, "%s: Failed to send UPDATE.\n", "hip_handle_update");
    closingChecks(assoc, now);
    // Only a fresh SEQ starts a check: an old packet without one, replayed
    // from elsewhere, must not send checks that can never be answered.
    if (!verified && c.has_seq && update_source_moved(assoc, src))
        update_check_source(ctx, assoc, src, dst, now);
    return 0;
}
