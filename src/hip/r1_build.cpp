// The R1 as cached: built and signed once, its receiver HIT and puzzle
// filled in when it is sent.

#include <cstring>

#include "device/nk_bridge.h"
#include "hip/dh_cache.h"
#include "hip/hip_build.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/puzzle.h"
#include "hip/r1_cache.h"

int hip_build_R1(uint8_t* buffer, const hi_node* hi, const hip_puzzle* puzzle, const dh_cache_entry* dh_entry)
{
    if (buffer == nullptr || hi == nullptr || puzzle == nullptr || dh_entry == nullptr)
        return 0;
    int size = r1_packet_size(hi);
    memset(buffer, 0, size);
    build_hip_header(buffer, HIP_R1, hi->hit, hip_hit {});
    int len = HIP_HDR_LEN;
    if (hi->r1_gen_counter != 0)
        len += build_tlv_r1_counter(buffer + len, hi->r1_gen_counter);
    // Signed with opaque and #I zero: the puzzle is copied in after signing.
    int puzzle_at = len;
    hip_puzzle signed_puzzle {};
    signed_puzzle.k = puzzle->k;
    signed_puzzle.lifetime = puzzle->lifetime;
    len += build_tlv_puzzle(buffer + len, signed_puzzle);
    if (hip_options.debug_R1 <= BasicLog::DEBUG) {
        nk_clog(BasicLog::DEBUG, "Cookie sent in R1: ");
        log_cookie(puzzle);
    }
    int dh = build_tlv_dh(buffer + len, dh_entry->group_id, dh_entry->dh);
    if (dh == 0)
        return 0;
    len += dh;
    hip_transforms lists = hip_conf_transforms(&HCNF);
    len += build_tlv_transform(buffer + len, false, lists.hip.data(), SUITE_ID_MAX);
    int hostid = build_tlv_hostid(buffer + len, hi, HCNF.send_hi_name, nullptr);
    if (hostid == 0)
        return 0;
    len += hostid;
    len += build_tlv_transform(buffer + len, true, lists.esp.data(), SUITE_ID_MAX);
    set_hip_length(buffer, len);
    // A slot without a signed R1 answers I1s with nothing rather than with a
    // packet every initiator must refuse.
    int signature = build_tlv_signature(hi, 0, buffer, len, PARAM_HIP_SIGNATURE_2);
    if (signature <= 0) {
        memset(buffer, 0, size);
        return 0;
    }
    len += signature;
    set_hip_length(buffer, len);
    memcpy(buffer + puzzle_at + TLV_HEAD_LEN, puzzle, sizeof *puzzle);
    return len;
}
