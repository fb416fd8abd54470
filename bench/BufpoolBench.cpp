// Taking and returning packet buffers: through a thread's own pktsrc (the
// per-packet path), in bursts that make the caches refill and spill through
// the shared local_pool and bufpool, and from several threads at once.

#include "datapath/bufpool.h"
#include "datapath/pktbuf.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// The datapath's default sizes: 3254 buffers, a local_pool of 512, I/O thread sources of 128.
struct Pools {
    bufpool* root = bufpool_create(PKTBUF_SLOT_SIZE, 3254);
    local_pool* local = local_pool_create(root, 512);
};

Pools& pools()
{
    static Pools p;
    return p;
}

// Take/free pairs per second; range(0) buffers are held before they are all returned.
void PktsrcTakeFree(benchmark::State& state)
{
    const int burst = static_cast<int>(state.range(0));
    pktsrc* src = pktsrc_create(pools().local, 128);
    std::vector<pkt_buf*> held(burst);
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i)
            held[i] = pktbuf_alloc(src);
        for (int i = 0; i < burst; ++i)
            pktbuf_free(src, held[i]);
    }
    pktsrc_destroy(src);
    state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(PktsrcTakeFree)->Arg(1)->Arg(64)->Arg(256)->ThreadRange(1, 4)->UseRealTime();

// The root pool alone, one locked take and free per buffer, for comparison.
void BufpoolTakeFree(benchmark::State& state)
{
    const int burst = static_cast<int>(state.range(0));
    std::vector<void*> held(burst);
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i)
            held[i] = bufpool_alloc(pools().root);
        for (int i = 0; i < burst; ++i)
            bufpool_free(pools().root, held[i]);
    }
    state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BufpoolTakeFree)->Arg(1)->Arg(256)->ThreadRange(1, 4)->UseRealTime();

} // namespace
