#pragma once

// What the engine's packet fuzz targets share: a silent log, RSA identities
// made at start, and an association with the peer in a given state whose
// peer identity holds the peer's key (shared, not owned).

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "device/nk_bridge.h"
#include "hip/dh_cache.h"
#include "hip/hip_assoc.h"
#include "hip/hip_conf.h"
#include "hip/hip_hi.h"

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

} // namespace fuzzhip
