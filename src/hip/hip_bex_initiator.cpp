// The initiator's side of the base exchange: starting it (I1), the R1 with
// the responder's identity, puzzle, Diffie-Hellman value and transforms (then
// I2), the R2 with HMAC_2 and signature (then the SAs), and the R1 answering a
// relay probe.

#include <arpa/inet.h>
#include <endian.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/Clock.h"
#include "device/nk_bridge.h"
#include "hip/dh_cache.h"
#include "hip/hip_assoc.h"
#include "hip/hip_bex.h"
#include "hip/hip_bex_parse.h"
#include "hip/hip_build.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_peer.h"
#include "hip/hip_readdress.h"
#include "hip/hip_util.h"
#include "hip/hip_validate.h"
#include "hip/hipd_ctx.h"
#include "hip/keymat.h"
#include "hip/puzzle.h"

namespace {

// A HOST_ID read on its own, released unless adopted.
struct TempIdentity {
    hi_node* hi = nullptr;
    // The identity is freed unless adoptKeys took it and set hi to null.
    ~TempIdentity()
    {
        if (hi != nullptr)
            free_hi_node(hi);
    }
};

// The keys (and a name, when the packet carried one) of a verified HOST_ID
// become the peer identity's.
void adoptKeys(hi_node* peer, hi_node*& from)
{
    // The peer's old keys are freed and from's pointers moved over. Nulling them in from keeps
    // free_hi_node(from) from freeing the adopted keys, and from = nullptr keeps TempIdentity from
    // freeing the node a second time.
    EVP_PKEY_free(peer->dsa);
    EVP_PKEY_free(peer->rsa);
    peer->dsa = from->dsa;
    peer->rsa = from->rsa;
    from->dsa = nullptr;
    from->rsa = nullptr;
    peer->size = from->size;
    peer->algorithm = from->algorithm;
    if (from->name_len > 0) {
        memcpy(peer->name, from->name, sizeof peer->name);
        peer->name_len = from->name_len;
    }
    free_hi_node(from);
    from = nullptr;
}

// The PUZZLE body as carried, with opaque and #I zeroed in the packet (the
// R1's signature covers them as zero).
hip_puzzle takePuzzle(uint8_t* packet, const hip_param& param)
{
    tlv_puzzle puzzle;
    // The values are copied out before the zeroing, so the returned puzzle holds the carried
    // opaque and #I.
    memcpy(&puzzle, packet + param.offset, sizeof puzzle);
    // Every byte of the parameter past its first 6 is zeroed in the packet copy.
    memset(packet + param.offset + 6, 0, sizeof puzzle - 6);
    return hip_puzzle {puzzle.k, puzzle.lifetime, puzzle.opaque, puzzle.i};
}

// An R1 signature check: checksum and receiver HIT zero, the header length
// ending before the signature. 0 valid.
int checkR1Signature(uint8_t* copy, const hip_param& signature, int hip_transform, const hi_node* hi)
{
    auto* hdr = reinterpret_cast<hiphdr*>(copy);
    // The receiver HIT is zeroed in the copy before verifying, and the length is cut to end before
    // the signature.
    hdr->hit_rcvr = hip_hit {};
    set_hip_length(copy, signature.offset);
    return validate_signature(hip_transform, copy, signature.offset, signature, hi->dsa, hi->rsa);
}

// The first pass over an R1: the responder's HOST_ID and the signature over
// the packet, before anything takes effect. 0 verified (keys in *hostId when
// the R1 carried them), -1 otherwise.
int verifyR1(hipd_ctx* ctx, uint8_t* copy, int total, hip_assoc* assoc, TempIdentity& hostId, hip_puzzle* puzzle)
{
    const auto* hdr = reinterpret_cast<const hiphdr*>(copy);
    hip_hit sender = hdr->hit_sndr;
    int offset = HIP_HDR_LEN, previous = 0;
    hip_param param;
    // Parameters are read in packet order, so a PUZZLE and a HOST_ID placed before the signature
    // have already been handled when it is reached.
    while (hip_param_next_checked(copy, total, &offset, &param, &previous, "R1") > 0) {
        if (param.type == PARAM_PUZZLE) {
            *puzzle = takePuzzle(copy, param);
        } else if (param.type == PARAM_HOST_ID) {
            // A read failure only logs; a null result is rejected by the HIT check that follows.
            if (read_host_id(&hostId.hi, copy + param.offset, total - param.offset) < 0)
                nk_clog(BasicLog::WARNING, "Error with HI from R1.\n");
            if (hostId.hi != nullptr)
                nk_clog(BasicLog::INFO, "Rx R1 HI name(%d)=%s", hostId.hi->name_len, hostId.hi->name);
            // The HOST_ID must hash to the sender's HIT, or the R1 is refused with
            // NOTIFY_INVALID_HIT.
            if (hostId.hi == nullptr || !validate_hit(sender, hostId.hi)) {
                nk_clog(BasicLog::WARNING, "HI in R1 does not match the sender's HIT\n");
                bex_notify(ctx, assoc, NOTIFY_INVALID_HIT, nullptr, 0);
                return -1;
            }
            nk_clog(BasicLog::INFO, "HI in R1 validates the sender's HIT.\n");
        } else if (param.type == PARAM_HIP_SIGNATURE_2) {
            // The key is the R1's own HOST_ID when present, otherwise the identity already stored
            // for the peer.
            const hi_node* hi = hostId.hi != nullptr ? hostId.hi : assoc->peer_hi;
            if (hi == nullptr || (hi->dsa == nullptr && hi->rsa == nullptr)) {
                nk_clog(BasicLog::WARNING,
                        "Received signature parameter without any Host Identity context for verification.\n");
                return -1;
            }
            if (checkR1Signature(copy, param, assoc->hip_transform, hi) != 0) {
                nk_clog(BasicLog::WARNING, "Invalid signature.\n");
                bex_notify(ctx, assoc, NOTIFY_AUTHENTICATION_FAILED, nullptr, 0);
                return -1;
            }
            // A verified signature ends this pass; parameters after it are left to the applying
            // pass. An R1 with no signature fails at the final return.
            return 0;
        }
    }
    return -1;
}

// A new R1 while waiting for R2: only a higher generation counter restarts
// the exchange with it.
bool restartFromR1(hip_assoc* assoc, uint64_t counter)
{
    uint64_t stored = assoc->peer_hi->r1_gen_counter;
    // A stored counter of 0 means none has been recorded, so any counter is accepted. With 5
    // stored, 5 is dropped and 6 restarts the exchange.
    if (stored != 0 && counter <= stored) {
        nk_clog(BasicLog::WARNING, "R1 generation counter too small, dropping packet.\n");
        return false;
    }
    nk_clog(BasicLog::INFO, "R1 generation counter accepted, removing old state.\n");
    // The peer DH value, shared secret, keying material, keys and keymat index are cleared, so the
    // restarted exchange derives everything from the new R1.
    EVP_PKEY_free(assoc->peer_dh);
    assoc->peer_dh = nullptr;
    if (assoc->dh_secret != nullptr)
        OPENSSL_clear_free(assoc->dh_secret, assoc->dh_secret_len);
    assoc->dh_secret = nullptr;
    assoc->dh_secret_len = 0;
    OPENSSL_cleanse(assoc->keymat.data(), assoc->keymat.size());
    OPENSSL_cleanse(assoc->keys.data(), sizeof assoc->keys);
    assoc->keymat_index = 0;
    assoc->peer_hi->r1_gen_counter = counter;
    return true;
}

bool takeR1Dh(hipd_ctx* ctx, hip_assoc* assoc, const hip_param& param)
{
    int group = 0;
    if (read_dh_param(&assoc->peer_dh, param, &group) < 0) {
        bex_notify(ctx, assoc, NOTIFY_INVALID_DH_CHOSEN, nullptr, 0);
        return false;
    }
    // The own DH key for the peer's group comes from the cache; a read failure or a missing cache
    // entry answers with NOTIFY_INVALID_DH_CHOSEN.
    dh_cache_entry* entry = dh_cache_get(group, false);
    if (entry == nullptr || entry->dh == nullptr) {
        bex_notify(ctx, assoc, NOTIFY_INVALID_DH_CHOSEN, nullptr, 0);
        return false;
    }
    // The new reference is taken before the old one is released, so reusing the same cache entry
    // never drops its count to zero in between.
    entry->ref_count++;
    if (assoc->dh != nullptr)
        dh_cache_release(assoc->dh);
    assoc->dh_group_id = entry->group_id;
    assoc->dh = entry->dh;
    // A failed secret derivation returns false without a NOTIFY.
    return bex_dh_secret(assoc, dh_group_size(group), "hip_parse_R1()") == 0;
}

bool takeEcho(hip_assoc* assoc, const hip_param& param)
{
    // The length is checked against ECHO_DATA_MAX before copying into the fixed buffer.
    if (param.length > ECHO_DATA_MAX) {
        nk_clog(BasicLog::WARNING, "ECHO_REQUEST in R1 is too large.\n");
        return false;
    }
    auto* echo = static_cast<echo_data*>(calloc(1, sizeof(echo_data)));
    if (echo == nullptr) {
        nk_clog(BasicLog::INFO, "Malloc err: ECHO_REQUEST\n");
        return false;
    }
    echo->length = param.length;
    memcpy(echo->data, param.value, param.length);
    echo->unsigned_request = param.type == PARAM_ECHO_REQUEST_UNSIGNED;
    // A new echo replaces any previous one; the unsigned flag records which ECHO_REQUEST type
    // arrived.
    free(assoc->opaque);
    assoc->opaque = echo;
    return true;
}

// The transform lists of the settings, as an association offers them.
bool suiteConfigured(const hip_param& param)
{
    hip_transforms lists = hip_conf_transforms(&HCNF);
    // Returns true when any ID the peer offers is also in the configured HIP list, which ends at
    // its first 0. Only the HIP list is checked, not the association's available transforms.
    for (int i = 0; i < param.length / 2; ++i) {
        uint16_t id = static_cast<uint16_t>(param.value[2 * i] << 8 | param.value[2 * i + 1]);
        for (uint16_t mine : lists.hip) {
            if (mine == 0)
                break;
            if (id >= 1 && id <= HIP_TRANSFORMS_MAX && mine == id)
                return true;
        }
    }
    return false;
}

} // namespace

void initiate_bex(hipd_ctx* ctx, const hip_hit& peer, const char* reason)
{
    // A peer not yet listed is looked up in the configuration and appended. If that fails, no I1
    // is sent.
    if (find_hi_node(peer_hi_head, peer) == nullptr) {
        hi_node* node = new_hi_node();
        if (node == nullptr || hipcfg_getPeerNode(node, peer) < 0) {
            if (node != nullptr)
                free_hi_node(node);
            nk_clog(BasicLog::WARNING, "Initiate BEX: peer not found, unable to send I1\n");
            return;
        }
        append_hi_node(&peer_hi_head, node);
    }
    hip_assoc* assoc = find_hip_assoc_by_peer_hit(peer);
    // A live association is left alone; only a closing or closed one is replaced.
    if (assoc != nullptr && assoc->state != CLOSING && assoc->state != CLOSED)
        return;
    char text[INET6_ADDRSTRLEN];
    hit_to_str(peer, text);
    nk_clog(BasicLog::NOTICE, "Initiate BEX %s for HIT %s\n", reason, text);

    int oldState = UNASSOCIATED;
    if (assoc != nullptr) {
        const hip_rexmt& rexmt = assoc->rexmt_cache;
        // The packet type is the third header byte, shifted by the UDP marker when the cache holds
        // a UDP packet; the mask drops the top bit.
        int typeAt = 2 + (assoc->udp ? HIP_UDP_MARKER_LEN : 0);
        // While relay probing is on and the cached retransmission is an I1, the pending exchange
        // is kept rather than replaced.
        if (HCNF.relay_probe_interval.load() != 0 && rexmt.packet != nullptr && rexmt.len > typeAt &&
            (rexmt.packet[typeAt] & 0x7f) == HIP_I1)
            return;
        nk_clog(BasicLog::INFO, "Initiate BEX: closed(ing) association exists, creating another.\n");
        oldState = assoc->state;
        free_hip_assoc(assoc);
    }
    assoc = init_hip_assoc(get_preferred_hi(my_hi_head), &peer);
    if (assoc == nullptr || assoc->hi == nullptr || assoc->peer_hi == nullptr) {
        nk_clog(BasicLog::WARNING, "Unable to create new association for HIT %s\n", text);
        if (assoc != nullptr)
            free_hip_assoc(assoc);
        return;
    }
    // The new association's peer addresses are refreshed; it is set to use UDP, with the
    // configured UDP port when the address has none.
    refresh_peer_addresses(assoc->peer_hi, true, true, true);
    assoc->peer_hi->hit = peer;
    assoc->udp = 1;
    set_port_if_zero(reinterpret_cast<sockaddr*>(&assoc->peer_hi->addrs.addr), HCNF.udp_port);
    log_assoc_event(BasicLog::NOTICE, "Base exchange initiated", assoc, false, true);
    // If an I1 went out, the state is I1_SENT, unless the replaced association was closing or
    // closed, in which case that state carries over.
    if (hip_send_I1(ctx, assoc) != HIP_I1_NONE_SENT)
        set_state(assoc, oldState == CLOSING || oldState == CLOSED ? oldState : I1_SENT);
}

int hip_parse_R1(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc* assoc)
{
    if (bex_short_packet("hip_parse_R1", len))
        return -1;
    // The length is the smaller of the header's length and the received bytes, so a header
    // claiming more than arrived is cut to what is present.
    int total = std::min(hip_packet_len(reinterpret_cast<const hiphdr*>(packet)), len);
    if (total <= HIP_HDR_LEN)
        return -1;
    // The signature check zeroes fields: a private copy.
    std::vector<uint8_t> copy(packet, packet + total);
    TempIdentity hostId;
    hip_puzzle puzzle {};
    if (verifyR1(ctx, copy.data(), total, assoc, hostId, &puzzle) < 0)
        return -1;

    // The second pass walks the same copy, bounded by total rather than the header length the
    // signature check rewrote.
    int offset = HIP_HDR_LEN, previous = 0;
    hip_param param;
    bool adopted = false;
    while (hip_param_next_checked(copy.data(), total, &offset, &param, &previous, "R1") > 0) {
        switch (param.type) {
        case PARAM_R1_COUNTER: {
            tlv_r1_counter counter;
            memcpy(&counter, copy.data() + param.offset, sizeof counter);
            uint64_t value = be64toh(counter.r1_gen_counter);
            // Outside I2_SENT the counter is simply recorded; in I2_SENT it must exceed the stored
            // one, and it restarts the exchange.
            if (assoc->state != I2_SENT)
                assoc->peer_hi->r1_gen_counter = value;
            else if (!restartFromR1(assoc, value))
                return -1;
            break;
        }
        case PARAM_PUZZLE:
            assoc->cookie = puzzle;
            nk_clog(BasicLog::INFO, "Got the R1 cookie: ");
            log_cookie(&assoc->cookie);
            break;
        case PARAM_DIFFIE_HELLMAN:
            if (!takeR1Dh(ctx, assoc, param))
                return -1;
            break;
        case PARAM_HIP_TRANSFORM:
            assoc->hip_transform = static_cast<uint16_t>(bex_choose_transform(assoc, param, false));
            if (assoc->hip_transform == 0) {
                bex_notify(ctx, assoc, NOTIFY_NO_HIP_PROPOSAL_CHOSEN, nullptr, 0);
                return -1;
            }
            break;
        case PARAM_ESP_TRANSFORM:
            // The leading ESP field must be present and zero; anything else is refused with the
            // log about 64-bit sequence numbers.
            if (param.length < 2 || param.value[0] != 0 || param.value[1] != 0) {
                nk_clog(BasicLog::INFO, "64-bit ESP sequence numbers requested but unsupported by kernel!\n");
                return -1;
            }
            assoc->esp_transform = static_cast<uint16_t>(bex_choose_transform(assoc, param, true));
            if (assoc->esp_transform == 0) {
                bex_notify(ctx, assoc, NOTIFY_NO_ESP_PROPOSAL_CHOSEN, nullptr, 0);
                return -1;
            }
            break;
        case PARAM_ECHO_REQUEST_SIGNED:
        case PARAM_ECHO_REQUEST_UNSIGNED:
            if (!takeEcho(assoc, param))
                return -1;
            break;
        case PARAM_HOST_ID:
            // Keys are adopted once, from the HOST_ID verifyR1 checked against the HIT.
            if (hostId.hi != nullptr && !adopted) {
                adoptKeys(assoc->peer_hi, hostId.hi);
                adopted = true;
            }
            break;
        case PARAM_HIP_SIGNATURE_2:
            break;
        default:
            bex_unknown_param(param);
            if (tlv_is_critical(param.type))
                return -1;
            break;
        }
    }
    return 0;
}

int hip_handle_R1(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc* assoc, const sockaddr* src,
                  const sockaddr* dst)
{
    int state = assoc->state;
    // R1 is taken while waiting for it and in I2_SENT (where a higher counter restarts), as well
    // as in CLOSING or CLOSED.
    if (state != I1_SENT && state != I2_SENT && state != CLOSING && state != CLOSED) {
        nk_clog(BasicLog::WARNING, "HIP_R1 packet not accepted in state=%s.\n", hip_state_name(assoc));
        return -1;
    }
    if (assoc->peer_hi == nullptr) {
        nk_clog(BasicLog::WARNING, "hip_handle_R1 missing peer_hi.\n");
        return -1;
    }
    if (hip_parse_R1(ctx, packet, len, assoc) < 0) {
        nk_clog(BasicLog::WARNING, "Error while processing R1, dropping.\n");
        // Only an exchange still in I1_SENT fails for good; in other states a bad R1 is just
        // dropped.
        if (assoc->state == I1_SENT) {
            clear_retransmission(assoc);
            set_state(assoc, E_FAILED);
        }
        return -1;
    }
    if (assoc->dh == nullptr)
        nk_clog(BasicLog::WARNING, "Error: after parsing R1, DH is null.\n");
    // After a good R1, a fresh incoming SPI is chosen, the LSI is reconciled, and the own locator
    // and peer address are taken from the packet's destination and source before I2 is built.
    assoc->spi_in = random_free_spi();
    reconcile_peer_lsi(assoc->peer_hi);
    bex_set_own_locator(assoc, dst);
    set_peer_address(assoc, src);
    int sent = hip_send_I2(ctx, assoc);
    if (sent > 0) {
        nk_clog(BasicLog::INFO, "Sent I2 (%d bytes)\n", sent);
        set_state(assoc, I2_SENT);
        return 0;
    }
    // An expired puzzle returns 0 and leaves the state unchanged; only the log says which of the
    // three retransmission cases applies.
    if (sent == PUZZLE_EXPIRED) {
        nk_clog(BasicLog::WARNING, "Couldn't solve R1 cookie, ");
        if (hip_options.no_retransmit)
            nk_clog(BasicLog::WARNING, "retransmission off, aborting exchange.\n");
        else if (assoc->rexmt_cache.retransmits >= HCNF.max_retries)
            nk_clog(BasicLog::INFO, "maximum retransmissions reached.\n");
        else
            nk_clog(BasicLog::INFO, "retransmitting I1.\n");
        return 0;
    }
    nk_clog(BasicLog::WARNING, "Failed to send I2: %s.\n", strerror(errno));
    return -1;
}

int hip_parse_R1_probe(const uint8_t* packet, int len, hip_hit* sender)
{
    if (bex_short_packet("hip_parse_R1_probe", len))
        return -1;
    int total = std::min(hip_packet_len(reinterpret_cast<const hiphdr*>(packet)), len);
    std::vector<uint8_t> copy(packet, packet + total);
    auto* hdr = reinterpret_cast<hiphdr*>(copy.data());
    // Only an R1 with the PROBE control flag is handled here; it belongs to no association.
    if ((ntohs(hdr->control) & HIP_CONTROL_PROBE) == 0) {
        nk_clog(BasicLog::WARNING, "%s() dropping packet - missing PROBE control flag\n", "hip_parse_R1_probe");
        return -1;
    }
    if (total <= HIP_HDR_LEN)
        return -1;
    TempIdentity hostId;
    int offset = HIP_HDR_LEN, previous = 0;
    hip_param param;
    while (hip_param_next_checked(copy.data(), total, &offset, &param, &previous, "R1") > 0) {
        if (param.type == PARAM_PUZZLE) {
            // The puzzle's values are discarded, but its fields are still zeroed so the signature
            // check sees them as signed.
            takePuzzle(copy.data(), param);
        } else if (param.type == PARAM_HOST_ID) {
            if (read_host_id(&hostId.hi, copy.data() + param.offset, total - param.offset) < 0)
                nk_clog(BasicLog::WARNING, "Error with HI from R1.\n");
            if (hostId.hi == nullptr || !validate_hit(hdr->hit_sndr, hostId.hi)) {
                nk_clog(BasicLog::WARNING, "HI in R1 PROBE does not match the sender's HIT\n");
                return -1;
            }
            *sender = hdr->hit_sndr;
        } else if (param.type == PARAM_HIP_TRANSFORM) {
            if (!suiteConfigured(param)) {
                nk_clog(BasicLog::WARNING,
                        "Couldn't find a suitable %s transform.  This error could indicate that hip.conf was not "
                        "successfully loaded.\n",
                        "HIP");
                nk_clog(BasicLog::WARNING, "%s()\n", "hip_parse_R1_probe");
                return -1;
            }
        } else if (param.type == PARAM_HIP_SIGNATURE_2) {
            if (hostId.hi == nullptr) {
                nk_clog(BasicLog::WARNING,
                        "Received signature parameter without any Host Identity context for verification.\n");
                return -1;
            }
            // The PROBE flag is cleared in the copy before checking, and transform 0 is passed
            // because no association has chosen one.
            hdr->control = htons(ntohs(hdr->control) & ~HIP_CONTROL_PROBE);
            if (checkR1Signature(copy.data(), param, 0, hostId.hi) != 0) {
                nk_clog(BasicLog::WARNING, "Invalid signature.\n");
                return -1;
            }
            return 0;
        }
    }
    return -1;
}

int hip_handle_R1_probe(hipd_ctx*, const uint8_t* packet, int len, const sockaddr* src, const sockaddr* dst)
{
    hip_hit sender {};
    if (hip_parse_R1_probe(packet, len, &sender) < 0)
        return -1;
    // The verified sender is handed on with the addresses and the current monotonic time.
    hipcfg_relayProbeReceived(sender, dst, src, static_cast<uint64_t>(Clock::monotonicMicros()));
    return 0;
}

int hip_parse_R2(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc* assoc)
{
    if (bex_short_packet("hip_parse_R2", len))
        return -1;
    int total = std::min(hip_packet_len(reinterpret_cast<const hiphdr*>(packet)), len);
    if (total <= HIP_HDR_LEN)
        return -1;
    std::vector<uint8_t> copy(packet, packet + total);
    int offset = HIP_HDR_LEN, previous = 0;
    hip_param param;
    // HMAC_2 and ESP_INFO are only collected; both take effect when the signature is reached, so
    // they must come before it.
    bool haveEspInfo = false;
    uint16_t keymatIndex = 0;
    hip_spi newSpi = 0;
    hip_param hmac {};
    bool haveHmac = false;
    while (hip_param_next_checked(copy.data(), total, &offset, &param, &previous, "R2") > 0) {
        if (param.type == PARAM_ESP_INFO) {
            // An ESP_INFO shorter than 12 bytes rejects the whole R2.
            if (param.length < 12)
                return -1;
            tlv_esp_info info;
            memcpy(&info, copy.data() + param.offset, sizeof info);
            haveEspInfo = true;
            keymatIndex = ntohs(info.keymat_index);
            newSpi = ntohl(info.new_spi);
        } else if (param.type == PARAM_HMAC_2) {
            hmac = param;
            haveHmac = true;
        } else if (param.type == PARAM_HIP_SIGNATURE) {
            hi_node* peer = assoc->peer_hi;
            if (peer == nullptr || (peer->dsa == nullptr && peer->rsa == nullptr)) {
                nk_clog(BasicLog::WARNING,
                        "Received signature parameter without any Host Identity context for verification.\n");
                return -1;
            }
            // HMAC_2 covers the packet with the responder's HOST_ID in its place.
            bool hmacOk = false;
            // The image is tried with the peer's HOST_ID built with its name (1), then without
            // (0), since either form may have been covered. An HMAC_2 that is absent or fails both
            // forms is answered with NOTIFY_HMAC_FAILED.
            for (int useName : {1, 0}) {
                if (!haveHmac || hmacOk)
                    break;
                int hostIdLen = build_tlv_hostid_len(peer, useName);
                if (hostIdLen == 0)
                    continue;
                std::vector<uint8_t> image(hmac.offset + hostIdLen, 0);
                memcpy(image.data(), copy.data(), hmac.offset);
                build_tlv_hostid(image.data() + hmac.offset, peer, useName, nullptr);
                // The image's header length covers the inserted HOST_ID, matching the packet the
                // HMAC was computed over.
                set_hip_length(image.data(), static_cast<int>(image.size()));
                hmacOk = validate_hmac(image.data(), static_cast<int>(image.size()), hmac.value, hmac.length,
                                       assoc_key(assoc, KEY_HIP_INT, true), assoc->hip_transform) == 0;
            }
            if (!hmacOk) {
                nk_clog(BasicLog::WARNING, "Invalid HMAC_2.\n");
                bex_notify(ctx, assoc, NOTIFY_HMAC_FAILED, nullptr, 0);
                return -1;
            }
            set_hip_length(copy.data(), param.offset);
            // The signature is checked over the real packet, ending before the signature, not over
            // the HMAC image.
            if (validate_signature(assoc->hip_transform, copy.data(), param.offset, param, peer->dsa, peer->rsa) != 0) {
                nk_clog(BasicLog::WARNING, "%s: Invalid signature.\n", "hip_parse_R2");
                bex_notify(ctx, assoc, NOTIFY_AUTHENTICATION_FAILED, nullptr, 0);
                return -1;
            }
            // Without ESP_INFO there is no SPI to send to.
            if (!haveEspInfo || newSpi == 0) {
                nk_clog(BasicLog::WARNING, "R2 without ESP_INFO, dropping.\n");
                return -1;
            }
            assoc->spi_out = newSpi;
            // The keymat index only ever moves forward.
            if (keymatIndex > assoc->keymat_index)
                assoc->keymat_index = keymatIndex;
            return 0;
        } else {
            bex_unknown_param(param);
            if (tlv_is_critical(param.type)) {
                bex_notify_type(ctx, assoc, param.type);
                return -1;
            }
        }
    }
    // An R2 without a signature is rejected.
    return -1;
}

int hip_handle_R2(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc* assoc)
{
    if (assoc->state != I2_SENT) {
        nk_clog(BasicLog::WARNING, "HIP_R2 packet not accepted in state=%s.\n", hip_state_name(assoc));
        return -1;
    }
    // A bad R2 ends the exchange: retransmission stops and the state becomes E_FAILED.
    if (hip_parse_R2(ctx, packet, len, assoc) < 0) {
        nk_clog(BasicLog::WARNING, "Error while processing R2, dropping.\n");
        clear_retransmission(assoc);
        set_state(assoc, E_FAILED);
        return -1;
    }
    clear_retransmission(assoc);
    // The peer's ESP_INFO may have moved the start too far for the ESP keys:
    // an SA with an empty key slot must not be installed.
    if (draw_keys(assoc, ESP_KEYS, assoc->keymat_index) < 0) {
        nk_clog(BasicLog::WARNING, "R2 leaves too little keying material for the ESP keys, dropping.\n");
        set_state(assoc, E_FAILED);
        return -1;
    }
    // The peer address is marked active before the SAs are installed.
    assoc->peer_hi->addrs.status = ADDR_ACTIVE;
    int installed = complete_base_exchange(ctx, assoc);
    if (installed != 0) {
        nk_clog(BasicLog::WARNING, "SA incomplete (%d).\n", installed);
        // An SA failure returns the -1 or -2 of complete_base_exchange and leaves the state at
        // I2_SENT.
        return installed;
    }
    set_state(assoc, ESTABLISHED);
    // A peer reached through a relay gets the current time as the start of its relay handoff
    // timer.
    if (assoc->peer_hi->addrs.if_index == ADDR_IF_RELAY) {
        nk_clog(BasicLog::INFO, "Initialized relay handoff timer.\n");
        assoc->relay_handoff_time = static_cast<uint64_t>(Clock::monotonicMicros());
    }
    return 0;
}
