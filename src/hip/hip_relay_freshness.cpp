// Which verified packets of a relayed pair the relay has not seen before.
// A signature proves who made a packet, not when: only a packet that is new
// by its own content may move a client's forwarding entry to where it came
// from.
//
// Base exchanges are told apart by their signatures, never ordered by the R1
// counter: a responder's counter starts again whenever its daemon starts. A
// new I2 moves nothing by itself, since an I2 older than the few remembered
// ones looks new too; it is held until the responder answers it with an R2
// the relay never saw, which a replayed I2 does not draw (the responder
// answers a repeat with the R2 it already sent).

#include <cstring>

#include <openssl/evp.h>

#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_packet.h"
#include "hip/hip_relay.h"
#include "hip/hip_util.h"

namespace {

using digest_ring = uint8_t[RELAY_SEEN_PACKETS][RELAY_DIGEST_LEN];

bool signatureDigest(const uint8_t* packet, int len, uint8_t* out)
{
    hip_param signature;
    if (!hip_param_find(packet, len, PARAM_HIP_SIGNATURE, &signature))
        return false;
    uint8_t full[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(signature.value, signature.length, full, &size, EVP_sha256(), nullptr) != 1 ||
        size < RELAY_DIGEST_LEN)
        return false;
    memcpy(out, full, RELAY_DIGEST_LEN);
    return true;
}

// True when the digest was not among those remembered; it is remembered now.
bool remember(digest_ring& ring, uint8_t& next, const uint8_t* digest)
{
    for (const auto& seen : ring)
        if (memcmp(seen, digest, RELAY_DIGEST_LEN) == 0)
            return false;
    memcpy(ring[next], digest, RELAY_DIGEST_LEN);
    next = static_cast<uint8_t>((next + 1) % RELAY_SEEN_PACKETS);
    return true;
}

int updateVerdict(relay_seen& seen, const uint8_t* packet, int len)
{
    hip_param seq;
    if (!hip_param_find(packet, len, PARAM_SEQ, &seq) || seq.length < 4)
        return RELAY_SEEN; // an acknowledgement only: nothing orders it
    uint32_t id = read_be32(seq.value);
    if (seen.has_seq && id <= seen.seq)
        return RELAY_SEEN;
    seen.has_seq = 1;
    seen.seq = id;
    return RELAY_SENDER_MOVES;
}

} // namespace

int relay_packet_verdict(hip_assoc* relayed, bool from_greater, const uint8_t* packet, int len, hip_spi spi,
                         const sockaddr* src, int if_index, relay_held_i2* answered)
{
    if (answered != nullptr)
        memset(answered, 0, sizeof *answered);
    if (relayed == nullptr || packet == nullptr || len < HIP_HDR_LEN)
        return RELAY_SEEN;
    relay_seen& seen = relayed->relay_clients[from_greater ? 1 : 0];
    relay_seen& other = relayed->relay_clients[from_greater ? 0 : 1];
    hiphdr hdr;
    memcpy(&hdr, packet, sizeof hdr);
    uint8_t digest[RELAY_DIGEST_LEN];
    switch (hdr.packet_type) {
    case UPDATE:
        return updateVerdict(seen, packet, len);
    case HIP_I2:
        if (!signatureDigest(packet, len, digest) || !remember(seen.i2_digests, seen.i2_next, digest))
            return RELAY_SEEN;
        // A newer exchange of the client takes the place of one still held.
        seen.held.held = 1;
        seen.held.spi = spi;
        seen.held.src = sockaddr_copy(src);
        seen.held.if_index = if_index;
        return RELAY_I2_HELD;
    case HIP_R2:
        if (!signatureDigest(packet, len, digest) || !remember(seen.r2_digests, seen.r2_next, digest) ||
            !other.held.held)
            return RELAY_SEEN;
        if (answered != nullptr)
            *answered = other.held;
        memset(&other.held, 0, sizeof other.held);
        // A new association on both clients: their update ids start over.
        seen.has_seq = 0;
        other.has_seq = 0;
        return RELAY_EXCHANGE_DONE;
    default:
        return RELAY_SEEN;
    }
}
