// Senders of the base exchange: I1, the premade R1, I2 and R2. Each composes
// its packet in one fixed buffer and hands it to hip_send.

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "device/nk_bridge.h"
#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_build.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hip_hi.h"
#include "hip/hip_output.h"
#include "hip/hip_send_parts.h"
#include "hip/hip_util.h"
#include "hip/hip_validate.h"
#include "hip/keymat.h"
#include "hip/puzzle.h"
#include "hip/r1_cache.h"

namespace {

// Also sizes the stack array in hip_send_I1, so localSources stops after this many entries of a
// family, and later entries in the list are never used as I1 sources.
constexpr int kMaxSources = 16; // local addresses tried per peer address

// True only for an IPv4 or IPv6 address with a non-zero port; every other family gives false.
// hip_send_R1 computes the HIP checksum only when this is false, so a destination with a port
// leaves the checksum zero.
bool hasPort(const sockaddr* addr)
{
    if (addr->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(addr)->sin_port != 0;
    if (addr->sa_family == AF_INET6)
        return reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port != 0;
    return false;
}

// The usable local addresses of the family, the preferred one first, then
// the others in list order.
int localSources(int family, sockaddr_storage* out, int max)
{
    // The lock is held across both passes and the entries are copied into out, so the caller works
    // on its copies after the list is unlocked.
    std::lock_guard<std::mutex> guard(local_addr_lock);
    int count = 0;
    // Pass 0 takes only entries with preferred set and pass 1 only the rest; the test below skips
    // an entry whose preference does not match the pass. With a list A, B (preferred), C of the
    // same family, out becomes B, A, C. The max cap counts across both passes, so a full first
    // pass leaves the second with nothing to add.
    for (int pass = 0; pass < 2; ++pass) {
        for (const addr_entry* e = local_addr_list; e != nullptr && count < max; e = e->next) {
            if (e->addr.ss_family != family || is_non_locator_address(sockaddr_of(e->addr)) ||
                (pass == 0) != (e->preferred != 0))
                continue;
            out[count++] = e->addr;
        }
    }
    // 0 when the family has no usable address; hip_send_I1 then sends nothing to that peer
    // address.
    return count;
}

void logTx(const char* format, int len, const sockaddr* src, const sockaddr* dst)
{
    if (!hip_detail(BasicLog::DEBUG))
        return;
    char from[64], to[64];
    nk_clog(BasicLog::DEBUG, format, len, sockaddr_to_str(src, from, sizeof from), sockaddr_to_str(dst, to, sizeof to));
}

} // namespace

int hip_send_I1(hipd_ctx* ctx, hip_assoc* assoc)
{
    // A bare header with no parameters, built once and sent unchanged for every source and
    // destination pair below.
    uint8_t packet[HIP_HDR_LEN];
    build_hip_header(packet, HIP_I1, assoc->hi->hit, assoc->peer_hi->hit);
    // Keeps the size of the first send that returned more than 0. It stays HIP_I1_NONE_SENT when
    // no address qualified or every hip_send returned 0 or less.
    int first = HIP_I1_NONE_SENT;
    bool probing = HCNF.relay_probe_interval.load() != 0;
    for (addr_entry* entry = &assoc->peer_hi->addrs; entry != nullptr; entry = entry->next) {
        sockaddr* dst = reinterpret_cast<sockaddr*>(&entry->addr);
        if (dst->sa_family != AF_INET && dst->sa_family != AF_INET6)
            continue;
        // dst points into the peer's own address entry, not a copy, so whatever this sets remains
        // in the peer's list after the call.
        set_port_if_zero(dst, HCNF.udp_port);
        // While probing, a relay entry is used only from its recorded relay_local address, and
        // only when it is active with an IP local family; the continue below keeps it out of the
        // source loop. With probing off, relay entries go through the source loop like any other.
        if (probing && entry->if_index == ADDR_IF_RELAY) {
            int local_family = entry->relay_local.ss_family;
            if (entry->status != ADDR_ACTIVE || (local_family != AF_INET && local_family != AF_INET6))
                continue;
            logTx("Tx HIP_I1 R(%d bytes) %s -> %s\n", HIP_HDR_LEN, sockaddr_of(entry->relay_local), dst);
            int sent = hip_send(ctx, packet, HIP_HDR_LEN, sockaddr_of(entry->relay_local), dst, assoc, true);
            if (sent > 0 && first < 0)
                first = sent;
            continue;
        }
        sockaddr_storage sources[kMaxSources];
        int count = localSources(dst->sa_family, sources, kMaxSources);
        // One I1 per matching local source: two usable IPv4 local addresses and one IPv4 peer
        // address give two I1s.
        for (int i = 0; i < count; ++i) {
            logTx("Tx HIP_I1 (%d bytes) %s -> %s\n", HIP_HDR_LEN, sockaddr_of(sources[i]), dst);
            int sent = hip_send(ctx, packet, HIP_HDR_LEN, sockaddr_of(sources[i]), dst, assoc, true);
            if (sent > 0 && first < 0)
                first = sent;
        }
    }
    return first;
}

int hip_send_R1(hipd_ctx* ctx, const sockaddr* src, const sockaddr* dst, const hip_hit& initiator, hi_node* hi,
                uint16_t controls)
{
    // The cached packet is only read; the copy below gets the initiator's HIT and controls, so the
    // slot stays usable for other initiators.
    int slot = r1_cache_slot(initiator, false);
    const r1_cache_entry& cached = hi->r1_cache[slot];
    char name[HI_NAME_MAX + 1];
    nk_clog(BasicLog::INFO, "Using premade R1 from %s cache slot %d.\n", hi_name_to_str(name, sizeof name, hi), slot);
    if (cached.packet == nullptr || cached.len <= 0)
        return 0;
    // Rounds up to a multiple of 8: a cached length of 500 becomes 504, and 504 stays 504. calloc
    // leaves the added bytes zero.
    int len = (cached.len + 7) & ~7;
    auto* packet = static_cast<uint8_t*>(calloc(1, len));
    if (packet == nullptr) {
        nk_clog(BasicLog::ERROR, "hip_send_R1: malloc error\n");
        return -1;
    }
    memcpy(packet, cached.packet, cached.len);
    auto* hdr = reinterpret_cast<hiphdr*>(packet);
    hdr->hit_rcvr = initiator;
    hdr->checksum = 0;
    // Zero keeps the cached control field.
    if (controls != 0)
        hdr->control = htons(controls);
    if (!hasPort(dst))
        hdr->checksum = hip_checksum(hdr, src, dst);
    char from[64], to[64];
    nk_clog(BasicLog::INFO, "Sending HIP_R1 packet src: %s, dst: %s (%d bytes)...\n",
            sockaddr_to_str(src, from, sizeof from), sockaddr_to_str(dst, to, sizeof to), len);
    int result = hip_send(ctx, packet, len, src, dst, nullptr, false);
    free(packet);
    return result;
}

int hip_send_I2(hipd_ctx* ctx, hip_assoc* assoc)
{
    hi_node* hi = assoc->hi;
    hi_node* peer = assoc->peer_hi;
    int hostid_len = build_tlv_hostid_len(hi, HCNF.send_hi_name);
    if (hostid_len == 0) {
        nk_clog(BasicLog::WARNING, "hip_send_I2: Failed parsing length from TLV\n");
        return -1;
    }
    // The largest parameters must fit the buffer and the header length
    // field; an identity too big for an I2 cannot take part.
    int need = HIP_HDR_LEN + 16 + 16 + 24 + tlv_padded_len(3 + dh_group_size(assoc->dh_group_id)) + 8 +
               tlv_padded_len(4 + HIP_ENCRYPTED_IV_LEN + hostid_len + 15) + 8 + 40 + tlv_padded_len(1 + hi->size) +
               2 * tlv_padded_len(ECHO_DATA_MAX);
    if (need > HIP_I2_MAX) {
        nk_clog(BasicLog::WARNING, "hip_send_I2: an I2 of this identity and group needs %d bytes, more than %d\n", need,
                HIP_I2_MAX);
        return -1;
    }
    uint8_t packet[HIP_I2_MAX];
    memset(packet, 0, sizeof packet);
    build_hip_header(packet, HIP_I2, hi->hit, peer->hit);
    int len = HIP_HDR_LEN;
    // Offset of ESP_INFO, written with keymat index 0 because the index is known only after
    // compute_keys; it is patched there.
    int esp_info = len;
    len += build_tlv_esp_info(packet + len, 0, 0, assoc->spi_in);
    if (peer->r1_gen_counter != 0)
        len += build_tlv_r1_counter(packet + len, peer->r1_gen_counter);

    uint64_t j = 0;
    // A negative result from the solver is returned as it is, before any key is computed.
    int solved = solve_puzzle(&assoc->cookie, &j, hi->hit, peer->hit);
    if (solved < 0)
        return solved;
    assoc->cookie_solution = j;
    nk_clog(BasicLog::INFO, "Sending the I2 cookie: ");
    log_cookie(&assoc->cookie);
    nk_clog(BasicLog::INFO, "solution: 0x%llx\n", static_cast<unsigned long long>(j));
    len += build_tlv_solution(packet + len, assoc->cookie, j);

    // Runs after the puzzle is solved and before DH, ENCRYPTED and HMAC, which need the
    // association's keys.
    if (compute_keys(assoc) < 0)
        return -1;
    reinterpret_cast<tlv_esp_info*>(packet + esp_info)->keymat_index = htons(assoc->keymat_index);
    len += build_tlv_dh(packet + len, assoc->dh_group_id, assoc->dh);
    len += build_tlv_transform(packet + len, false, &assoc->hip_transform, 1);

    auto* hostid = static_cast<uint8_t*>(calloc(1, hostid_len));
    if (hostid == nullptr) {
        nk_clog(BasicLog::ERROR, "hip_send_I2: malloc error building encrypted TLV\n");
        return -1;
    }
    build_tlv_hostid(hostid, hi, HCNF.send_hi_name, nullptr);
    int encrypted = write_encrypted_tlv(assoc, packet + len, hostid, hostid_len);
    free(hostid);
    if (encrypted < 0) {
        nk_clog(BasicLog::WARNING, "%s: failed to write ENCRYPTED TLV.\n", "hip_send_I2");
        return -1;
    }
    len += encrypted;
    // The echo responses added here come before the header length is set, so HMAC and signature
    // cover them; the ones added after signing are covered by neither.
    len += hip_echo_response(assoc, packet + len, false);
    len += build_tlv_transform(packet + len, true, &assoc->esp_transform, 1);
    set_hip_length(packet, len);
    len += build_tlv_hmac(assoc, packet, len, PARAM_HMAC);
    if (!hip_sign_packet(hi, assoc->hip_transform, packet, &len, "hip_send_I2"))
        return -1;
    len += hip_echo_response(assoc, packet + len, true);

    const sockaddr* src = sockaddr_of(hi->addrs.addr);
    const sockaddr* dst = sockaddr_of(peer->addrs.addr);
    hip_finish_packet(packet, len, assoc->udp != 0, src, dst);
    char from[64], to[64];
    nk_clog(BasicLog::INFO, "Sending HIP_I2 packet src: %s, dst: %s (%d bytes)...\n",
            sockaddr_to_str(src, from, sizeof from), sockaddr_to_str(dst, to, sizeof to), len);
    return hip_send(ctx, packet, len, src, dst, assoc, true);
}

int hip_send_R2(hipd_ctx* ctx, hip_assoc* assoc)
{
    hi_node* hi = assoc->hi;
    int hostid_len = build_tlv_hostid_len(hi, HCNF.send_hi_name);
    // ESP_INFO, the HOST_ID that HMAC_2 covers (an HMAC is at most as long),
    // and the signature.
    if (hostid_len == 0 || HIP_HDR_LEN + 16 + hostid_len + tlv_padded_len(1 + hi->size) > HIP_R2_MAX) {
        nk_clog(BasicLog::WARNING, "hip_send_R2: no HOST_ID of the identity fits an R2\n");
        return -1;
    }
    uint8_t packet[HIP_R2_MAX];
    memset(packet, 0, sizeof packet);
    build_hip_header(packet, HIP_R2, hi->hit, assoc->peer_hi->hit);
    int len = HIP_HDR_LEN;
    len += build_tlv_esp_info(packet + len, assoc->keymat_index, 0, assoc->spi_in);
    // HMAC_2 covers the packet with the own HOST_ID in place, then takes the
    // HOST_ID's place.
    build_tlv_hostid(packet + len, hi, HCNF.send_hi_name, nullptr);
    set_hip_length(packet, len + hostid_len);
    int hmac = build_tlv_hmac(assoc, packet, len + hostid_len, PARAM_HMAC_2);
    // With len 56, hostid_len 200 and a 40-byte HMAC_2, HOST_ID fills 56..255 and HMAC_2 is built
    // at 256..295. HMAC_2 is then moved to 56..95 and 96..295 are zeroed, so the sent R2 carries
    // no HOST_ID. memmove allows the overlap when the HMAC is longer than the HOST_ID.
    memmove(packet + len, packet + len + hostid_len, hmac);
    memset(packet + len + hmac, 0, hostid_len);
    len += hmac;
    // The signature covers the packet after the HOST_ID is removed.
    if (!hip_sign_packet(hi, assoc->hip_transform, packet, &len, "hip_send_R2"))
        return -1;

    const sockaddr* src = sockaddr_of(hi->addrs.addr);
    const sockaddr* dst = sockaddr_of(assoc->peer_hi->addrs.addr);
    hip_finish_packet(packet, len, assoc->udp != 0, src, dst);
    char from[64], to[64];
    nk_clog(BasicLog::INFO, "Sending HIP_R2 packet %s -> %s (%d bytes)...\n", sockaddr_to_str(src, from, sizeof from),
            sockaddr_to_str(dst, to, sizeof to), len);
    return hip_send(ctx, packet, len, src, dst, assoc, true);
}
