// The integrity checks of an association's later packets.

#include "hip/hip_assoc_checks.h"

#include "device/nk_bridge.h"
#include "hip/hip_assoc.h"
#include "hip/hip_bex_parse.h"
#include "hip/hip_build.h"
#include "hip/hip_hi.h"
#include "hip/hip_validate.h"
#include "hip/keymat.h"

bool assoc_hmac_ok(hipd_ctx* ctx, hip_assoc* assoc, uint8_t* copy, const hip_param& param)
{
    set_hip_length(copy, param.offset);
    if (validate_hmac(copy, param.offset, param.value, param.length, assoc_key(assoc, KEY_HIP_INT, true),
                      assoc->hip_transform) == 0)
        return true;
    nk_clog(BasicLog::WARNING, "Invalid HMAC.\n");
    bex_notify(ctx, assoc, NOTIFY_HMAC_FAILED, nullptr, 0);
    return false;
}

namespace {

enum class Signature { Valid, NoKey, Invalid };

Signature checkSignature(hip_assoc* assoc, uint8_t* copy, const hip_param& param, const char* failure_text)
{
    hi_node* peer = assoc->peer_hi;
    if (peer == nullptr || (peer->dsa == nullptr && peer->rsa == nullptr)) {
        nk_clog(BasicLog::WARNING,
                "Received signature parameter without any Host Identity context for verification.\n");
        return Signature::NoKey;
    }
    set_hip_length(copy, param.offset);
    if (validate_signature(assoc->hip_transform, copy, param.offset, param, peer->dsa, peer->rsa) == 0)
        return Signature::Valid;
    nk_clog(BasicLog::WARNING, "%s", failure_text);
    return Signature::Invalid;
}

} // namespace

bool assoc_signature_valid(hip_assoc* assoc, uint8_t* copy, const hip_param& param, const char* failure_text)
{
    return checkSignature(assoc, copy, param, failure_text) == Signature::Valid;
}

bool assoc_signature_ok(hipd_ctx* ctx, hip_assoc* assoc, uint8_t* copy, const hip_param& param,
                        const char* failure_text)
{
    Signature result = checkSignature(assoc, copy, param, failure_text);
    if (result == Signature::Invalid)
        bex_notify(ctx, assoc, NOTIFY_AUTHENTICATION_FAILED, nullptr, 0);
    return result == Signature::Valid;
}
