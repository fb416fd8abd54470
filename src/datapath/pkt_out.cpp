// The outgoing packet path: frames read from hip0 become ESP datagrams.
//
//   input ring (TAP frames, or re-injected frames in overlay_rx_pkts)
//     -> policy verdict per frame (hipcfg_packetPolicyCheck)
//          DROP -> free_pkts            TX_PG / FLOOD_LOCAL -> overlay_tx_pkts
//          TX_LSI -> MTU answer (-> overlay_tx_pkts) or MSS clamp -> plaintext_pkts
//          FLOOD_LOCAL_AND_REMOTE -> MTU answer or flood_pkts
//     -> flood: one clone per outgoing SA into plaintext_pkts, the frame itself
//        to overlay_tx_pkts
//     -> encrypt_plaintext_pkts: per frame the SA by LSI (per-batch cache),
//        ESP into underlay_tx_pkts; no SA: the frame-buffer list and a
//        base-exchange request
//     -> the thread's transmit operations
//
// Everything runs on the thread that owns the packet path; a batch stops
// before an output ring could overflow and leaves the rest in the input.

#include <cstdlib>
#include <cstring>

#include <netinet/in.h>

#include "common/Clock.h"
#include "datapath/esp.h"
#include "datapath/frame_rewrite.h"
#include "datapath/lsi_buffer.h"
#include "datapath/pkt_path_steps.h"
#include "datapath/pkt_steps_internal.h"
#include "datapath/sa_cache.h"
#include "datapath/sadb.h"
#include "device/nk_bridge.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_util.h"

namespace {

constexpr int ETH_HEADER_LEN = 14;

// Copies of the flood frame for every outgoing SA, as far as the rings and
// the thread's buffers allow; the frame itself goes out locally at the end.
void flood(pkt_path* pp, void* thread, pktbuf_ring* plaintext)
{
    while ((pp->flood_pkt || PKTBUF_RING_LEN(&pp->flood_pkts) > 0) &&
           PKTBUF_RING_LEN(plaintext) < PKTBUF_RING_ROOM(&pp->underlay_tx_pkts) &&
           PKTBUF_RING_ROOM(&pp->overlay_tx_pkts) > 0) {
        if (!pp->flood_pkt) {
            pp->flood_pkt = pktbuf_ring_pop(&pp->flood_pkts);
            pp->flood_next = 0;
            // Read before the walk: a change during it moves the generation
            // past this value, and the next flood takes the list again.
            uint64_t generation = hip_sadb_generation();
            if (!pp->flood_dsts || pp->flood_list_generation != generation) {
                std::free(pp->flood_dsts);
                pp->flood_dsts = nullptr;
                int n = hip_sadb_get_active_lsis(&pp->flood_dsts);
                pp->flood_count = n > 0 && pp->flood_dsts ? n : 0;
                pp->flood_list_generation = generation;
                ++pp->flood_list_builds;
            }
        }
        while (pp->flood_next < pp->flood_count &&
               PKTBUF_RING_LEN(plaintext) < PKTBUF_RING_ROOM(&pp->underlay_tx_pkts)) {
            pkt_buf* copy = pp->ops.clone(thread, pp->flood_pkt, pp->flood_count - pp->flood_next);
            if (!copy)
                return; // the flood goes on at the next pass
            copy->lsi32 = pp->flood_dsts[pp->flood_next++];
            pktbuf_ring_push(plaintext, copy);
        }
        if (pp->flood_next < pp->flood_count)
            return;
        pktbuf_ring_push(&pp->overlay_tx_pkts, pp->flood_pkt);
        pp->flood_pkt = nullptr;
    }
}

sockaddr_in lsi_address(uint32_t lsi32)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = lsi32;
    return a;
}

// The outgoing SA of the LSI, through the batch's cache.
hip_sadb_entry* outgoing_entry(sa_cache& cache, uint32_t lsi32)
{
    hip_sadb_entry* entry = nullptr;
    if (sa_cache_find(cache, lsi32, &entry))
        return entry;
    sockaddr_in lsi = lsi_address(lsi32);
    int direction = 0;
    entry = hip_sadb_lookup_addr(reinterpret_cast<const sockaddr*>(&lsi), nullptr, &direction);
    PKT_STEPS_ASSERT(entry == nullptr || direction == SADB_ENTRY_DIR_OUT);
    sa_cache_store(cache, lsi32, entry);
    return entry;
}

// A frame without an SA waits in the LSI's frame-buffer list; the first one
// for a peer the plug-in admits asks hipd for a base exchange. False when the
// frame was not kept.
bool buffer_for_exchange(pkt_buf* pkt)
{
    sockaddr_in lsi = lsi_address(pkt->lsi32);
    const sockaddr* addr = reinterpret_cast<const sockaddr*>(&lsi);
    hip_hit hit {};
    if (!find_lsi_buffer(addr) && (hipcfg_deviceAddressToHit(addr, &hit) != 0 || hipcfg_verifyCert(nullptr, hit) <= 0))
        return false;
    return buffer_packet_for_exchange(addr, pkt, hit) == 0;
}

} // namespace

void encrypt_plaintext_pkts(pkt_path* pp, void* thread, int64_t now, pktbuf_ring* pkts_in)
{
    PKT_STEPS_ASSERT(PKTBUF_RING_ROOM(&pp->underlay_tx_pkts) >= PKTBUF_RING_LEN(pkts_in));
    sa_cache cache {};
    while (PKTBUF_RING_LEN(pkts_in) > 0) {
        pkt_buf* pkt_in = pktbuf_ring_pop(pkts_in);
        PKT_STEPS_ASSERT(pkt_in->lsi32 != 0);
        pkt_buf* out = pkt_steps_take(pp, thread);
        if (!out) {
            nk_clog_warning("%s: failed to obtain free packet buffer\n", "encrypt_plaintext_pkts");
            pkt_steps_release(pp, thread, pkt_in);
            continue;
        }
        hip_sadb_entry* entry = outgoing_entry(cache, pkt_in->lsi32);
        pkt_in->entry = entry;
        if (entry) {
            int r = -1;
            if (hip_wrlock(&entry->entry_lock, "encrypt_plaintext_pkts") == 0) {
                r = esp_encrypt_pkt(pkt_in, out, entry, now, pp->use_evp);
                hip_unlock(&entry->entry_lock, "encrypt_plaintext_pkts");
            }
            if (r == 0) {
                pktbuf_ring_push(&pp->underlay_tx_pkts, out);
                pkt_steps_release(pp, thread, pkt_in);
            } else {
                pkt_steps_release(pp, thread, out);
                pkt_steps_release(pp, thread, pkt_in);
            }
            continue;
        }
        pkt_steps_release(pp, thread, out);
        if (!buffer_for_exchange(pkt_in))
            pkt_steps_release(pp, thread, pkt_in);
    }
}

void process_overlay_rx_pkts(pkt_path* pp, void* thread, pktbuf_ring* input)
{
    const int64_t now = Clock::monotonicMicros();
    const int mtu = HCNF.overlay_mtu;
    pktbuf_ring plaintext {};
    if (PKTBUF_RING_ROOM(&pp->free_pkts) < PKTBUF_RING_LEN(input))
        pp->ops.free(thread, &pp->free_pkts);

    while (PKTBUF_RING_LEN(input) > 0 && PKTBUF_RING_ROOM(&pp->free_pkts) > 0 &&
           PKTBUF_RING_LEN(&pp->flood_pkts) < PKTBUF_RING_ROOM(&pp->overlay_tx_pkts) &&
           PKTBUF_RING_LEN(&plaintext) + PKTBUF_RING_LEN(&pp->flood_pkts) < PKTBUF_RING_ROOM(&pp->underlay_tx_pkts)) {
        pkt_buf* pkt = pktbuf_ring_pop(input);
        // The policy reads the Ethernet header: a runt frame has none.
        if (pkt->len < ETH_HEADER_LEN) {
            pktbuf_ring_push(&pp->free_pkts, pkt);
            continue;
        }
        hipcfg_policy_result verdict {};
        verdict.action = POLICY_CHECK_RESULT_DROP;
        hipcfg_packetPolicyCheck(pkt->in_port_group_id, pkt->data + pkt->offset, static_cast<size_t>(pkt->len),
                                 &verdict);
        switch (verdict.action) {
        case POLICY_CHECK_RESULT_TX_PG:
            pkt->out_port_group_id = static_cast<int32_t>(verdict.value);
            pktbuf_ring_push(&pp->overlay_tx_pkts, pkt);
            break;
        case POLICY_CHECK_RESULT_TX_FLOOD_LOCAL:
            pkt->out_port_group_id = 0;
            pktbuf_ring_push(&pp->overlay_tx_pkts, pkt);
            break;
        case POLICY_CHECK_RESULT_TX_LSI:
            if (overlay_mtu_answer(pkt, mtu)) {
                pktbuf_ring_push(&pp->overlay_tx_pkts, pkt);
                break;
            }
            clamp_tcp_mss(pkt, mtu);
            pkt->lsi32 = verdict.value;
            if (pkt->lsi32 == 0)
                pktbuf_ring_push(&pp->free_pkts, pkt);
            else
                pktbuf_ring_push(&plaintext, pkt);
            break;
        case POLICY_CHECK_RESULT_TX_FLOOD_LOCAL_AND_REMOTE:
            if (overlay_mtu_answer(pkt, mtu)) {
                pktbuf_ring_push(&pp->overlay_tx_pkts, pkt);
                break;
            }
            pkt->out_port_group_id = 0;
            pktbuf_ring_push(&pp->flood_pkts, pkt);
            break;
        default: // POLICY_CHECK_RESULT_DROP and anything unknown
            pktbuf_ring_push(&pp->free_pkts, pkt);
        }
    }

    flood(pp, thread, &plaintext);
    if (PKTBUF_RING_LEN(&plaintext) > 0)
        encrypt_plaintext_pkts(pp, thread, now, &plaintext);
    PKT_STEPS_ASSERT(PKTBUF_RING_LEN(&plaintext) == 0);
    if (PKTBUF_RING_LEN(&pp->overlay_tx_pkts) > 0)
        pp->ops.transmit_overlay(thread, &pp->overlay_tx_pkts);
    if (PKTBUF_RING_LEN(&pp->underlay_tx_pkts) > 0)
        pp->ops.transmit_underlay(thread, &pp->underlay_tx_pkts);
}
