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

bool assoc_signature_ok(hipd_ctx* ctx, hip_assoc* assoc, uint8_t* copy, const hip_param& param,
                        const char* failure_text)
{
    hi_node* peer = assoc->peer_hi;
    if (peer == nullptr || (peer->dsa == nullptr && peer->rsa == nullptr)) {
        nk_clog(BasicLog::WARNING,
                "Received signature parameter without any Host Identity context for verification.\n");
        return false;
    }
    set_hip_length(copy, param.offset);
    if (validate_signature(assoc->hip_transform, copy, param.offset, param, peer->dsa, peer->rsa) == 0)
        return true;
    nk_clog(BasicLog::WARNING, "%s", failure_text);
    bex_notify(ctx, assoc, NOTIFY_AUTHENTICATION_FAILED, nullptr, 0);
    return false;
}
