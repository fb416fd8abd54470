// hip_handle_notify: a NOTIFY from an association's peer. Error
// notifications are only logged; the engine's own keep-alive (16386) marks
// the association as used. A NOTIFY counts only when its signature verifies,
// and a failed one is not answered with a NOTIFY of our own.
//
// A keep-alive carries no sequence number, so a captured one can be replayed
// at any time from anywhere: one from a new address or port moves nothing by
// itself. It starts the address check that UPDATE uses, and the SAs follow
// only when the peer answers the check's fresh nonce from there.

#include <algorithm>
#include <vector>

#include "common/Clock.h"
#include "device/nk_bridge.h"
#include "hip/hip_assoc.h"
#include "hip/hip_assoc_checks.h"
#include "hip/hip_bex_parse.h"
#include "hip/hip_conf.h"
#include "hip/hip_handlers.h"
#include "hip/hip_update.h"
#include "hip/hip_util.h"
#include "hip/hip_validate.h"

namespace {

constexpr const char* kNotifyError = "Error while processing NOTIFY, dropping.\n";

// The NOTIFICATION of a NOTIFY whose signature verified.
struct Notice {
    bool found = false;
    int type = 0;
    int dataLen = 0;
    uint8_t firstByte = 0;
};

// The walk: the NOTIFICATION, then the signature, which must verify and
// covers everything before it; what follows it is not read.
bool walkNotify(hip_assoc* assoc, uint8_t* copy, int total, const sockaddr* src, Notice* out)
{
    int offset = HIP_HDR_LEN, previous = 0;
    hip_param param;
    while (hip_param_next_checked(copy, total, &offset, &param, &previous, "NOTIFY") > 0) {
        switch (param.type) {
        case PARAM_NOTIFICATION:
            // reserved (2 bytes), message type (2 bytes), data
            if (param.length < 4) {
                nk_clog(BasicLog::WARNING, "Bad notify data length:%d\n", param.length - 4);
                return false;
            }
            out->found = true;
            out->type = read_be16(param.value + 2);
            out->dataLen = param.length - 4;
            out->firstByte = out->dataLen > 0 ? param.value[4] : 0;
            break;
        case PARAM_HIP_SIGNATURE:
            return out->found && assoc_signature_valid(assoc, copy, param, "Invalid signature.\n", src);
        default:
            bex_unknown_param(param);
            if (tlv_is_critical(param.type))
                return false;
            break;
        }
    }
    return false; // no valid signature
}

// A keep-alive from the peer's current address marks the association as used
// when the peer opens connections by itself or this host does.
void keepalive(hipd_ctx* ctx, hip_assoc* assoc, const Notice& notice, const sockaddr* src)
{
    // Every few seconds on every idle tunnel: routine, not worth a warning.
    nk_clog(BasicLog::DEBUG, "Received NOTIFY (keep-alive) from %s\n", hip_addr_to_str(src));
    int64_t now = Clock::monotonicMicros();
    if (update_source_moved(assoc, src)) {
        if (assoc->state == ESTABLISHED)
            update_check_source(ctx, assoc, src, nullptr, now);
        return;
    }
    if ((notice.dataLen > 0 && (notice.firstByte & 1) != 0) || HCNF.peer_autoconnect_interval != 0)
        assoc->use_time_in = static_cast<uint64_t>(now);
}

} // namespace

int hip_handle_notify(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc* assoc, const sockaddr* src)
{
    if (assoc == nullptr) {
        nk_clog(BasicLog::WARNING, "Received NOTIFY from %s with no association.\n", hip_addr_to_str(src));
        return -1;
    }
    Notice notice;
    bool ok = packet != nullptr && src != nullptr && len > HIP_HDR_LEN;
    if (ok) {
        int total = std::min(hip_packet_len(reinterpret_cast<const hiphdr*>(packet)), len);
        // The signature check rewrites the header: work on a private copy.
        std::vector<uint8_t> copy(packet, packet + total);
        ok = total > HIP_HDR_LEN && walkNotify(assoc, copy.data(), total, src, &notice);
    }
    if (!ok) {
        sender_warning(kNotifyError, src, kNotifyError);
        return -1;
    }
    char text[64];
    nk_clog(BasicLog::INFO, "Rx NOTIFY [%d: %s] from %s.\n", notice.type,
            notify_code_text(notice.type, text, sizeof text), hip_addr_to_str(src));
    if (notice.type == NOTIFY_KEEPALIVE)
        keepalive(ctx, assoc, notice, src);
    return 0;
}
