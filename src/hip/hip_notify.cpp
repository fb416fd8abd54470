// hip_send_notify: tells the peer of an association why its packet failed
// (or, type 16386, that this host is alive). A NOTIFY expects no answer: it
// goes without association and without retransmission.
//
//   +--------------------------------------------+
//   | hiphdr: type 17, own HIT -> peer HIT       |
//   +--------------------------------------------+
//   | NOTIFICATION: reserved, type, data         |
//   +--------------------------------------------+
//   | HIP_SIGNATURE (left out when the identity  |
//   | has no key of its algorithm)               |
//   +--------------------------------------------+

#include <arpa/inet.h>

#include <cstring>

#include "device/nk_bridge.h"
#include "hip/hip_assoc.h"
#include "hip/hip_build.h"
#include "hip/hip_conf.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_output.h"
#include "hip/hip_util.h"

namespace {

int buildNotification(uint8_t* at, int type, const uint8_t* data, int len)
{
    auto* tlv = reinterpret_cast<tlv_notification*>(at);
    tlv->type = htons(PARAM_NOTIFICATION);
    tlv->length = htons(static_cast<uint16_t>(4 + len));
    tlv->reserved = 0;
    tlv->msg_type = htons(static_cast<uint16_t>(type));
    if (len > 0)
        memcpy(tlv->data, data, len);
    return tlv_padded_len(4 + len);
}

} // namespace

int hip_send_notify(hipd_ctx* ctx, hip_assoc* assoc, int type, const uint8_t* data, int len)
{
    if (HCNF.disable_notify != 0)
        return 0;
    if (assoc == nullptr || assoc->hi == nullptr || assoc->peer_hi == nullptr || len < 0 || len > HIP_NOTIFY_DATA_MAX ||
        (len > 0 && data == nullptr)) {
        nk_clog(BasicLog::WARNING, "%s: no association or bad data (%d bytes) for NOTIFY %d.\n", "hip_send_notify", len,
                type);
        return -1;
    }
    const hi_node* hi = assoc->hi;
    // The notification and the signature must fit the header's length field.
    int need = HIP_HDR_LEN + tlv_padded_len(4 + len) + tlv_padded_len(1 + hi->size);
    if (need > HIP_PACKET_MAX) {
        nk_clog(BasicLog::WARNING, "%s: a NOTIFY with %d data bytes needs %d bytes, more than %d\n", "hip_send_notify",
                len, need, HIP_PACKET_MAX);
        return -1;
    }
    uint8_t packet[HIP_PACKET_MAX];
    memset(packet, 0, sizeof packet);
    build_hip_header(packet, NOTIFY, hi->hit, assoc->peer_hi->hit);
    int packetLen = HIP_HDR_LEN;
    packetLen += buildNotification(packet + packetLen, type, data, len);
    set_hip_length(packet, packetLen);
    // Without a key the NOTIFY goes unsigned; a signature that failed would
    // only be refused by the peer, so then nothing goes.
    int signature = build_tlv_signature(hi, assoc->hip_transform, packet, packetLen);
    if (signature < 0) {
        nk_clog(BasicLog::WARNING, "%s: no signature could be made, packet not sent.\n", "hip_send_notify");
        return -1;
    }
    packetLen += signature;

    const sockaddr* src = sockaddr_of(hi->addrs.addr);
    const sockaddr* dst = sockaddr_of(assoc->peer_hi->addrs.addr);
    set_hip_length(packet, packetLen);
    if (assoc->udp == 0)
        reinterpret_cast<hiphdr*>(packet)->checksum = hip_checksum(reinterpret_cast<hiphdr*>(packet), src, dst);
    char text[64];
    char to[64];
    nk_clog(BasicLog::INFO, "Tx NOTIFY [%d: %s] to %s.\n", type, notify_code_text(type, text, sizeof text),
            sockaddr_to_str(dst, to, sizeof to));
    return hip_send(ctx, packet, packetLen, src, dst, nullptr, false);
}
