// SADB look-ups on the per-packet road: by SPI (incoming ESP) and by LSI
// (outgoing frames), with 1,000 tunnels installed, on one thread and on four
// threads at once (the read locks must not make readers wait for each other).
// And what a batch holding a broadcast frame pays to know the peers to copy it
// to: the whole walk (the list a thread takes after the SADB changed), or only
// a look at the generation (its copy still holds).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdlib>

#include "datapath/sadb.h"

namespace {

constexpr int kTunnels = 1000;

sockaddr_in v4(uint32_t host_order)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host_order);
    return a;
}

void install()
{
    hip_sadb_init();
    uint8_t key[32] = {1};
    sockaddr_in src = v4(0x0a000001), dst = v4(0x0a000002), own = v4(0x01ffffff);
    for (int i = 0; i < kTunnels; i++) {
        sockaddr_in lsi = v4(0x01000000 + i);
        hip_sadb_add(SADB_MODE_UDP_TUNNEL, SADB_ENTRY_DIR_OUT, nullptr, nullptr, reinterpret_cast<sockaddr*>(&src),
                     reinterpret_cast<sockaddr*>(&dst), reinterpret_cast<sockaddr*>(&own),
                     reinterpret_cast<sockaddr*>(&lsi), 0x1000 + i, key, 12, 16, key, 5, 32, 600'000'000, i, 0, 1,
                     nullptr, nullptr, "bench");
    }
}

void BM_LookupSpi(benchmark::State& state)
{
    if (state.thread_index() == 0)
        install();
    uint32_t i = state.thread_index() * 97;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hip_sadb_lookup_spi(0x1000 + i % kTunnels));
        i += 13;
    }
    if (state.thread_index() == 0)
        hip_sadb_deinit();
}
BENCHMARK(BM_LookupSpi)->Threads(1)->Threads(4)->UseRealTime();

void BM_LookupLsi(benchmark::State& state)
{
    if (state.thread_index() == 0)
        install();
    uint32_t i = state.thread_index() * 97;
    for (auto _ : state) {
        sockaddr_in lsi = v4(0x01000000 + i % kTunnels);
        benchmark::DoNotOptimize(hip_sadb_lookup_addr(reinterpret_cast<sockaddr*>(&lsi)));
        i += 13;
    }
    if (state.thread_index() == 0)
        hip_sadb_deinit();
}
BENCHMARK(BM_LookupLsi)->Threads(1)->Threads(4)->UseRealTime();

// Arg 1: the SADB changes before every batch, so each takes the list anew (as
// every batch did before the generation); 0: it never changes.
void BM_FloodListPerBatch(benchmark::State& state)
{
    install();
    const bool changing = state.range(0) != 0;
    uint32_t* list = nullptr;
    int count = 0;
    uint64_t seen = 0;
    for (auto _ : state) {
        uint64_t generation = hip_sadb_generation();
        if (!list || changing || generation != seen) {
            std::free(list);
            count = hip_sadb_get_active_lsis(&list);
            seen = generation;
        }
        benchmark::DoNotOptimize(list[count - 1]);
    }
    std::free(list);
    hip_sadb_deinit();
}
BENCHMARK(BM_FloodListPerBatch)->Arg(1)->Arg(0);

} // namespace
