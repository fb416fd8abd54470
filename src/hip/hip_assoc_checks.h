#pragma once

// The integrity checks of a packet an association's peer sent after the base
// exchange (UPDATE, CLOSE, CLOSE_ACK, NOTIFY): its HMAC under the incoming HIP
// integrity key and its HIP_SIGNATURE under the peer's host identity. Each
// works on the parser's private copy of the packet, whose header it rewrites
// to end before the parameter, and answers a failure with the NOTIFY the
// peer is owed. src is the packet's sender: its failures are logged as
// those of sender_warning (hip_validate.h). hipd thread only.

#include <cstdint>

#include "hip/hip_packet.h"

struct hipd_ctx;
struct hip_assoc;
struct sockaddr;

// True when the HMAC at param verifies ("Invalid HMAC." and NOTIFY 28
// otherwise).
bool assoc_hmac_ok(hipd_ctx* ctx, hip_assoc* assoc, uint8_t* copy, const hip_param& param, const sockaddr* src);
// True when the HIP_SIGNATURE at param verifies; otherwise failure_text is
// logged and NOTIFY 24 sent. False without a peer key to check it.
bool assoc_signature_ok(hipd_ctx* ctx, hip_assoc* assoc, uint8_t* copy, const hip_param& param,
                        const char* failure_text, const sockaddr* src);
// The same check without the NOTIFY, for a packet that is itself a NOTIFY:
// two ends holding wrong keys of each other would answer each other forever.
bool assoc_signature_valid(hip_assoc* assoc, uint8_t* copy, const hip_param& param, const char* failure_text,
                           const sockaddr* src);
