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
#include "hip/hip_build.h"
#include "hip/hip_conf.h"
#include "hip/hip_datapath.h"
#include "hip/hip_globals.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hipd_ctx.h"
#include "hip/hipd_main.h"

namespace {

hi_node* g_own = nullptr;
hi_node* g_peer = nullptr;

// A datapath whose SADB takes every request and keeps nothing.
void installDatapath()
{
    hip_datapath_ops ops {};
    ops.output_open = [](void* start) { return start; };
    ops.output_send = [](void*, const uint8_t*, size_t, const sockaddr*, const sockaddr*, int) { return 0; };
    ops.output_close = [](void*) {};
    ops.sadb_add = [](int, int, const sockaddr*, const sockaddr*, const sockaddr*, const sockaddr*, const sockaddr*,
                      const sockaddr*, uint32_t, const uint8_t*, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t,
                      int64_t, int, int, uint8_t, uint64_t*, void*, const char*) { return 0; };
    ops.sadb_schedule_delete = [](uint32_t) { return 0; };
    ops.sadb_spi_in_use = [](uint32_t) { return 0; };
    ops.sadb_get_usage = [](uint32_t, uint64_t*, int64_t*) { return 0; };
    ops.sadb_update_spi_addrs = [](uint32_t, const sockaddr*, const sockaddr*) { return 0; };
    ops.sadb_set_uauth = [](uint32_t, uint8_t) {};
    ops.sadb_addr_has_sa = [](const hip_hit&) { return 0; };
    ops.sadb_save = [](int) {};
    ops.sadb_list_relays = [](void (*)(const char*, const char*, uint64_t, uint64_t)) {};
    hip_datapath_install(ops);
}

hipd_ctx* setUp()
{
    installDatapath();
    // Locators ask the plug-in whether an address is one of the peer's relays.
    fuzzsupport::plugin("/tmp/hip-update-fuzz.XXXXXX");
    fuzzhip::engine(&g_own, &g_peer);
    static int output = 0;
    static hipd_ctx ctx {&output, -1};
    return &ctx;
}

sockaddr_in address(uint32_t host)
{
    sockaddr_in out {};
    out.sin_family = AF_INET;
    out.sin_port = htons(10500);
    out.sin_addr.s_addr = htonl(host);
    return out;
}

// An ESTABLISHED association with the peer; its identity holds the peer's
// key (shared, not owned). Key slots stay zero, so both directions' HMAC keys
// agree.
hip_assoc* association()
{
    hip_assoc* assoc = fuzzhip::association(g_own, g_peer, ESTABLISHED);
    assoc->esp_transform = 11;
    assoc->dh_group_id = 2;
    assoc->spi_in = 0x1000;
    assoc->spi_out = 0x2000;
    assoc->udp = 1;
    sockaddr_in own = address(0x0a000001), peer = address(0x0a000002);
    memcpy(&assoc->hi->addrs.addr, &own, sizeof own);
    memcpy(&assoc->peer_hi->addrs.addr, &peer, sizeof peer);
    assoc->peer_hi->addrs.status = ADDR_ACTIVE;
    return assoc;
}

// Header, the fuzzed parameters, HMAC and the peer's signature.
std::vector<uint8_t> signedUpdate(hip_assoc* assoc, const uint8_t* params, size_t size)
{
    std::vector<uint8_t> packet(HIP_PACKET_MAX + 512, 0);
    build_hip_header(packet.data(), UPDATE, g_peer->hit, g_own->hit);
    int len = HIP_HDR_LEN + static_cast<int>(size & ~size_t {7});
    memcpy(packet.data() + HIP_HDR_LEN, params, len - HIP_HDR_LEN);
    set_hip_length(packet.data(), len);
    len += build_tlv_hmac(assoc, packet.data(), len, PARAM_HMAC);
    set_hip_length(packet.data(), len);
    int added = build_tlv_signature(g_peer, assoc->hip_transform, packet.data(), len);
    len += added > 0 ? added : 0;
    set_hip_length(packet.data(), len);
    packet.resize(len);
    return packet;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static hipd_ctx* ctx = setUp();
    if (size < 1 || size > 1 + HIP_PACKET_MAX - 400)
        return 0;
    hip_assoc* assoc = association();
    std::vector<uint8_t> packet;
    if ((data[0] & 1) != 0) {
        if (size < 1 + HIP_HDR_LEN) {
            free_hip_assoc(assoc);
            return 0;
        }
        packet.assign(data + 1, data + size);
        auto* hdr = reinterpret_cast<hiphdr*>(packet.data());
        hdr->hit_sndr = g_peer->hit;
        hdr->hit_rcvr = g_own->hit;
    } else {
        packet = signedUpdate(assoc, data + 1, size - 1);
    }
    sockaddr_in src = address((data[0] & 2) != 0 ? 0x0a000003 : 0x0a000002), dst = address(0x0a000001);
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
