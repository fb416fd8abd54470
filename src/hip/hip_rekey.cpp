// Rekeying an association: started for an SPI the datapath reports (lifetime
// or sequence numbers running out, a parameter problem from the peer) or for
// every tunnel on the plug-in's request, and completed once both sides
// announced their new SPIs and the own announcement was acknowledged.
//
//   start_expire / initiate_rekey: build_rekey, UPDATE "(rekey-init)"
//   peer answers with its rekey and the ACK; we acknowledge it
//   housekeeping: hip_finish_rekey draws new ESP keys (from a new
//   Diffie-Hellman secret when either side sent a value) and replaces both
//   SAs with the new SPIs

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/Clock.h"
#include "device/nk_bridge.h"
#include "hip/dh_cache.h"
#include "hip/hip_assoc.h"
#include "hip/hip_bex.h"
#include "hip/hip_bex_parse.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_update.h"
#include "hip/hip_util.h"
#include "hip/hip_validate.h"
#include "hip/keymat.h"

namespace {

// The new shared secret and KEYMAT from the values the rekey exchanged.
// 0 or -1.
int newSecret(hip_assoc* assoc, rekey_state* own, rekey_state* peer)
{
    nk_clog(BasicLog::INFO, "At least one DH found in UPDATE exchange, computing new secret key.\n");
    if (own->dh != nullptr) {
        if (peer->dh != nullptr && peer->dh_group_id != own->dh_group_id)
            nk_clog(BasicLog::WARNING, "Warning: UPDATE DH group mismatch!\n");
        dh_cache_release(assoc->dh);
        assoc->dh = own->dh;
        assoc->dh_group_id = own->dh_group_id;
        own->dh = nullptr; // its use count went with it
    }
    if (peer->dh != nullptr) {
        EVP_PKEY_free(assoc->peer_dh);
        assoc->peer_dh = peer->dh;
        peer->dh = nullptr;
    }
    if (bex_dh_secret(assoc, dh_group_size(assoc->dh_group_id), "hip_finish_rekey()") < 0 || compute_keymat(assoc) < 0)
        return -1;
    return 0;
}

void startRekey(hipd_ctx* ctx, hip_assoc* assoc, const char* caller)
{
    nk_clog(BasicLog::INFO, "Initiating rekey for association with SPI 0x%08x.\n", assoc->spi_in);
    if (build_rekey(assoc) < 0) {
        nk_clog(BasicLog::WARNING, "%s: had problem building rekey structure for rekey initiation.\n", caller);
        return;
    }
    int sent = hip_send_update(ctx, assoc, nullptr, nullptr, nullptr, "(rekey-init)");
    if (sent > 0)
        nk_clog(BasicLog::INFO, "Sent UPDATE (%d bytes)\n", sent);
    else
        nk_clog(BasicLog::WARNING, "Failed to send UPDATE: %s.\n", strerror(errno));
}

} // namespace

int build_rekey(hip_assoc* assoc)
{
    if (assoc == nullptr || assoc->hi == nullptr)
        return -1;
    if (assoc->rekey != nullptr) {
        nk_clog(BasicLog::WARNING, "build_rekey called with existing rekey structure\n");
        return -1;
    }
    int64_t now = Clock::monotonicMicros();
    rekey_state* rekey = new_update_record(assoc, 0, now);
    if (rekey == nullptr) {
        nk_clog(BasicLog::ERROR, "build_rekey malloc() error\n");
        return -1;
    }
    const rekey_state* peer = assoc->peer_rekey;
    if (peer != nullptr && peer->dh != nullptr) {
        rekey->keymat_index = 0;
    } else {
        int index = peer != nullptr ? peer->keymat_index : assoc->keymat_index;
        if (index > REKEY_KEYMAT_LIMIT) {
            nk_clog(BasicLog::INFO, "Including a new DH key in UPDATE.\n");
            dh_cache_entry* entry = dh_cache_get(assoc->dh_group_id, true);
            if (entry == nullptr) {
                nk_clog(BasicLog::WARNING, "build_rekey: no key pair of DH group %d\n", assoc->dh_group_id);
                assoc->hi->update_id--;
                free(rekey);
                return -1;
            }
            entry->ref_count++;
            rekey->dh = entry->dh;
            rekey->dh_group_id = assoc->dh_group_id;
            index = 0;
        }
        rekey->keymat_index = static_cast<uint16_t>(index);
    }
    rekey->new_spi = random_free_spi();
    assoc->rekey = rekey;
    return 0;
}

int hip_finish_rekey(hip_assoc* assoc)
{
    if (assoc == nullptr || assoc->rekey == nullptr || assoc->peer_rekey == nullptr)
        return -1;
    rekey_state* own = assoc->rekey;
    rekey_state* peer = assoc->peer_rekey;
    int index;
    if (own->dh != nullptr || peer->dh != nullptr) {
        if (newSecret(assoc, own, peer) < 0) {
            nk_clog(BasicLog::WARNING, "Error drawing new keys, old SAs retained.\n");
            return -1;
        }
        index = 0;
    } else {
        index = std::min(own->keymat_index, peer->keymat_index);
    }
    nk_clog(BasicLog::INFO, "Using keymat index = %d for drawing new keys.\n", index);
    if (draw_keys(assoc, ESP_KEYS, index) < 0) {
        nk_clog(BasicLog::WARNING, "Error drawing new keys, old SAs retained.\n");
        return -1;
    }
    const sockaddr* peerAddr = reinterpret_cast<const sockaddr*>(&assoc->peer_hi->addrs.addr);
    int in = rebuild_sa(assoc, peerAddr, own->new_spi, HIP_SA_INCOMING, REBUILD_PEER_ADDR);
    int out = rebuild_sa(assoc, peerAddr, peer->new_spi, HIP_SA_OUTGOING, REBUILD_PEER_ADDR);
    if (in != 0 || out != 0)
        return in + out;
    log_assoc_event(BasicLog::NOTICE, "Update completed (rekey)", assoc, false, true);
    assoc->rekey_wanted = 0; // the keys are new, whoever asked
    assoc->spi_out_replaced = assoc->spi_out;
    assoc->spi_out = peer->new_spi;
    assoc->spi_in = own->new_spi;
    free_rekey_state(assoc, true);
    free_rekey_state(assoc, false);
    nk_clog(BasicLog::NOTICE, "\tSPIs in = 0x%08x out = 0x%08x\n", assoc->spi_in, assoc->spi_out);
    return 0;
}

void start_expire(hipd_ctx* ctx, uint32_t spi)
{
    hip_assoc* assoc = find_hip_assoc_by_spi(spi, 0);
    if (assoc == nullptr || assoc->state != ESTABLISHED) {
        // The datapath asks again for an SPI whose rekey is under way or
        // already done: nothing is wrong.
        nk_clog(BasicLog::DEBUG, "%s association for SPI 0x%08x not found\n", "start_expire", spi);
        return;
    }
    initiate_rekey(ctx, assoc, "start_expire");
}

void initiate_rekey(hipd_ctx* ctx, hip_assoc* assoc, const char* caller)
{
    if (assoc == nullptr)
        return;
    const rekey_state* own = assoc->rekey;
    if (own == nullptr) {
        assoc->rekey_wanted = 0;
        startRekey(ctx, assoc, caller);
        return;
    }
    bool ownRekey = own->new_spi != 0 && own->new_spi != assoc->spi_in && !own->addr_check && !own->handoff;
    if (ownRekey || assoc->rekey_wanted)
        return; // new keys are on their way already
    // Dropping the request would leave the old keys in place without a word.
    nk_clog(BasicLog::INFO, "Rekey for association with SPI 0x%08x waits for the update under way.\n", assoc->spi_in);
    assoc->rekey_wanted = 1;
}

void start_wanted_rekeys(hipd_ctx* ctx)
{
    for (int i = 0; i < num_hip_assocs; ++i) {
        hip_assoc* assoc = &hip_assoc_table[i];
        if (!assoc->rekey_wanted)
            continue;
        if (assoc->state != ESTABLISHED) {
            assoc->rekey_wanted = 0;
            continue;
        }
        if (assoc->rekey == nullptr)
            initiate_rekey(ctx, assoc, "start_wanted_rekeys");
    }
}

void peer_lost_spi(hipd_ctx* ctx, uint32_t spi)
{
    hip_assoc* assoc = find_hip_assoc_by_spi(spi, HIP_SA_OUTGOING);
    if (assoc == nullptr || assoc->state != ESTABLISHED || assoc->peer_hi == nullptr) {
        nk_clog(BasicLog::WARNING, "%s association for SPI 0x%08x not found\n", "peer_lost_spi", spi);
        return;
    }
    // A peer that announced a new SPI dropped the old one on purpose.
    const rekey_state* peer = assoc->peer_rekey;
    if (peer != nullptr && peer->new_spi != 0 && peer->new_spi != spi)
        return;
    // No keepalive or rekey can be answered by a peer that lost its state:
    // start over at once rather than when the UPDATE times out.
    log_assoc_event(BasicLog::NOTICE, "Peer lost the SA (parameter problem)", assoc, true, true);
    hip_hit hit = assoc->peer_hi->hit;
    set_state(assoc, UNASSOCIATED);
    delete_associations(assoc, 0, 0);
    free_hip_assoc(assoc);
    initiate_bex(ctx, hit, "(peer lost SA)");
}
