// The closing steps every sender of an association's packets shares.

#include "hip/hip_send_parts.h"

#include <cstdlib>

#include "device/nk_bridge.h"
#include "hip/hip_assoc.h"
#include "hip/hip_build.h"
#include "hip/hip_util.h"

// Builds the response at `at` from the data stored in assoc->opaque and returns build_tlv_echo's
// padded size.
int hip_echo_response(hip_assoc* assoc, uint8_t* at, bool want_unsigned)
{
    echo_data* echo = assoc->opaque;
    // A pending request of the other kind is left untouched: asking for the unsigned response does
    // not consume a signed request, and the reverse also holds.
    if (echo == nullptr || (echo->unsigned_request != 0) != want_unsigned)
        return 0;
    int added = build_tlv_echo(at, want_unsigned ? PARAM_ECHO_RESPONSE_UNSIGNED : PARAM_ECHO_RESPONSE_SIGNED,
                               echo->data, echo->length);
    free(echo);
    // Clearing opaque after the free makes a second call return 0 instead of answering the same
    // request twice.
    assoc->opaque = nullptr;
    return added;
}

bool hip_sign_packet(const hi_node* hi, int hip_transform, uint8_t* packet, int* len, const char* sender)
{
    // set_hip_length also zeroes the checksum, so the signature covers the current length and a
    // zero checksum field.
    set_hip_length(packet, *len);
    int added = build_tlv_signature(hi, hip_transform, packet, *len);
    if (added <= 0) {
        nk_clog(BasicLog::WARNING, "%s: no signature could be made, packet not sent.\n", sender);
        return false;
    }
    *len += added;
    return true;
}

void hip_finish_packet(uint8_t* packet, int len, bool udp, const sockaddr* src, const sockaddr* dst)
{
    set_hip_length(packet, len);
    auto* hdr = reinterpret_cast<hiphdr*>(packet);
    // Over UDP the checksum stays at the zero written by set_hip_length.
    if (!udp)
        hdr->checksum = hip_checksum(hdr, src, dst);
}
