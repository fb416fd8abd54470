// The integrity checks of an association's later packets.

#include "hip/hip_assoc_checks.h"

#include "device/nk_bridge.h"
#include "hip/hip_assoc.h"
#include "hip/hip_bex_parse.h"
#include "hip/hip_build.h"
#include "hip/hip_hi.h"
#include "hip/hip_validate.h"
#include "hip/keymat.h"

bool assoc_hmac_ok(hipd_ctx* ctx, hip_assoc* assoc, uint8_t* copy, const hip_param& param, const sockaddr* src)
{
    static constexpr const char* kInvalid = "Invalid HMAC.\n";
    // The header's length is cut to end where the HMAC parameter starts, so the HMAC is checked
    // over the packet up to that parameter only; copy keeps that shortened length for any later
    // check on it.
    set_hip_length(copy, param.offset);
    // The key is the incoming HIP integrity key, so a packet passes only under the key the peer
    // derived for sending.
    if (validate_hmac(copy, param.offset, param.value, param.length, assoc_key(assoc, KEY_HIP_INT, true),
                      assoc->hip_transform, src) == 0)
        return true;
    sender_warning(kInvalid, src, kInvalid);
    bex_notify(ctx, assoc, NOTIFY_HMAC_FAILED, nullptr, 0);
    return false;
}

namespace {

// There are three outcomes so the two public checks can differ: NoKey is a failure that never
// sends a NOTIFY from either of them.
enum class Signature { Valid, NoKey, Invalid };

Signature checkSignature(hip_assoc* assoc, uint8_t* copy, const hip_param& param, const char* failure_text,
                         const sockaddr* src)
{
    hi_node* peer = assoc->peer_hi;
    // Without a peer identity, or with one that has neither a DSA nor an RSA key, nothing can be
    // verified; this is logged but not reported as a sender warning.
    if (peer == nullptr || (peer->dsa == nullptr && peer->rsa == nullptr)) {
        nk_clog(BasicLog::WARNING,
                "Received signature parameter without any Host Identity context for verification.\n");
        return Signature::NoKey;
    }
    set_hip_length(copy, param.offset);
    if (validate_signature(assoc->hip_transform, copy, param.offset, param, peer->dsa, peer->rsa, src) == 0)
        return Signature::Valid;
    sender_warning(failure_text, src, "%s", failure_text);
    return Signature::Invalid;
}

} // namespace

bool assoc_signature_valid(hip_assoc* assoc, uint8_t* copy, const hip_param& param, const char* failure_text,
                           const sockaddr* src)
{
    return checkSignature(assoc, copy, param, failure_text, src) == Signature::Valid;
}

bool assoc_signature_ok(hipd_ctx* ctx, hip_assoc* assoc, uint8_t* copy, const hip_param& param,
                        const char* failure_text, const sockaddr* src)
{
    Signature result = checkSignature(assoc, copy, param, failure_text, src);
    // Only a signature that was actually checked and failed sends NOTIFY_AUTHENTICATION_FAILED; a
    // missing peer key still returns false but sends nothing.
    if (result == Signature::Invalid)
        bex_notify(ctx, assoc, NOTIFY_AUTHENTICATION_FAILED, nullptr, 0);
    return result == Signature::Valid;
}
