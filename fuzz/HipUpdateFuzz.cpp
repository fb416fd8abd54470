// libFuzzer target for received UPDATE packets. The first byte picks the
// form: odd, the rest is the whole HIP packet as it arrives (the integrity
// walk: parameter framing, HMAC, signature); even, the rest is the parameter
// area of an UPDATE the peer really sent, completed here with a valid HMAC
// and signature, so that every content rule, the replay guard, locators,
// address checks, rekey records and the reply run on it. Each input gets a
// fresh ESTABLISHED association; the SADB answers without keeping anything.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzHipEngine.h"
#include "FuzzPlugin.h"
#include "device/nk_bridge.h"
#include "hip/dh_cache.h"
#include "hip/hip_assoc.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hipd_ctx.h"
#include "hip/hipd_main.h"

namespace {

hi_node* g_own = nullptr;
hi_node* g_peer = nullptr;

hipd_ctx* setUp()
{
    // Locators ask the plug-in whether an address is one of the peer's relays.
    fuzzsupport::plugin("/tmp/hip-update-fuzz.XXXXXX");
    return fuzzhip::packetEngine(&g_own, &g_peer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static hipd_ctx* ctx = setUp();
    if (size < 1 || size > 1 + HIP_PACKET_MAX - 400)
        return 0;
    hip_assoc* assoc = fuzzhip::established(g_own, g_peer);
    std::vector<uint8_t> packet = fuzzhip::inputPacket(assoc, g_own, g_peer, UPDATE, data, size, true);
    if (packet.empty()) {
        free_hip_assoc(assoc);
        return 0;
    }
    sockaddr_in src = fuzzhip::address((data[0] & 2) != 0 ? 0x0a000003 : 0x0a000002),
                dst = fuzzhip::address(0x0a000001);
    char token[HIPD_UAUTH_TOKEN_MAX];
    int token_len = 0;
    hip_handle_update(ctx, packet.data(), static_cast<int>(packet.size()), assoc,
                      reinterpret_cast<const sockaddr*>(&src), reinterpret_cast<const sockaddr*>(&dst), token,
                      &token_len);
    if (assoc->rekey != nullptr && assoc->peer_rekey != nullptr)
        hip_finish_rekey(assoc);
    free_hip_assoc(assoc);
    return 0;
}
