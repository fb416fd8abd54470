// hip_send and hip_retransmit: the engine's hand-over of finished HIP packets
// to the datapath.
//
//   builder buffer (hipd) --hip_send--> [marker +] bytes --output_send-->
//   packet buffer of hipd's source --> first writer queue (flushed) --> wire
//
// The packet bytes stay the builder's; hip_send copies them once (with the
// marker, or as the retransmission copy) and output_send once more into the
// packet buffer.

#include "hip/hip_output.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "common/Clock.h"
#include "device/nk_bridge.h"
#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_datapath.h"
#include "hip/hip_globals.h"
#include "hip/hip_util.h"
#include "hip/hipd_ctx.h"

namespace {

// The port as the sockaddr stores it, in network order. hip_send only tests it against zero, and 0
// comes back for a family other than IPv4 or IPv6.
uint16_t portOf(const sockaddr* addr)
{
    if (addr->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(addr)->sin_port;
    if (addr->sa_family == AF_INET6)
        return reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port;
    return 0;
}

bool ipFamily(const sockaddr* addr)
{
    return addr != nullptr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6);
}

int sourceIfIndex(const sockaddr* src)
{
    if (!ipFamily(src))
        return 0;
    // The local address list is shared with the netlink handling, so it is read only under its
    // lock.
    std::lock_guard<std::mutex> guard(local_addr_lock);
    int index = addr_list_if_index(local_addr_list, src);
    // An unknown source gives 0 rather than a negative index.
    return index > 0 ? index : 0;
}

// One packet to the writer queue; failures are logged under the caller's
// name and leave the packet to the retransmission.
void handOver(hipd_ctx* ctx, const char* caller, const uint8_t* bytes, int len, const sockaddr* src,
              const sockaddr* dst)
{
    // Stays -1 when there is no output, so that case is logged as an allocation failure.
    int result = -1;
    if (ctx != nullptr && ctx->output != nullptr)
        result = hip_datapath().output_send(ctx->output, bytes, static_cast<size_t>(len), src, dst, sourceIfIndex(src));
    // Nothing is returned to the caller. A packet that was kept is sent again by the
    // retransmission pass.
    if (result == -2)
        nk_clog(BasicLog::WARNING, "%s: failed to enqueue packet.\n", caller);
    else if (result < 0)
        nk_clog(BasicLog::WARNING, "%s: failed to allocate packet buffer.\n", caller);
}

} // namespace

int hip_send(hipd_ctx* ctx, const uint8_t* packet, int len, const sockaddr* src, const sockaddr* dst, hip_assoc* assoc,
             bool retransmit)
{
    const auto* hdr = reinterpret_cast<const hiphdr*>(packet);
    // hdr is read only after these checks have shown the packet is present and long enough. The
    // log line below repeats the length test for the same reason.
    if (packet == nullptr || len < HIP_HDR_LEN || !ipFamily(dst) || !hip_header_sendable(hdr)) {
        char src_text[64], dst_text[64], src_hit[INET6_ADDRSTRLEN] = "", dst_hit[INET6_ADDRSTRLEN] = "";
        if (packet != nullptr && len >= HIP_HDR_LEN) {
            hit_to_str(hdr->hit_sndr, src_hit);
            hit_to_str(hdr->hit_rcvr, dst_hit);
        }
        nk_clog(BasicLog::WARNING,
                "%s: composed malformed HIP packet: len=%d, src=%s, dst=%s, hip_version=%u, packet_type=%u, "
                "src_hit=%s, dst_hit=%s hip_assoc_id=%d\n",
                "hip_send", len, sockaddr_to_str(src, src_text, sizeof src_text),
                sockaddr_to_str(dst, dst_text, sizeof dst_text),
                packet != nullptr && len >= HIP_HDR_LEN ? static_cast<unsigned>(hdr->version_res >> 4) : 0u,
                packet != nullptr && len >= HIP_HDR_LEN ? static_cast<unsigned>(hdr->packet_type) : 0u, src_hit,
                dst_hit, assoc != nullptr ? assoc->slot : 0);
        return -1;
    }
    bool keep = assoc != nullptr && retransmit && !hip_options.no_retransmit;
    const uint8_t* bytes = packet;
    uint8_t* copy = nullptr;
    int out_len = len;
    if (portOf(dst) != 0) {
        // A source with family 0 means no particular source and is let through.
        if (src != nullptr && src->sa_family != 0 && src->sa_family != dst->sa_family) {
            char src_text[64], dst_text[64];
            nk_clog(BasicLog::WARNING, "hip_send(): src (%s) and dst (%s) have different address families\n",
                    sockaddr_to_str(src, src_text, sizeof src_text), sockaddr_to_str(dst, dst_text, sizeof dst_text));
            return -1;
        }
        // A destination port means UDP encapsulation. A 40-byte packet then goes out as 44 bytes,
        // zero marker first.
        out_len = len + HIP_UDP_MARKER_LEN;
    }
    // A copy is needed for the marker, or because the builder's buffer will be reused while the
    // retransmission cache still holds the packet. Otherwise the builder's bytes are handed over
    // directly.
    if (out_len != len || keep) {
        copy = static_cast<uint8_t*>(malloc(out_len));
        if (copy == nullptr) {
            nk_clog(BasicLog::ERROR, "hip_send() malloc error\n");
            return -1;
        }
        memset(copy, 0, out_len - len); // the zero marker, when there is one
        memcpy(copy + out_len - len, packet, len);
        bytes = copy;
    }
    handOver(ctx, "hip_send", bytes, out_len, src, dst);

    if (assoc != nullptr)
        clear_retransmission(assoc);
    // The cache now owns the copy, and its length includes the marker, so hip_retransmit can send
    // it unchanged. dst is copied into zeroed storage for only the bytes its family needs.
    if (keep) {
        hip_rexmt& cache = assoc->rexmt_cache;
        cache.packet = copy;
        cache.len = out_len;
        cache.retransmits = 0;
        cache.xmit_time = static_cast<uint64_t>(Clock::monotonicMicros());
        memset(&cache.dst, 0, sizeof cache.dst);
        memcpy(&cache.dst, dst, sockaddr_len_of(dst));
    } else {
        free(copy);
    }
    // Counts the marker and is returned even when the hand-over failed.
    return out_len;
}

int hip_retransmit(hipd_ctx* ctx, const uint8_t* packet, int len, const sockaddr* src, const sockaddr* dst)
{
    // The saved bytes already carry any marker, so no length or family checks are repeated here.
    handOver(ctx, "hip_retransmit", packet, len, src, dst);
    return 0;
}
