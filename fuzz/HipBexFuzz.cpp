// libFuzzer target feeding base-exchange packets to their parsers: the first
// byte picks I1, I2, R1, R2, the R1 of a relay probe or the replay check of
// an I2 against an established association, the rest is the HIP
// packet, whose HITs are set so it reaches the parameter walks (an own
// identity as receiver, a fresh association in the state the parser expects).
// The I1 stops before the configuration plug-in's admission.
#include <arpa/inet.h>

#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzHipEngine.h"
#include "datapath/engine_services.h"
#include "device/nk_bridge.h"
#include "hip/dh_cache.h"
#include "hip/hip_assoc.h"
#include "hip/hip_bex.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hipd_ctx.h"
#include "hip/r1_cache.h"

namespace {

hi_node* g_own = nullptr;
hi_node* g_peer = nullptr;

hipd_ctx* setUp()
{
    datapath_install_engine_services();
    fuzzhip::engine(&g_own, &g_peer);
    r1_cache_init();
    static hipd_ctx ctx {nullptr, -1};
    return &ctx;
}

hip_assoc* association(int state)
{
    return fuzzhip::association(g_own, g_peer, state);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static hipd_ctx* ctx = setUp();
    if (size < 1 + HIP_HDR_LEN || size > 1 + HIP_PACKET_MAX)
        return 0;
    int which = data[0] % 6;
    std::vector<uint8_t> packet(data + 1, data + size);
    auto* hdr = reinterpret_cast<hiphdr*>(packet.data());
    hdr->hit_sndr = g_peer->hit;
    hdr->hit_rcvr = g_own->hit;
    int len = static_cast<int>(packet.size());
    sockaddr_in src {}, dst {};
    src.sin_family = dst.sin_family = AF_INET;
    src.sin_port = dst.sin_port = htons(10500);
    src.sin_addr.s_addr = htonl(0x0a000002);
    dst.sin_addr.s_addr = htonl(0x0a000001);
    const auto* s = reinterpret_cast<const sockaddr*>(&src);
    const auto* d = reinterpret_cast<const sockaddr*>(&dst);
    switch (which) {
    case 0:
        // Not to an own identity: the walk runs, the plug-in's admission is
        // not reached.
        hdr->hit_rcvr = g_peer->hit;
        hip_parse_I1(ctx, packet.data(), len, nullptr, s, d);
        break;
    case 1: {
        hip_assoc* assoc = nullptr;
        if (hip_parse_I2(ctx, packet.data(), len, &assoc, g_own, s, d) == 0 && assoc != nullptr)
            free_hip_assoc(assoc);
        break;
    }
    case 2: {
        hip_assoc* assoc = association(I1_SENT);
        hip_parse_R1(ctx, packet.data(), len, assoc);
        free_hip_assoc(assoc);
        break;
    }
    case 3: {
        hip_assoc* assoc = association(I2_SENT);
        hip_parse_R2(ctx, packet.data(), len, assoc);
        free_hip_assoc(assoc);
        break;
    }
    case 5: {
        // The association's puzzle answer is the packet's own, so the check
        // goes on to the Diffie-Hellman value.
        hip_assoc* assoc = association(ESTABLISHED);
        hip_param solution;
        if (hip_param_find(packet.data(), len, PARAM_SOLUTION, &solution) && solution.length >= 20) {
            tlv_solution sol;
            memcpy(&sol, packet.data() + solution.offset, sizeof sol);
            assoc->cookie.i = sol.i;
            assoc->cookie_solution = sol.j;
        }
        if (dh_cache_entry* entry = dh_cache_get(2, false); entry != nullptr && entry->dh != nullptr) {
            assoc->dh_group_id = 2;
            assoc->peer_dh = entry->dh;
            EVP_PKEY_up_ref(assoc->peer_dh);
        }
        hip_I2_repeats_established(packet.data(), len, assoc);
        free_hip_assoc(assoc);
        break;
    }
    default: {
        hip_hit sender {};
        hip_parse_R1_probe(packet.data(), len, &sender);
        break;
    }
    }
    return 0;
}
