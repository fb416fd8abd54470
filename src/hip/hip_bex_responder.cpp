// The responder's side of the base exchange: admission of an I1 and the
// premade R1, then the I2 (puzzle solution, Diffie-Hellman, keys, the
// encrypted host identity, HMAC and signature), R2 and the SAs.

#include <arpa/inet.h>
#include <endian.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/Clock.h"
#include "common/LogRateLimiter.h"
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
#include "hip/hip_output.h"
#include "hip/hip_readdress.h"
#include "hip/hip_util.h"
#include "hip/hip_validate.h"
#include "hip/hipd_ctx.h"
#include "hip/i2_spent.h"
#include "hip/keymat.h"
#include "hip/puzzle.h"
#include "hip/r1_cache.h"

namespace {

constexpr const char* kI1Error = "Error while processing I1, dropping.\n";
constexpr const char* kInvalidHmac = "Invalid HMAC.\n";
constexpr const char* kInvalidSignature = "%s: Invalid signature.\n";
// Anyone who captured an I2 can send it again and again.
constinit LogRateLimiter g_spent_log;
// The message carries two %s fields, the source address text and the limiter's suffix. The same
// string and the source address are also handed to the limiter at the point where a spent I2 is
// refused.
constexpr char kSpentI2[] = "I2 from %s repeats one that already created an association, dropping.%s\n";

// Returns the port exactly as stored in the socket address, so it stays in network order. Families
// other than IPv4 and IPv6 give 0, and takeSolution reads any nonzero result as a UDP peer.
uint16_t portOf(const sockaddr* addr)
{
    if (addr->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(addr)->sin_port;
    if (addr->sa_family == AF_INET6)
        return reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port;
    return 0;
}

// The plug-in's admission of a peer HIT towards an own one.
bool peerAdmitted(const hip_hit& own, const hip_hit& peer)
{
    // Both tests must pass, with the ACL asked first, own HIT then peer HIT. hipcfg_verifyCert
    // gets no certificate argument, only the peer HIT, and any result below 1 is a refusal.
    if (!hipcfg_allowed_peers(own, peer)) {
        nk_clog(BasicLog::WARNING, "acl denied for HIP peer\n");
        return false;
    }
    if (hipcfg_verifyCert(nullptr, peer) < 1) {
        nk_clog(BasicLog::WARNING, "Cert verification failed for HIP peer\n");
        return false;
    }
    return true;
}

// The I1's parameters: it understands none, so only non-critical ones in
// ascending order pass.
bool walkI1(const uint8_t* packet, int total)
{
    // Parameters start right after the fixed HIP header.
    int offset = HIP_HDR_LEN;
    int previous = 0;
    int previousAny = 0;
    hip_param param;
    int step;
    // The walk keeps going while the iterator returns a positive value and succeeds only when it
    // stops at exactly 0. A negative stop rejects the I1.
    while ((step = hip_param_next_checked(packet, total, &offset, &param, &previous, "I1")) > 0) {
        nk_clog(BasicLog::INFO, " I1 TLV type = %d length = %d \n", param.type, param.length);
        // Equal types are allowed, so 10 followed by 10 passes. A drop, such as 20 followed by 10,
        // rejects the packet.
        if (param.type < previousAny) {
            nk_clog(BasicLog::WARNING, "Out of order TLV parameter, (%d > %d) malformed packet.\n", previousAny,
                    param.type);
            return false;
        }
        previousAny = param.type;
        // Every I1 parameter is logged as unknown, and the first critical one rejects the whole
        // packet.
        bex_unknown_param(param);
        if (tlv_is_critical(param.type))
            return false;
    }
    return step == 0;
}

// The R1 cache slot whose puzzle the solution answers: the slot under the
// current secret, then under the previous one; in each the current puzzle,
// then the previous one. Its Diffie-Hellman entry, or none.
dh_cache_entry* solvedSlot(hi_node* own, const hip_hit& initiator, const hip_puzzle& solution, uint64_t j)
{
    // The slot under the current secret is tried first and the one under the previous secret
    // second. Empty slots are skipped.
    for (bool previousSecret : {false, true}) {
        r1_cache_entry& slot = own->r1_cache[r1_cache_slot(initiator, previousSecret)];
        if (slot.packet == nullptr)
            continue;
        // validate_solution returns 0 on a match. The previous puzzle is tried only when the slot
        // records that it has one.
        if (validate_solution(&slot.current, &solution, initiator, own->hit, j) == 0)
            return slot.dh_entry;
        if (slot.has_previous && validate_solution(&slot.previous, &solution, initiator, own->hit, j) == 0)
            return slot.dh_entry;
    }
    return nullptr;
}

// What the I2 walk has seen and made.
struct I2State {
    // ctx, own and hdr are set at construction; every other field starts empty and is filled while
    // the parameters are walked.
    hipd_ctx* ctx;
    hi_node* own;
    const hiphdr* hdr;
    hip_assoc* assoc = nullptr; // made by SOLUTION
    bool haveEspInfo = false;
    // keymatIndex and peerSpi come from ESP_INFO. takeSolution copies peerSpi into spi_out, so an
    // ESP_INFO that arrives after SOLUTION changes only this state, not the association.
    uint16_t keymatIndex = 0;
    hip_spi peerSpi = 0;
    // Each of these flags is set only by its handler's success path. Together they decide, after
    // the walk, whether a good signature is enough.
    bool dhDone = false;
    bool keysDone = false;
    bool hmacDone = false;
    bool hostIdDone = false;
};

// The peer identity from a HOST_ID parameter at tlv; false (NOTIFY sent)
// when unreadable or not the sender's.
bool takeHostId(I2State& st, const uint8_t* tlv, size_t available, int unreadableNotify)
{
    // unreadableNotify is chosen by the caller: INVALID_SYNTAX for a plain HOST_ID and
    // ENCRYPTION_FAILED for one that came out of ENCRYPTED.
    if (read_host_id(&st.assoc->peer_hi, tlv, available) < 0 || st.assoc->peer_hi == nullptr) {
        nk_clog(BasicLog::WARNING, "Error with I2 HI.\n");
        bex_notify(st.ctx, st.assoc, unreadableNotify, nullptr, 0);
        return false;
    }
    hi_node* peer = st.assoc->peer_hi;
    nk_clog(BasicLog::INFO, "Rx I2 HI name(%d)=%s", peer->name_len, peer->name);
    // The HI must hash to the sender HIT in the header. Otherwise any key could sign for any HIT.
    if (!validate_hit(st.hdr->hit_sndr, peer)) {
        nk_clog(BasicLog::WARNING, "HI in I2 does not match the sender's HIT\n");
        bex_notify(st.ctx, st.assoc, NOTIFY_INVALID_HIT, nullptr, 0);
        return false;
    }
    nk_clog(BasicLog::INFO, "HI in I2 validates the sender's HIT.\n");
    // A signature is checked only after this flag is set.
    st.hostIdDone = true;
    return true;
}

bool takeSolution(I2State& st, const uint8_t* packet, const hip_param& param, const sockaddr* src, const sockaddr* dst)
{
    tlv_solution sol;
    // tlv_solution includes the TLV head, so the copy starts at the parameter itself, not at its
    // value.
    memcpy(&sol, packet + param.offset, sizeof sol);
    // The puzzle is rebuilt from k, reserved, opaque and i so it can be compared with the cached
    // R1 puzzles. It is later kept as assoc->cookie.
    hip_puzzle body {sol.k, sol.reserved, sol.opaque, sol.i};
    nk_clog(BasicLog::INFO, "Got the I2 cookie: ");
    log_cookie(&body);
    nk_clog(BasicLog::INFO, "solution: 0x%llx\n", static_cast<unsigned long long>(sol.j));
    dh_cache_entry* entry = solvedSlot(st.own, st.hdr->hit_sndr, body, sol.j);
    // A matching slot whose cache entry holds no Diffie-Hellman key fails just like a wrong
    // solution.
    if (entry == nullptr || entry->dh == nullptr) {
        nk_clog(BasicLog::WARNING, "Invalid solution received in I2.\n");
        return false;
    }
    // init_hip_assoc needs both the own HI and the peer HI. The peer HI is looked up from the
    // sender HIT, which the I1 handler records when it is unknown.
    st.assoc = init_hip_assoc(st.own, &st.hdr->hit_sndr);
    if (st.assoc == nullptr || st.assoc->hi == nullptr || st.assoc->peer_hi == nullptr) {
        nk_clog(BasicLog::WARNING, "Unable to create a HIP association while receiving I2.\n");
        return false;
    }
    hip_assoc* a = st.assoc;
    // The association uses the same key object as the cache entry. The entry's ref_count counts it
    // as one more holder, and the entry's is_current flag is cleared.
    a->dh_group_id = entry->group_id;
    a->dh = entry->dh;
    entry->ref_count++;
    entry->is_current = false;
    a->cookie_solution = sol.j;
    // The peer's SPI takes whatever ESP_INFO supplied before this point, or 0 when none has.
    a->spi_out = st.peerSpi;
    a->cookie = body;
    // Own and peer addresses are taken from the packet's destination and source, the reverse of
    // the send direction.
    bex_set_own_locator(a, dst);
    set_peer_address(a, src);
    a->udp = portOf(src) != 0;
    return true;
}

bool takeDh(I2State& st, const hip_param& param)
{
    hip_assoc* a = st.assoc;
    int group = 0;
    // The peer's public value goes into peer_dh, and its group id into group.
    if (read_dh_param(&a->peer_dh, param, &group) < 0) {
        bex_notify(st.ctx, a, NOTIFY_INVALID_DH_CHOSEN_I2, nullptr, 0);
        return false;
    }
    // The group must be the one that produced the solved R1's key. Otherwise no shared secret
    // could be derived.
    if (group != a->dh_group_id) {
        nk_clog(BasicLog::WARNING, "Got DH group %d, expected %d.", group, a->dh_group_id);
        bex_notify(st.ctx, a, NOTIFY_INVALID_DH_CHOSEN_I2, nullptr, 0);
        return false;
    }
    // A negative result fails the I2 without a NOTIFY. The caller name only labels the log.
    if (bex_dh_secret(a, dh_group_size(group), "hip_parse_I2()") < 0)
        return false;
    st.dhDone = true;
    return true;
}

bool takeHipTransform(I2State& st, const hip_param& param)
{
    hip_assoc* a = st.assoc;
    // A result of 0 means none of the offered suites was acceptable, and the peer is notified.
    a->hip_transform = static_cast<uint16_t>(bex_choose_transform(a, param, false));
    if (a->hip_transform == 0) {
        bex_notify(st.ctx, a, NOTIFY_INVALID_HIP_TRANSFORM_CHOSEN, nullptr, 0);
        return false;
    }
    // Key derivation needs the shared secret, so DIFFIE_HELLMAN must have come before
    // HIP_TRANSFORM.
    if (!st.dhDone) {
        nk_clog(BasicLog::WARNING, "Couldn't do compute_keys() because DH is not set yet.\n");
        return false;
    }
    if (compute_keys(a) < 0)
        return false;
    // The peer's KEYMAT index can only raise the index that compute_keys leaves. For example, 72
    // stays 72 when ESP_INFO says 64, and becomes 100 when it says 100.
    if (st.keymatIndex > a->keymat_index)
        a->keymat_index = st.keymatIndex;
    st.keysDone = true;
    return true;
}

bool takeEncrypted(I2State& st, const hip_param& param)
{
    hip_assoc* a = st.assoc;
    std::vector<uint8_t> inner;
    // With the NULL suite nothing is decrypted. Four value bytes are skipped and the rest is
    // truncated to whole 8-byte blocks after taking off 5. A length of 61 gives (61-5)/8*8 = 56
    // bytes.
    if (a->hip_transform == SUITE_NULL_SHA1) {
        if (param.length < 5)
            return false;
        int plain = ((param.length - 1 - 4) / 8) * 8;
        inner.assign(param.value + 4, param.value + 4 + plain);
    } else {
        if (!st.keysDone) {
            nk_clog(BasicLog::WARNING, "Got ENCRYPTED TLV, but keys not computed yet.\n");
            bex_notify(st.ctx, a, NOTIFY_ENCRYPTION_FAILED, nullptr, 0);
            return false;
        }
        int plainLen = 0;
        // The result is a heap buffer. Its bytes are copied into inner, then wiped with
        // OPENSSL_cleanse before free, so the plaintext identity does not linger.
        uint8_t* plain = decrypt_encrypted_tlv(a->hip_transform, assoc_key(a, KEY_HIP_ENC, true), param, &plainLen);
        if (plain == nullptr) {
            bex_notify(st.ctx, a, NOTIFY_ENCRYPTION_FAILED, nullptr, 0);
            return false;
        }
        inner.assign(plain, plain + plainLen);
        OPENSSL_cleanse(plain, plainLen);
        free(plain);
    }
    // The plaintext must start with a full TLV head whose big-endian type is HOST_ID.
    if (inner.size() < TLV_HEAD_LEN || (inner[0] << 8 | inner[1]) != PARAM_HOST_ID) {
        nk_clog(BasicLog::WARNING, "Invalid HI decrypted type: %x.\n", inner.size() < 2 ? 0 : inner[0] << 8 | inner[1]);
        bex_notify(st.ctx, a, NOTIFY_ENCRYPTION_FAILED, nullptr, 0);
        return false;
    }
    return takeHostId(st, inner.data(), inner.size(), NOTIFY_ENCRYPTION_FAILED);
}

// The packet image an integrity parameter at offset covers: the header
// length ends before it and the checksum is zero.
void integrityImage(uint8_t* copy, int offset)
{
    // Only the header's length field of the private copy is rewritten, so it ends at the integrity
    // parameter. Each later integrity parameter rewrites it again at its own offset.
    set_hip_length(copy, offset);
}

// A copy of the I2 that established the association, replayed from anywhere,
// must not replace the SAs of a working tunnel: the stored R2 goes again
// when there is one, and nothing changes.
int answerReplayedI2(hipd_ctx* ctx, hip_assoc* assoc, const sockaddr* src, const sockaddr* dst)
{
    nk_clog(BasicLog::INFO, "I2 repeats the one that established the association, keeping it.\n");
    // This reply only re-sends the stored packet; it changes no state, no retransmit counter and
    // no SA.
    const hip_rexmt& rexmt = assoc->rexmt_cache;
    // The saved copy starts with the zero UDP marker when it has one; a HIP
    // header never starts with a zero byte.
    int header = rexmt.packet != nullptr && rexmt.len > 0 && rexmt.packet[0] == 0 ? HIP_UDP_MARKER_LEN : 0;
    // The stored packet goes out again only if it is long enough for a HIP header and the byte
    // read at header+2 is HIP_R2.
    if (rexmt.packet != nullptr && rexmt.len >= header + HIP_HDR_LEN && rexmt.packet[header + 2] == HIP_R2)
        hip_retransmit(ctx, rexmt.packet, rexmt.len, dst, src);
    return 0;
}

} // namespace

int hip_parse_I1(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc* assoc, const sockaddr* src,
                 const sockaddr* dst)
{
    // Once the association has left CLOSED, an I1 is ignored with 0 rather than treated as an
    // error.
    if (assoc != nullptr && assoc->state > CLOSED) {
        nk_clog(BasicLog::WARNING, "Out of order HIP_I1 packet, state %s\n", hip_state_name(assoc));
        return 0;
    }
    if (bex_short_packet("hip_parse_I1", len)) {
        nk_clog(BasicLog::WARNING, kI1Error);
        return -1;
    }
    hiphdr hdr;
    memcpy(&hdr, packet, sizeof hdr);
    // The length claimed in the header is capped at the bytes received, so the parameter walk
    // never passes len.
    int total = std::min(hip_packet_len(&hdr), len);
    // A zero sender HIT is rejected as well.
    if (hit_is_zero(hdr.hit_sndr) || !walkI1(packet, total)) {
        nk_clog(BasicLog::WARNING, kI1Error);
        return -1;
    }
    hi_node* own = find_hi_node(my_hi_head, hdr.hit_rcvr);
    if (own == nullptr) {
        char text[INET6_ADDRSTRLEN];
        hit_to_str(hdr.hit_rcvr, text);
        nk_clog(BasicLog::WARNING, "Received I1 with unknown receiver HIT: %s\n", text);
        return -1;
    }
    if (!peerAdmitted(hdr.hit_rcvr, hdr.hit_sndr))
        return -1;
    nk_clog(BasicLog::INFO, "Accepted an allowed peer Nodrik HIT in I1");
    // A sender seen for the first time is recorded with its HIT and source address.
    if (find_hi_node(peer_hi_head, hdr.hit_sndr) == nullptr)
        add_peer_hi(hdr.hit_sndr, src);
    // Simultaneous open: when both sides have sent an I1, the side whose HIT is smaller drops the
    // peer's I1 and keeps its own exchange.
    if (assoc != nullptr && assoc->state == I1_SENT && hit_cmp(hdr.hit_sndr, hdr.hit_rcvr) > 0) {
        nk_clog(BasicLog::INFO, "Dropping I1 in state I1_SENT because local HIT is smaller than peer HIT.\n");
        return 0;
    }
    // The R1 goes from the I1's destination back to its source. Only a positive byte count counts
    // as sent, and errno is reported otherwise.
    int sent = hip_send_R1(ctx, dst, src, hdr.hit_sndr, own, 0);
    if (sent > 0) {
        nk_clog(BasicLog::INFO, "Sent R1 (%d bytes)\n", sent);
        return 0;
    }
    nk_clog(BasicLog::WARNING, "Failed to send R1: %s.\n", strerror(errno));
    return -1;
}

int hip_parse_I2(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc** assoc, hi_node* own, const sockaddr* src,
                 const sockaddr* dst)
{
    if (bex_short_packet("hip_parse_I2", len))
        return -1;
    int total = std::min(hip_packet_len(reinterpret_cast<const hiphdr*>(packet)), len);
    // An I2 with no parameters after the header is refused.
    if (total <= HIP_HDR_LEN)
        return -1;
    // The integrity checks rewrite the header: work on a private copy.
    std::vector<uint8_t> copy(packet, packet + total);
    hiphdr hdr;
    memcpy(&hdr, packet, sizeof hdr);
    I2State st {ctx, own, &hdr};
    // The existing association is only remembered here. A new one is always built, and the old one
    // is touched only after full success.
    hip_assoc* old = *assoc;

    int offset = HIP_HDR_LEN;
    int previous = 0;
    hip_param param;
    bool ok = true;
    bool signatureOk = false;
    // The walk ends at the first failure, right after a valid signature (later parameters are
    // never read), or when the iterator stops. An iterator stop before any signature rejects the
    // I2.
    while (ok && !signatureOk && hip_param_next_checked(copy.data(), total, &offset, &param, &previous, "I2") > 0) {
        // Any parameter typed above SOLUTION needs the association that SOLUTION creates, so such
        // a parameter appearing first rejects the I2.
        if (param.type > PARAM_SOLUTION && st.assoc == nullptr) {
            nk_clog(BasicLog::INFO, "I2 packet does not contain puzzle solution.\n");
            ok = false;
            break;
        }
        switch (param.type) {
        case PARAM_ESP_INFO: {
            // Twelve value bytes are needed for the 16-bit KEYMAT index and the 32-bit SPI, both
            // read in network order.
            if (param.length < 12) {
                ok = false;
                break;
            }
            tlv_esp_info info;
            memcpy(&info, copy.data() + param.offset, sizeof info);
            st.haveEspInfo = true;
            st.keymatIndex = ntohs(info.keymat_index);
            st.peerSpi = ntohl(info.new_spi);
            break;
        }
        case PARAM_R1_COUNTER: {
            tlv_r1_counter counter;
            memcpy(&counter, copy.data() + param.offset, sizeof counter);
            unsigned long long got = be64toh(counter.r1_gen_counter);
            unsigned long long mine = own->r1_gen_counter;
            // The unsigned difference accepts counters equal to or up to 2 behind own. With mine
            // 10: got 8 passes, got 7 gives 3 and fails, and got 11 wraps to a huge value and
            // fails.
            if (mine - got > 2) {
                nk_clog(BasicLog::WARNING,
                        "Got R1 count of %llu, my R1 counter is %llu, outside range (%d), dropping.\n", got, mine, 2);
                ok = false;
            } else {
                nk_clog(BasicLog::INFO, "R1 counter %llu (%llu) acceptable.\n", got, mine);
            }
            break;
        }
        case PARAM_SOLUTION:
            // A second SOLUTION fails, because an association already exists.
            ok = st.assoc == nullptr && takeSolution(st, copy.data(), param, src, dst);
            break;
        case PARAM_DIFFIE_HELLMAN:
            ok = takeDh(st, param);
            break;
        case PARAM_HIP_TRANSFORM:
            ok = takeHipTransform(st, param);
            break;
        case PARAM_ENCRYPTED:
            ok = takeEncrypted(st, param);
            break;
        case PARAM_HOST_ID:
            // A plain HOST_ID may be read up to the end of the capped packet.
            ok = takeHostId(st, copy.data() + param.offset, total - param.offset, NOTIFY_INVALID_SYNTAX);
            break;
        case PARAM_ESP_TRANSFORM:
            // The first two value bytes must be zero; any other value is taken as a request for
            // 64-bit ESP sequence numbers.
            if (param.length < 2 || param.value[0] != 0 || param.value[1] != 0) {
                nk_clog(BasicLog::WARNING, "64-bit ESP sequence numbers requested but unsupported by kernel!\n");
                ok = false;
                break;
            }
            st.assoc->esp_transform = static_cast<uint16_t>(bex_choose_transform(st.assoc, param, true));
            if (st.assoc->esp_transform == 0) {
                bex_notify(st.ctx, st.assoc, NOTIFY_INVALID_ESP_TRANSFORM_CHOSEN, nullptr, 0);
                ok = false;
            }
            break;
        case PARAM_HMAC:
            // The HMAC covers the copy up to this parameter, with the header length cut there. It
            // needs the keys and the HIP transform from earlier parameters.
            integrityImage(copy.data(), param.offset);
            if (!st.keysDone ||
                validate_hmac(copy.data(), param.offset, param.value, param.length,
                              assoc_key(st.assoc, KEY_HIP_INT, true), st.assoc->hip_transform, src) != 0) {
                sender_warning(kInvalidHmac, src, kInvalidHmac);
                bex_notify(st.ctx, st.assoc, NOTIFY_HMAC_FAILED, nullptr, 0);
                ok = false;
            } else {
                st.hmacDone = true;
            }
            break;
        case PARAM_HIP_SIGNATURE: {
            hip_assoc* a = st.assoc;
            // The signature can only be checked against a HOST_ID already taken, either plain or
            // decrypted.
            if (a->peer_hi == nullptr || !st.hostIdDone) {
                nk_clog(BasicLog::WARNING,
                        "Received signature parameter without any Host Identity context for verification.\n");
                ok = false;
                break;
            }
            // The signed image is cut at the signature, so it includes the HMAC parameter that
            // came before.
            integrityImage(copy.data(), param.offset);
            if (validate_signature(a->hip_transform, copy.data(), param.offset, param, a->peer_hi->dsa, a->peer_hi->rsa,
                                   src) != 0) {
                sender_warning(kInvalidSignature, src, kInvalidSignature, "hip_parse_I2");
                bex_notify(st.ctx, a, NOTIFY_AUTHENTICATION_FAILED, nullptr, 0);
                ok = false;
                break;
            }
            signatureOk = true;
            break;
        }
        case PARAM_ECHO_RESPONSE_SIGNED:
        case PARAM_ECHO_RESPONSE_UNSIGNED:
            // Echo responses are logged and otherwise ignored.
            nk_clog(BasicLog::WARNING, "Warning: received unrequested ECHO_RESPONSE from I2 packet.\n");
            break;
        default:
            bex_unknown_param(param);
            if (tlv_is_critical(param.type)) {
                // The association may still be null here; bex_notify then sends nothing.
                bex_notify_type(st.ctx, st.assoc, param.type);
                ok = false;
            }
            break;
        }
    }
    // A signature alone does not make an association: keys, both transforms,
    // the peer's SPI and the HMAC must all have been there before it.
    if (ok && signatureOk &&
        !(st.haveEspInfo && st.dhDone && st.keysDone && st.hmacDone && st.assoc->hip_transform != 0 &&
          st.assoc->esp_transform != 0)) {
        // signatureOk is cleared rather than ok, so the failure exit below also frees the new
        // association.
        nk_clog(BasicLog::WARNING, "I2 lacks a required parameter, dropping.\n");
        signatureOk = false;
    }
    // The ESP keys are drawn only after R2 has named their start index, and
    // by then this association has replaced the old one: an index that
    // leaves too little KEYMAT for them is refused here, with nothing changed.
    if (ok && signatureOk && st.assoc->keymat_index + key_set_length(st.assoc->esp_transform) > KEYMAT_FILLED) {
        nk_clog(BasicLog::WARNING,
                "I2 keymat index %d leaves too little keying material for ESP transform %d, dropping.\n",
                st.assoc->keymat_index, st.assoc->esp_transform);
        signatureOk = false;
    }
    // On any failure only the new association is freed. The old one and *assoc are left unchanged.
    if (!ok || !signatureOk) {
        if (st.assoc != nullptr)
            free_hip_assoc(st.assoc);
        return -1;
    }
    // The caller keeps its old pointer, which replace_hip_assoc receives together with the new
    // association.
    if (old != nullptr) {
        nk_clog(BasicLog::INFO, "Replacing old association.\n");
        replace_hip_assoc(old, st.assoc);
        *assoc = old;
    } else {
        *assoc = st.assoc;
    }
    return 0;
}

// A peer that really restarted has a new key pair, so only a copy of the old
// I2 matches. A peer that did not may offer the same key pair and (at
// difficulty 0) the same solution again: its SPI tells the exchanges apart.
bool hip_I2_repeats_established(const uint8_t* packet, int len, const hip_assoc* assoc)
{
    if (len < HIP_HDR_LEN)
        return false;
    int total = std::min(hip_packet_len(reinterpret_cast<const hiphdr*>(packet)), len);
    hip_param info;
    hip_param solution;
    hip_param dh;
    // A repeat needs a stored peer key, an ESP_INFO carrying the same peer SPI at value offset 8,
    // a full SOLUTION and a DIFFIE_HELLMAN parameter.
    if (assoc->peer_dh == nullptr || !hip_param_find(packet, total, PARAM_ESP_INFO, &info) || info.length < 12 ||
        read_be32(info.value + 8) != assoc->spi_out || !hip_param_find(packet, total, PARAM_SOLUTION, &solution) ||
        solution.length < static_cast<int>(sizeof(tlv_solution)) - TLV_HEAD_LEN ||
        !hip_param_find(packet, total, PARAM_DIFFIE_HELLMAN, &dh))
        return false;
    tlv_solution sol;
    memcpy(&sol, packet + solution.offset, sizeof sol);
    // The puzzle i and the solution j must both equal the ones that created the association.
    if (sol.i != assoc->cookie.i || sol.j != assoc->cookie_solution)
        return false;
    int size = dh_group_size(assoc->dh_group_id);
    const int valueOffset = 3; // group id, 16-bit length
    // A group of size 384, for example, requires a length of exactly 387, with the first value
    // byte holding the association's group id.
    if (size == 0 || dh.length != valueOffset + size || dh.value[0] != assoc->dh_group_id)
        return false;
    std::vector<uint8_t> known(size);
    // The stored peer key is exported and compared byte for byte. Only the same key pair matches.
    return dh_public_value(assoc->peer_dh, known.data(), size) == size &&
           memcmp(dh.value + valueOffset, known.data(), size) == 0;
}

int hip_handle_I2(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc** assocRef, const sockaddr* src,
                  const sockaddr* dst)
{
    hip_assoc* assoc = *assocRef;
    // An association in E_FAILED refuses every I2.
    if (assoc != nullptr && assoc->state == E_FAILED) {
        nk_clog(BasicLog::WARNING, "HIP_I2 packet not accepted in state=%d.\n", E_FAILED);
        return -1;
    }
    if (len < HIP_HDR_LEN)
        return -1;
    hiphdr hdr;
    memcpy(&hdr, packet, sizeof hdr);
    hi_node* own = find_hi_node(my_hi_head, hdr.hit_rcvr);
    if (own == nullptr) {
        nk_clog(BasicLog::WARNING, "Received I2 with a recv. HIT that is not mine.\n");
        return -1;
    }
    // The I2 is admitted like the I1: an R1 obtained under an admitted HIT
    // must not open an association for another one.
    if (!peerAdmitted(hdr.hit_rcvr, hdr.hit_sndr))
        return -1;
    // startsAnew is set only in R2_SENT, when the I2 is neither a retransmission nor a repeat.
    bool startsAnew = false; // R2_SENT, and the I2 is not the current exchange's
    if (assoc != nullptr && assoc->state == R2_SENT) {
        if (len <= 43) {
            nk_clog(BasicLog::ERROR, "%s: malformed I2 packet received, dropping.\n", "hip_handle_I2");
            return -1;
        }
        hip_rexmt& rexmt = assoc->rexmt_cache;
        // The fast path reads a parameter type at bytes 40–41 and a 32-bit value at 52–55, which
        // is the SPI of an ESP_INFO placed at byte 40 (4-byte head plus 8). It also needs a stored
        // packet, retries left, and retransmission not disabled.
        if (len >= 56 && rexmt.packet != nullptr && rexmt.len > 0 && rexmt.retransmits < HCNF.max_retries &&
            !hip_options.no_retransmit && (packet[40] << 8 | packet[41]) == PARAM_ESP_INFO) {
            uint32_t spi;
            memcpy(&spi, packet + 52, sizeof spi);
            if (ntohl(spi) == assoc->spi_out) {
                nk_clog(BasicLog::INFO, "Received I2 in R2_SENT, retransmitting R2...\n");
                hip_retransmit(ctx, rexmt.packet, rexmt.len, dst, src);
                rexmt.retransmits++;
                rexmt.xmit_time = static_cast<uint64_t>(Clock::monotonicMicros());
                // The state stays R2_SENT. The retransmit count and time have just been updated.
                set_state(assoc, R2_SENT);
                return 0;
            }
        }
        if (hip_I2_repeats_established(packet, len, assoc))
            return answerReplayedI2(ctx, assoc, src, dst);
        // Any other I2 in R2_SENT is treated as a new exchange.
        startsAnew = true;
    }
    // Simultaneous exchange: in I2_SENT the side with the smaller HIT drops the peer's I2 and
    // keeps its own.
    if (assoc != nullptr && assoc->state == I2_SENT && hit_cmp(hdr.hit_sndr, hdr.hit_rcvr) > 0) {
        nk_clog(BasicLog::INFO, "Dropping I2 in state I2_SENT because local HIT is smaller than peer HIT.\n");
        return 0;
    }
    if (assoc != nullptr && assoc->state == ESTABLISHED && hip_I2_repeats_established(packet, len, assoc))
        return answerReplayedI2(ctx, assoc, src, dst);
    // Any other copy of an I2 that created an association moves nothing and
    // is not answered: checked before anything changes.
    i2_digest digest {};
    // When no digest can be computed, both the spent check and the later record are skipped.
    bool haveDigest = i2_spent_digest(packet, len, &digest);
    // A spent copy returns 0 so it is not treated as an error, and its log lines are rate limited
    // per source.
    if (haveDigest && i2_spent_find(hdr.hit_rcvr, hdr.hit_sndr, digest)) {
        if (LogRateLimiter::Line line = g_spent_log.admit(kSpentI2, src))
            nk_clog(BasicLog::WARNING, kSpentI2, hip_addr_port_to_str(src), line.suffix());
        return 0;
    }
    if (startsAnew) {
        nk_clog(BasicLog::INFO, "Moving from state R2_SENT=>ESTABLISHED because a new HIP association requested.\n");
        // Moving to ESTABLISHED lets the next steps capture the current SPIs so their SAs can be
        // deleted later.
        set_state(assoc, ESTABLISHED);
    }
    bool wasEstablished = assoc != nullptr && assoc->state == ESTABLISHED;
    // The SPIs are captured before parsing, because a successful parse replaces the association.
    hip_spi oldIn = wasEstablished ? assoc->spi_in : 0;
    hip_spi oldOut = wasEstablished ? assoc->spi_out : 0;
    if (wasEstablished)
        nk_clog(BasicLog::INFO, "Existing association already in ESTABLISHED, preparing to drop SAs.\n");

    // A failed parse leaves the existing association and its SAs as they were.
    if (hip_parse_I2(ctx, packet, len, assocRef, own, src, dst) < 0) {
        nk_clog(BasicLog::WARNING, "Error while processing I2, dropping.\n");
        return -1;
    }
    assoc = *assocRef;
    clear_retransmission(assoc);
    assoc->hi->addrs.status = ADDR_ACTIVE;
    assoc->peer_hi->addrs.status = ADDR_ACTIVE;
    add_other_addresses_to_hi(assoc->hi, true);
    // The new inbound SPI must be chosen before R2 is built from the association.
    assoc->spi_in = random_free_spi();
    int sent = hip_send_R2(ctx, assoc);
    if (sent <= 0) {
        nk_clog(BasicLog::WARNING, "Failed to send R2: %s.\n", strerror(errno));
        // A send failure returns 0 or a negative value as is, with the state not yet set to
        // R2_SENT.
        return sent;
    }
    // The ESP keys start at the KEYMAT index that R2 has just announced. If there is too little
    // material, the association is marked E_FAILED.
    if (draw_keys(assoc, ESP_KEYS, assoc->keymat_index) < 0) {
        nk_clog(BasicLog::WARNING, "I2 leaves too little keying material for the ESP keys, dropping.\n");
        set_state(assoc, E_FAILED);
        return -1;
    }
    set_state(assoc, R2_SENT);
    nk_clog(BasicLog::INFO, "Sent R2 (%d bytes)\n", sent);
    // Recording the digest under the puzzle's i lets later copies of this I2 be caught by the
    // spent check.
    if (haveDigest)
        i2_spent_record(own, hdr.hit_sndr, assoc->cookie.i, digest);
    reconcile_peer_lsi(assoc->peer_hi);
    // The old SAs are removed only after the new R2 has gone out and the ESP keys have been drawn.
    if (wasEstablished) {
        nk_clog(BasicLog::INFO, "Dropping old SAs with SPIs of 0x%x and 0x%x.\n", oldOut, oldIn);
        delete_associations(assoc, oldIn, oldOut);
    }
    // A nonzero result is passed back as is, and the association stays in R2_SENT.
    int installed = complete_base_exchange(ctx, assoc);
    if (installed != 0) {
        nk_clog(BasicLog::WARNING, "SA incomplete (%d).\n", installed);
        return installed;
    }
    return 0;
}
