/*
 * Checks HIP packet framing in received bytes: the header's own length against the bytes
 * available, the header fields needed before sending, and each parameter's head and value against
 * the packet end. hip_param_find repeats hip_param_next from the end of the fixed header until the
 * type matches or the walk stops. hip_params_in_order compares a list of parameter types with the
 * build order held in kOrders.
 */
#include "hip/hip_packet.h"

#include <initializer_list>

#include "hip/hip_util.h"

namespace {

// The parameters of each packet as the engine builds them, in order
// (ascending by type, except that in UPDATE the unsigned echo request comes
// before the unsigned echo response).
struct PacketOrder {
    uint8_t packet_type;
    // The types in build order; a packet may leave any of them out, but none may appear out of
    // this order.
    std::initializer_list<uint16_t> params;
};

// One entry per packet type. A type missing from the table is always refused by
// hip_params_in_order. I1 has an empty list, so it passes only with no parameters.
const PacketOrder kOrders[] = {
    {HIP_I1, {}},
    {HIP_R1,
     {PARAM_R1_COUNTER, PARAM_PUZZLE, PARAM_DIFFIE_HELLMAN, PARAM_HIP_TRANSFORM, PARAM_HOST_ID, PARAM_ESP_TRANSFORM,
      PARAM_HIP_SIGNATURE_2}},
    {HIP_I2,
     {PARAM_ESP_INFO, PARAM_R1_COUNTER, PARAM_SOLUTION, PARAM_DIFFIE_HELLMAN, PARAM_HIP_TRANSFORM, PARAM_ENCRYPTED,
      PARAM_ECHO_RESPONSE_SIGNED, PARAM_ESP_TRANSFORM, PARAM_HMAC, PARAM_HIP_SIGNATURE, PARAM_ECHO_RESPONSE_UNSIGNED}},
    {HIP_R2, {PARAM_ESP_INFO, PARAM_HMAC_2, PARAM_HIP_SIGNATURE}},
    {UPDATE,
     {PARAM_ESP_INFO, PARAM_LOCATOR, PARAM_SEQ, PARAM_ACK, PARAM_DIFFIE_HELLMAN, PARAM_ECHO_RESPONSE_SIGNED,
      PARAM_UAUTH, PARAM_HMAC, PARAM_HIP_SIGNATURE, PARAM_ECHO_REQUEST_UNSIGNED, PARAM_ECHO_RESPONSE_UNSIGNED}},
    {NOTIFY, {PARAM_NOTIFICATION, PARAM_HIP_SIGNATURE}},
    {CLOSE, {PARAM_ECHO_REQUEST_SIGNED, PARAM_HMAC, PARAM_HIP_SIGNATURE}},
    {CLOSE_ACK, {PARAM_ECHO_RESPONSE_SIGNED, PARAM_HMAC, PARAM_HIP_SIGNATURE}},
};

} // namespace

int hip_packet_length(const uint8_t* data, int available)
{
    if (data == nullptr || available < HIP_HDR_LEN)
        return -1;
    // Header length counts 8-byte units after the first 8: hdr_len 5 gives 48 bytes. A value of 3
    // gives 32, below the 40-byte header, and is refused.
    int length = (data[1] + 1) * 8;
    if (length < HIP_HDR_LEN || length > available)
        return -1;
    return length;
}

bool hip_header_sendable(const hiphdr* hdr)
{
    // The version sits in the top four bits of version_res, so 0x11 passes and 0x21 fails.
    return (hdr->version_res >> 4) == 1 && hit_has_prefix(hdr->hit_sndr.data()) && hit_has_prefix(hdr->hit_rcvr.data());
}

int hip_param_next(const uint8_t* packet, int total, int* offset, hip_param* out)
{
    int at = *offset;
    // Checked before the negative-offset test. An offset past total also ends the walk, which
    // happens when the last parameter's padding is missing: length 5 at offset 40 in a 49-byte
    // packet moves the offset to 56.
    if (at >= total)
        return 0;
    if (at < 0 || total - at < TLV_HEAD_LEN)
        return -1;
    uint16_t length = read_be16(packet + at + 2);
    // Value and head must both lie inside: offset + 4 + length <= total.
    if (length > total - at - TLV_HEAD_LEN)
        return -1;
    out->type = read_be16(packet + at);
    out->length = length;
    out->value = packet + at + TLV_HEAD_LEN;
    out->offset = at;
    *offset = at + tlv_padded_len(length);
    return 1;
}

bool hip_param_find(const uint8_t* packet, int total, uint16_t type, hip_param* out)
{
    int offset = HIP_HDR_LEN;
    hip_param param;
    // Stops both at the end and on a broken parameter, so a bad packet reads as "not found".
    while (hip_param_next(packet, total, &offset, &param) == 1) {
        if (param.type == type) {
            *out = param;
            return true;
        }
    }
    return false;
}

bool hip_params_in_order(uint8_t packet_type, const uint16_t* types, int count)
{
    for (const PacketOrder& order : kOrders) {
        if (order.packet_type != packet_type)
            continue;
        auto next = order.params.begin();
        for (int n = 0; n < count; ++n) {
            // Greedy subsequence match. Each type must appear later in the table than the one
            // before it. A repeat fails because next already points past its first place: for
            // NOTIFY, {832, 61697} passes and {61697, 832} fails.
            while (next != order.params.end() && *next != types[n])
                ++next;
            if (next == order.params.end())
                return false;
            ++next;
        }
        // Reached for a known type even when count is 0.
        return true;
    }
    return false;
}
