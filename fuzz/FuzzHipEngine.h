#pragma once

// What the engine's packet fuzz targets share: a silent log, RSA identities
// made at start, a datapath that keeps nothing, and an association with the
// peer in a given state whose peer identity holds the peer's key (shared,
// not owned).

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "device/nk_bridge.h"
#include "hip/dh_cache.h"
#include "hip/hip_build.h"
#include "hip/hip_assoc.h"
#include "hip/hip_conf.h"
#include "hip/hip_datapath.h"
#include "hip/hip_hi.h"
#include "hip/hipd_ctx.h"

namespace fuzzhip {

inline void quiet(const BasicLog::LogLevel*, const char*, const char*) {}

inline hi_node* identity()
{
    hi_node* hi = new_hi_node();
    hi->rsa = EVP_RSA_gen(1024);
    hi->algorithm = HI_ALG_RSA;
    hi->size = EVP_PKEY_get_size(hi->rsa);
    hi_to_hit(hi, &hi->hit);
    return hi;
}

// A silent engine with default settings (DH group 2), an association table
// and two identities; the own one is the engine's.
inline void engine(hi_node** own, hi_node** peer)
{
    nk_set_log_sink(quiet);
    hip_conf_defaults(&HCNF);
    HCNF.dh_group = 2;
    hip_assoc_table_alloc(8, 0);
    *own = identity();
    *peer = identity();
    my_hi_head = *own;
    dh_cache_init();
}

inline hip_assoc* association(const hi_node* own, const hi_node* peer, int state)
{
    hip_assoc* assoc = init_hip_assoc(own, &peer->hit);
    set_state(assoc, state);
    assoc->peer_hi->rsa = peer->rsa;
    EVP_PKEY_up_ref(peer->rsa);
    assoc->peer_hi->algorithm = HI_ALG_RSA;
    assoc->peer_hi->size = peer->size;
    assoc->hip_transform = 9;
    return assoc;
}

// A datapath whose SADB takes every request and keeps nothing.
inline void discardingDatapath()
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
    ops.sadb_relay_spi = [](const hip_hit&, const hip_hit&) { return uint32_t(0); };
    ops.sadb_rewrite_relay_dst = [](uint32_t, const sockaddr*, const sockaddr*) { return 0; };
    ops.sadb_save = [](int) {};
    ops.sadb_list_relays = [](void (*)(const char*, const char*, uint64_t, uint64_t)) {};
    hip_datapath_install(ops);
}

inline sockaddr_in address(uint32_t host, uint16_t port = 10500)
{
    sockaddr_in out {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    out.sin_addr.s_addr = htonl(host);
    return out;
}

// An ESTABLISHED association over UDP between 10.0.0.1 (own) and 10.0.0.2
// (peer, its locator active). Key slots stay zero, so both directions' HMAC
// keys agree.
inline hip_assoc* established(const hi_node* own, const hi_node* peer)
{
    hip_assoc* assoc = association(own, peer, ESTABLISHED);
    assoc->esp_transform = 11;
    assoc->dh_group_id = 2;
    assoc->spi_in = 0x1000;
    assoc->spi_out = 0x2000;
    assoc->udp = 1;
    sockaddr_in ownAddr = address(0x0a000001), peerAddr = address(0x0a000002);
    memcpy(&assoc->hi->addrs.addr, &ownAddr, sizeof ownAddr);
    memcpy(&assoc->peer_hi->addrs.addr, &peerAddr, sizeof peerAddr);
    assoc->peer_hi->addrs.status = ADDR_ACTIVE;
    return assoc;
}

// A silent engine over the datapath that keeps nothing; its context.
inline hipd_ctx* packetEngine(hi_node** own, hi_node** peer)
{
    discardingDatapath();
    engine(own, peer);
    static int output = 0;
    static hipd_ctx ctx {&output, -1};
    return &ctx;
}

// A raw packet from the peer as it arrives: the HITs set so it reaches the
// association; empty when it cannot hold a header.
inline std::vector<uint8_t> rawFromPeer(const hi_node* own, const hi_node* peer, const uint8_t* data, size_t size)
{
    if (size < HIP_HDR_LEN)
        return {};
    std::vector<uint8_t> packet(data, data + size);
    auto* hdr = reinterpret_cast<hiphdr*>(packet.data());
    hdr->hit_sndr = peer->hit;
    hdr->hit_rcvr = own->hit;
    return packet;
}

// A packet of that type from the peer: header, the fuzzed parameters (whole
// 8-byte units), the HMAC when asked for, and the peer's signature.
inline std::vector<uint8_t> fromPeer(hip_assoc* assoc, const hi_node* own, const hi_node* peer, uint8_t type,
                                     const uint8_t* params, size_t size, bool hmac)
{
    std::vector<uint8_t> packet(HIP_PACKET_MAX + 512, 0);
    build_hip_header(packet.data(), type, peer->hit, own->hit);
    int len = HIP_HDR_LEN + static_cast<int>(size & ~size_t {7});
    memcpy(packet.data() + HIP_HDR_LEN, params, len - HIP_HDR_LEN);
    set_hip_length(packet.data(), len);
    if (hmac) {
        len += build_tlv_hmac(assoc, packet.data(), len, PARAM_HMAC);
        set_hip_length(packet.data(), len);
    }
    int added = build_tlv_signature(peer, assoc->hip_transform, packet.data(), len);
    len += added > 0 ? added : 0;
    set_hip_length(packet.data(), len);
    packet.resize(len);
    return packet;
}

// The packet a fuzz input stands for: with the low bit of its first byte
// set, the rest as a raw packet from the peer (rawFromPeer); else the rest
// as the parameters of a packet of that type the peer signed (fromPeer).
inline std::vector<uint8_t> inputPacket(hip_assoc* assoc, const hi_node* own, const hi_node* peer, uint8_t type,
                                        const uint8_t* data, size_t size, bool hmac)
{
    return (data[0] & 1) != 0 ? rawFromPeer(own, peer, data + 1, size - 1)
                              : fromPeer(assoc, own, peer, type, data + 1, size - 1, hmac);
}

} // namespace fuzzhip
