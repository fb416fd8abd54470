// Ending an association: CLOSE carries a fresh nonce as a signed echo
// request, CLOSE_ACK returns it; both are HMAC'ed and signed. The side that
// receives a valid CLOSE answers, removes its SAs and stays CLOSED until the
// housekeeping frees it; the side that closed frees the association when the
// CLOSE_ACK returns its nonce. When the daemon stops, every live association
// is closed without waiting for answers.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "device/nk_bridge.h"
#include "hip/hip_assoc.h"
#include "hip/hip_assoc_checks.h"
#include "hip/hip_bex_parse.h"
#include "hip/hip_build.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_output.h"
#include "hip/hip_send_parts.h"
#include "hip/hip_util.h"
#include "hip/hip_validate.h"
#include "hip/keymat.h"

namespace {

// Buffer of CLOSE and CLOSE_ACK, header included.
constexpr int kCloseMax = 856;
// A CLOSE's ECHO_REQUEST_SIGNED is refused once its length reaches this value, so walkClose copies
// at most kEchoRequestMax - 1 bytes into the request.
constexpr int kEchoRequestMax = 256;
// Format for every refused CLOSE or CLOSE_ACK; its %s takes "_ACK" or an empty string.
constexpr const char* kCloseError = "Error while processing CLOSE%s, dropping.\n";

// What a verified CLOSE or CLOSE_ACK carried.
struct CloseContent {
    // Set only by a CLOSE carrying ECHO_REQUEST_SIGNED; closeReceived then keeps request in the
    // association for the CLOSE_ACK to echo.
    bool hasRequest = false;
    echo_data request {};
    // Set only by a CLOSE_ACK whose ECHO_RESPONSE_SIGNED is exactly HIP_ECHO_NONCE_LEN bytes long,
    // copied into nonce.
    bool hasNonce = false;
    uint8_t nonce[HIP_ECHO_NONCE_LEN] {};
};

// The walk: echo parameters by packet kind, the HMAC when present and the
// signature, which must verify; what follows the signature is not read.
bool walkClose(hipd_ctx* ctx, hip_assoc* assoc, uint8_t* copy, int total, bool ack, const sockaddr* src,
               CloseContent* out)
{
    const char* name = ack ? "CLOSE_ACK" : "CLOSE";
    // Parameters start right after the fixed header; offset and previous are handed to
    // hip_param_next_checked on each call.
    int offset = HIP_HDR_LEN, previous = 0;
    hip_param param;
    // The loop ends when hip_param_next_checked returns 0 or less; reaching that point without a
    // HIP_SIGNATURE falls through to the final false.
    while (hip_param_next_checked(copy, total, &offset, &param, &previous, name) > 0) {
        switch (param.type) {
        case PARAM_ECHO_REQUEST_SIGNED:
            if (ack) {
                nk_clog(BasicLog::WARNING, "Found ECHO_REQUEST in CLOSE_ACK packet, dropping.\n");
                return false;
            }
            // The length is checked before the copy; a second ECHO_REQUEST_SIGNED overwrites the
            // first.
            if (param.length >= kEchoRequestMax) {
                nk_clog(BasicLog::WARNING, "ECHO_REQUEST in CLOSE too large.\n");
                return false;
            }
            out->hasRequest = true;
            out->request.length = param.length;
            memcpy(out->request.data, param.value, param.length);
            break;
        case PARAM_ECHO_RESPONSE_SIGNED:
            if (!ack) {
                nk_clog(BasicLog::WARNING, "Found ECHO_RESPONSE in CLOSE packet, dropping.\n");
                return false;
            }
            // hip_send_close puts exactly HIP_ECHO_NONCE_LEN bytes in each CLOSE, and
            // closeAckReceived compares that many.
            if (param.length != HIP_ECHO_NONCE_LEN) {
                nk_clog(BasicLog::WARNING, "ECHO_RESPONSE has wrong length.\n");
                return false;
            }
            out->hasNonce = true;
            memcpy(out->nonce, param.value, HIP_ECHO_NONCE_LEN);
            break;
        case PARAM_HMAC:
            if (!assoc_hmac_ok(ctx, assoc, copy, param, src))
                return false;
            break;
        case PARAM_HIP_SIGNATURE:
            // The signature ends the walk at once, so an echo parameter placed after it leaves
            // hasRequest or hasNonce false and the handlers refuse the ACK.
            return assoc_signature_ok(ctx, assoc, copy, param, "Invalid signature.\n", src);
        default:
            // Unknown parameters are logged; only those that tlv_is_critical reports make the walk
            // fail.
            bex_unknown_param(param);
            if (tlv_is_critical(param.type))
                return false;
            break;
        }
    }
    return false; // no valid signature
}

// A valid CLOSE: answered, SAs removed, CLOSED until the housekeeping frees
// the record.
int closeReceived(hipd_ctx* ctx, hip_assoc* assoc, const CloseContent& content)
{
    // This is called before anything below can fail, so it takes effect even when the allocation
    // fails.
    clear_retransmission(assoc);
    // The peer's request replaces any earlier opaque data, and hip_send_close with ack set echoes
    // it and frees it. A CLOSE without a request leaves opaque as it was, so the ACK echoes
    // whatever opaque holds, or is not sent when opaque is null.
    if (content.hasRequest) {
        auto* echo = static_cast<echo_data*>(malloc(sizeof(echo_data)));
        if (echo == nullptr) {
            nk_clog(BasicLog::WARNING, "Malloc err: ECHO_REQUEST\n");
            return -1;
        }
        *echo = content.request;
        free(assoc->opaque);
        assoc->opaque = echo;
    }
    int sent = hip_send_close(ctx, assoc, 1);
    if (sent > 0)
        nk_clog(BasicLog::INFO, "Sent CLOSE_ACK (%d bytes)\n", sent);
    else
        nk_clog(BasicLog::WARNING, "Failed to send CLOSE_ACK: %s.\n", strerror(errno));
    // The state becomes CLOSED and the SAs are deleted whether or not the ACK went out. The result
    // of delete_associations is returned.
    set_state(assoc, CLOSED);
    log_assoc_event(BasicLog::NOTICE, "Close completed (sent ack)", assoc, true, true);
    return delete_associations(assoc, 0, 0);
}

// A valid CLOSE_ACK: the association ends when it returns the CLOSE's nonce.
int closeAckReceived(hip_assoc* assoc, const CloseContent& content)
{
    clear_retransmission(assoc);
    // opaque holds the nonce of our last CLOSE. After simultaneous closes, answering the peer's
    // CLOSE replaced that nonce with its request and then freed it, so the later CLOSE_ACK finds
    // null here.
    if (assoc->opaque == nullptr) {
        nk_clog(BasicLog::WARNING, "CLOSE_ACK received but nonce has already been freed, dropping.\n");
        return -1;
    }
    // CRYPTO_memcmp takes time that does not depend on where the bytes differ. The length test
    // refuses opaque data shorter than a nonce before any bytes are compared.
    if (!content.hasNonce || assoc->opaque->length < HIP_ECHO_NONCE_LEN ||
        CRYPTO_memcmp(assoc->opaque->data, content.nonce, HIP_ECHO_NONCE_LEN) != 0) {
        nk_clog(BasicLog::WARNING, "CLOSE_ACK echo response did not match echo request.\n");
        return -1;
    }
    log_assoc_event(BasicLog::NOTICE, "Close completed (received ack)", assoc, true, true);
    set_state(assoc, UNASSOCIATED);
    // After this call assoc must not be touched; the function returns without using it again.
    free_hip_assoc(assoc);
    return 0;
}

} // namespace

int hip_send_close(hipd_ctx* ctx, hip_assoc* assoc, int ack)
{
    if (assoc == nullptr || assoc->hi == nullptr || assoc->peer_hi == nullptr)
        return -1;
    hi_node* hi = assoc->hi;
    // The worst-case size is computed before anything is built: header, an echo of ECHO_DATA_MAX,
    // the HMAC and a signature of 1 + hi->size bytes, each padded. When that sum exceeds
    // kCloseMax, sending is refused.
    if (HIP_HDR_LEN + tlv_padded_len(ECHO_DATA_MAX) + tlv_padded_len(HIP_HMAC_SHA256_LEN) +
            tlv_padded_len(1 + hi->size) >
        kCloseMax) {
        nk_clog(BasicLog::WARNING, "hip_send_close: the identity's signature does not fit a CLOSE\n");
        return -1;
    }
    uint8_t packet[kCloseMax];
    memset(packet, 0, sizeof packet);
    build_hip_header(packet, ack ? CLOSE_ACK : CLOSE, hi->hit, assoc->peer_hi->hit);
    int len = HIP_HDR_LEN;
    // Each CLOSE gets a fresh random nonce that replaces and frees any earlier opaque data. Only a
    // CLOSE_ACK answering the latest CLOSE can then match.
    if (!ack) {
        auto* echo = static_cast<echo_data*>(calloc(1, sizeof(echo_data)));
        if (echo == nullptr) {
            nk_clog(BasicLog::WARNING, "Malloc err: ECHO_REQUEST\n");
            return -1;
        }
        echo->length = HIP_ECHO_NONCE_LEN;
        random_bytes(echo->data, HIP_ECHO_NONCE_LEN);
        free(assoc->opaque);
        assoc->opaque = echo;
        len += build_tlv_echo(packet + len, PARAM_ECHO_REQUEST_SIGNED, echo->data, echo->length);
    } else {
        // An ACK echoes the request stored by closeReceived and frees it afterwards, so a second
        // ACK for the same CLOSE is refused here.
        if (assoc->opaque == nullptr) {
            nk_clog(BasicLog::WARNING, "CLOSE_ACK requested with no opaque data!\n");
            return -1;
        }
        len += build_tlv_echo(packet + len, PARAM_ECHO_RESPONSE_SIGNED, assoc->opaque->data, assoc->opaque->length);
        free(assoc->opaque);
        assoc->opaque = nullptr;
    }
    // The header length covers only what has been built so far when build_tlv_hmac runs.
    // hip_sign_packet gets len by address, and len is read afterwards as the full packet length.
    set_hip_length(packet, len);
    len += build_tlv_hmac(assoc, packet, len, PARAM_HMAC);
    if (!hip_sign_packet(hi, assoc->hip_transform, packet, &len, "hip_send_close"))
        return -1;
    const sockaddr* src = sockaddr_of(hi->addrs.addr);
    const sockaddr* dst = sockaddr_of(assoc->peer_hi->addrs.addr);
    hip_finish_packet(packet, len, assoc->udp != 0, src, dst);
    char from[64], to[64];
    nk_clog(BasicLog::INFO, "sending CLOSE%s packet src: %s, dst: %s (%d bytes)...\n", ack ? "_ACK" : "",
            sockaddr_to_str(src, from, sizeof from), sockaddr_to_str(dst, to, sizeof to), len);
    return hip_send(ctx, packet, len, src, dst, assoc, !ack);
}

int hip_parse_close(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc* assoc, const sockaddr* src)
{
    // len < 3 guards the read of packet[2], the type byte, whose top bit is masked off before the
    // comparison.
    if (assoc == nullptr || len < 3)
        return -1;
    bool ack = (packet[2] & 0x7f) == CLOSE_ACK;
    int state = assoc->state;
    // A CLOSE_ACK is accepted only in CLOSING or CLOSED.
    if (ack && state != CLOSING && state != CLOSED) {
        nk_clog(BasicLog::WARNING, "CLOSE_ACK packet not accepted in state=%s.\n", hip_state_name(assoc));
        return -1;
    }
    // A CLOSE is also taken in CLOSED, so a repeated CLOSE gets another CLOSE_ACK while the record
    // waits for the housekeeping.
    if (!ack && state != R2_SENT && state != ESTABLISHED && state != CLOSING && state != CLOSED) {
        nk_clog(BasicLog::WARNING, "CLOSE packet not accepted in state=%s.\n", hip_state_name(assoc));
        return -1;
    }
    CloseContent content;
    bool ok = !bex_short_packet("hip_parse_close", len);
    if (ok) {
        // The walk covers the smaller of the header's length and the bytes received. For example,
        // a header claiming 900 bytes in a 600-byte datagram is walked over 600.
        int total = std::min(hip_packet_len(reinterpret_cast<const hiphdr*>(packet)), len);
        // The integrity checks rewrite the header: work on a private copy.
        std::vector<uint8_t> copy(packet, packet + total);
        // A packet with nothing after the header cannot carry a signature and is refused without a
        // walk.
        ok = total > HIP_HDR_LEN && walkClose(ctx, assoc, copy.data(), total, ack, src, &content);
    }
    if (!ok) {
        sender_warning(kCloseError, src, kCloseError, ack ? "_ACK" : "");
        return -1;
    }
    return ack ? closeAckReceived(assoc, content) : closeReceived(ctx, assoc, content);
}

int flush_hip_associations(hipd_ctx* ctx)
{
    nk_clog(BasicLog::INFO, "flush_hip_associations in progress\n");
    int closed = 0;
    for (int i = 0; i < num_hip_assocs; ++i) {
        hip_assoc* assoc = &hip_assoc_table[i];
        // Only I2_SENT, R2_SENT and ESTABLISHED records are closed; CLOSING, CLOSED and every
        // other state are skipped.
        if (assoc->state != I2_SENT && assoc->state != R2_SENT && assoc->state != ESTABLISHED)
            continue;
        log_assoc_event(BasicLog::NOTICE, "Close initiated (flush)", assoc, false, true);
        // The send result is ignored and no CLOSE_ACK is awaited: the record becomes CLOSED and
        // its SAs are deleted at once.
        hip_send_close(ctx, assoc, 0);
        set_state(assoc, CLOSED);
        delete_associations(assoc, 0, 0);
        ++closed;
    }
    // Counts every record a CLOSE was attempted for, whether or not the packet went out.
    return closed;
}
