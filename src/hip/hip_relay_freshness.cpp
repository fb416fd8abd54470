// Which verified packets of a relayed pair the relay has not seen before.
// A signature proves who made a packet, not when: only a packet that is new
// by its own content may move a client's forwarding entry to where it came
// from.

#include <cstring>

#include <openssl/evp.h>

#include "hip/hip_assoc.h"
#include "hip/hip_packet.h"
#include "hip/hip_relay.h"
#include "hip/hip_util.h"

namespace {

bool updateIsNew(relay_seen& seen, const uint8_t* packet, int len)
{
    hip_param seq;
    if (!hip_param_find(packet, len, PARAM_SEQ, &seq) || seq.length < 4)
        return false; // an acknowledgement only: nothing orders it
    uint32_t id = read_be32(seq.value);
    if (seen.has_seq && id <= seen.seq)
        return false;
    seen.has_seq = 1;
    seen.seq = id;
    return true;
}

bool i2IsNew(relay_seen& seen, relay_seen& other, const uint8_t* packet, int len)
{
    hip_param signature;
    if (!hip_param_find(packet, len, PARAM_HIP_SIGNATURE, &signature))
        return false;
    uint8_t digest[sizeof seen.i2_digest];
    unsigned int size = 0;
    if (EVP_Digest(signature.value, signature.length, digest, &size, EVP_sha256(), nullptr) != 1 ||
        size != sizeof digest)
        return false;
    uint64_t counter = 0;
    hip_param r1Counter;
    if (hip_param_find(packet, len, PARAM_R1_COUNTER, &r1Counter) && r1Counter.length >= 12)
        counter = static_cast<uint64_t>(read_be32(r1Counter.value + 4)) << 32 | read_be32(r1Counter.value + 8);
    if (seen.has_i2 && (counter < seen.r1_counter || memcmp(digest, seen.i2_digest, sizeof digest) == 0))
        return false;
    seen.has_i2 = 1;
    seen.r1_counter = counter;
    memcpy(seen.i2_digest, digest, sizeof digest);
    // A new association on both clients: their update ids start over.
    seen.has_seq = 0;
    other.has_seq = 0;
    other.r2_due = 1;
    return true;
}

} // namespace

bool relay_packet_is_new(hip_assoc* relayed, bool from_greater, const uint8_t* packet, int len)
{
    if (relayed == nullptr || packet == nullptr || len < HIP_HDR_LEN)
        return false;
    relay_seen& seen = relayed->relay_clients[from_greater ? 1 : 0];
    relay_seen& other = relayed->relay_clients[from_greater ? 0 : 1];
    hiphdr hdr;
    memcpy(&hdr, packet, sizeof hdr);
    switch (hdr.packet_type) {
    case UPDATE:
        return updateIsNew(seen, packet, len);
    case HIP_I2:
        return i2IsNew(seen, other, packet, len);
    case HIP_R2:
        if (!seen.r2_due)
            return false;
        seen.r2_due = 0;
        return true;
    default:
        return false;
    }
}
