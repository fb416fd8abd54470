// A HIP packet handed over by the datapath: its outer headers and HIP header
// are checked, then it goes to the relay or to the handler of its type.

#include <arpa/inet.h>

#include <cstring>

#include "common/LogRateLimiter.h"
#include "device/nk_bridge.h"
#include "hip/hip_assoc.h"
#include "hip/hip_cfg.h"
#include "hip/hip_datapath.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_util.h"
#include "hip/hip_validate.h"
#include "hip/hipd_main.h"

namespace {

// Anyone can send a packet that is dropped here: each such line is told once
// per kind and source every few seconds, with the count of its repeats.
constinit LogRateLimiter g_drop_log;
// Each text is passed to admit as well as printed, so the same pointer must be used on both calls
// for the repeat count to work.
const char kNoStateForNotify[] = "Header error but not enough state for NOTIFY --dropping packet.%s\n";
const char kUnknownType[] = "Unknown HIP packet type(%d), dropping%s\n";
const char kPacketError[] = "Error with %s packet from %s%s\n";

// NOTIFY message types answering a bad header.
constexpr int kNotifyChecksumError = 26;
constexpr int kNotifySyntaxError = 7;

// True only when both sides share one family and that family is IPv4 or IPv6; an IPv4 source with
// an IPv6 destination gives false.
bool sameIpFamily(const sockaddr_storage& a, const sockaddr_storage& b)
{
    return a.ss_family == b.ss_family && (a.ss_family == AF_INET || a.ss_family == AF_INET6);
}

// Answers a header that failed its check with a NOTIFY, but only to a peer
// with an association over exactly these addresses.
void headerError(hipd_ctx* ctx, const uint8_t* datagram, int len, int family, int result, const sockaddr_storage& src,
                 const sockaddr_storage& dst)
{
    // The offset is found again because check_hip_header failed; at least HIP_HDR_LEN bytes must
    // follow it before the header copy may be read.
    int offset = hip_hdr_offset(datagram, len, family);
    bool found = offset >= 0 && len - offset >= HIP_HDR_LEN;
    hip_assoc* assoc = nullptr;
    // Only checksum and syntax failures can earn an answer; any other result is logged and dropped
    // without a lookup.
    if (found && sameIpFamily(src, dst) && (result == HIP_CHECK_CHECKSUM || result == HIP_CHECK_SYNTAX)) {
        hiphdr hdr;
        std::memcpy(&hdr, datagram + offset, sizeof hdr);
        assoc = find_hip_assoc_by_addrs(reinterpret_cast<const sockaddr*>(&src),
                                        reinterpret_cast<const sockaddr*>(&dst), &hdr);
        // An association whose state lies outside I1_SENT..CLOSED counts as none, so no NOTIFY
        // goes out for it.
        if (assoc != nullptr && (assoc->state < I1_SENT || assoc->state > CLOSED))
            assoc = nullptr;
    }
    if (assoc == nullptr) {
        if (LogRateLimiter::Line line = g_drop_log.admit(kNoStateForNotify, reinterpret_cast<const sockaddr*>(&src)))
            nk_clog(BasicLog::WARNING, kNoStateForNotify, line.suffix());
        return;
    }
    nk_clog(BasicLog::WARNING, "Header error, sending NOTIFY.\n");
    hip_send_notify(ctx, assoc, result == HIP_CHECK_CHECKSUM ? kNotifyChecksumError : kNotifySyntaxError, nullptr, 0);
}

// The I2 handler gets the address of the pointer because it may put a different association there.
// Unknown types are logged under the rate limit and return -1.
int dispatch(hipd_ctx* ctx, const uint8_t* packet, int len, int type, hip_assoc** assoc, const sockaddr* src,
             const sockaddr* dst, char* token, int* token_len)
{
    switch (type) {
    case HIP_I1:
        return hip_parse_I1(ctx, packet, len, *assoc, src, dst);
    case HIP_R1:
        return hip_handle_R1(ctx, packet, len, *assoc, src, dst);
    case HIP_I2:
        return hip_handle_I2(ctx, packet, len, assoc, src, dst);
    case HIP_R2:
        return hip_handle_R2(ctx, packet, len, *assoc);
    case UPDATE:
        return hip_handle_update(ctx, packet, len, *assoc, src, dst, token, token_len);
    case NOTIFY:
        return hip_handle_notify(ctx, packet, len, *assoc, src);
    case CLOSE:
    case CLOSE_ACK:
        return hip_parse_close(ctx, packet, len, *assoc, src);
    default:
        if (LogRateLimiter::Line line = g_drop_log.admit(kUnknownType, src))
            nk_clog(BasicLog::WARNING, kUnknownType, type, line.suffix());
        return -1;
    }
}

// The verdict is kept on the association and also pushed to the SADB entry of the incoming SPI;
// with spi_in 0 only the association holds it.
void storeUauthVerdict(hip_assoc* assoc, const char* token, int token_len)
{
    uint8_t allowed = hipcfg_validateReceivedUauthToken(assoc, token, token_len) != 0 ? 1 : 0;
    assoc->uauth_allowed = allowed;
    if (assoc->spi_in != 0)
        hip_datapath().sadb_set_uauth(assoc->spi_in, allowed);
}

} // namespace

void hip_handle_hip_packet(hipd_ctx* ctx, const uint8_t* datagram, int len, int family, int in_ifindex)
{
    sockaddr_storage src;
    sockaddr_storage dst;
    // Packets whose outer headers do not parse are dropped without any log line.
    if (parse_outer_headers(datagram, len, family, true, &src, &dst) != 0)
        return;
    const auto* srcAddr = reinterpret_cast<const sockaddr*>(&src);
    const auto* dstAddr = reinterpret_cast<const sockaddr*>(&dst);
    int offset = -1;
    int result = check_hip_header(datagram, len, dstAddr, family, &offset);
    if (result != 0) {
        headerError(ctx, datagram, len, family, result, src, dst);
        return;
    }
    // Guards the case of a check that passed but gave no usable offset, or too few bytes for a
    // header.
    if (offset < 0 || len - offset < HIP_HDR_LEN) {
        nk_clog(BasicLog::WARNING, "Dropping HIP packet - bad header\n");
        return;
    }
    const uint8_t* packet = datagram + offset;
    // The header is read from a copy: the packet lies at any byte offset.
    hiphdr hdr;
    std::memcpy(&hdr, packet, sizeof hdr);
    int type = hdr.packet_type;
    int packetLen = hip_packet_len(&hdr);

    // A receiver HIT that is not among the own identities goes to the relay, which gets the whole
    // datagram with its outer headers.
    if (find_hi_node(my_hi_head, hdr.hit_rcvr) == nullptr) {
        hip_handle_relay(ctx, datagram, len, &hdr, srcAddr, dstAddr, in_ifindex);
        return;
    }
    // With the probe bit set, an I1 goes to the relay and an R1 to the probe handler; other types
    // carry on as usual.
    if ((ntohs(hdr.control) & HIP_CONTROL_PROBE) != 0) {
        if (type == HIP_I1) {
            hip_handle_relay(ctx, datagram, len, &hdr, srcAddr, dstAddr, in_ifindex);
            return;
        }
        if (type == HIP_R1) {
            hip_handle_R1_probe(ctx, packet, packetLen, srcAddr, dstAddr);
            return;
        }
    }
    if (type != NOTIFY)
        nk_clog(BasicLog::INFO, "Rx %s packet from %s length %d\n", packet_type_name(type),
                hip_addr_port_to_str(srcAddr), packetLen);

    hip_assoc* assoc = find_hip_assoc_by_hits(&hdr);
    // Only I1, I2 and UPDATE may arrive without an association; any other type is dropped here.
    if (assoc == nullptr && type != HIP_I1 && type != HIP_I2 && type != UPDATE) {
        nk_clog(BasicLog::INFO, "Dropping packet type %s -- no state was ", packet_type_name(type));
        nk_clog(BasicLog::INFO, "found, need to receive an I1 first.\n");
        return;
    }
    char token[HIPD_UAUTH_TOKEN_MAX];
    int token_len = 0;
    int handled = dispatch(ctx, packet, packetLen, type, &assoc, srcAddr, dstAddr, token, &token_len);
    // Also logged when the handler returned 0 but no association exists afterwards, e.g. an I2
    // that left *assoc null; an I1 is exempt.
    if (handled != 0 || (assoc == nullptr && type != HIP_I1)) {
        if (LogRateLimiter::Line line = g_drop_log.admit(kPacketError, srcAddr))
            nk_clog(BasicLog::WARNING, kPacketError, packet_type_name(type), hip_addr_to_str(srcAddr), line.suffix());
    }
    // A token is stored only when the handler reported a length from 1 up to HIPD_UAUTH_TOKEN_MAX
    // and an association exists.
    if (assoc != nullptr && token_len > 0 && token_len <= HIPD_UAUTH_TOKEN_MAX)
        storeUauthVerdict(assoc, token, token_len);
}
