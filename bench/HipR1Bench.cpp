// The responder's cost of renewing its premade R1s: one R1 built and signed
// (RSA 2048, the device key size) per cache slot renewal, for the default
// Diffie-Hellman group 3 and the largest, 6.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "hip/dh_cache.h"
#include "hip/hip_conf.h"
#include "hip/hip_hi.h"
#include "hip/r1_cache.h"

namespace {

// The identity and its RSA 2048 key are made once per process and shared by both group arguments,
// so key generation never falls inside a run.
hi_node* benchIdentity()
{
    static hi_node* hi = [] {
        hi_node* node = new_hi_node();
        node->rsa = EVP_RSA_gen(2048);
        node->algorithm = HI_ALG_RSA;
        node->size = EVP_PKEY_get_size(node->rsa);
        std::strcpy(node->name, "BHI@32473#bench");
        node->name_len = static_cast<int>(std::strlen(node->name));
        node->r1_gen_counter = 1;
        // The HIT can only be computed once the key, algorithm and size are set.
        hi_to_hit(node, &node->hit);
        return node;
    }();
    return hi;
}

void R1Build(benchmark::State& state)
{
    hip_conf_defaults(&HCNF);
    // The group comes from the argument, 3 or 6, and is read by dh_cache_get and the R1 build.
    HCNF.dh_group = static_cast<uint8_t>(state.range(0));
    hip_transforms lists {};
    lists.hip = {9, 1};
    lists.esp = {9, 11};
    hip_conf_publish_transforms(&HCNF, lists);
    hi_node* hi = benchIdentity();
    // The key pair is fetched before the loop, so each iteration times only building and signing
    // the R1.
    dh_cache_entry* entry = dh_cache_get(HCNF.dh_group, false);
    hip_puzzle puzzle {10, 39, 0, 42};
    int size = r1_packet_size(hi);
    // The buffer is sized by r1_packet_size for this identity and zeroed once, then reused by
    // every build.
    auto* buffer = static_cast<uint8_t*>(std::calloc(1, size));
    for (auto _ : state) {
        int len = hip_build_R1(buffer, hi, &puzzle, entry);
        // A failed build flags the run as an error.
        if (len <= 0)
            state.SkipWithError("no R1 built");
        benchmark::DoNotOptimize(len);
    }
    state.SetItemsProcessed(state.iterations());
    std::free(buffer);
    dh_cache_free();
}
BENCHMARK(R1Build)->Arg(3)->Arg(6)->Unit(benchmark::kMicrosecond);

} // namespace
