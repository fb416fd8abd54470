// Every frame that enters hip0 or leaves a tunnel passes the policy check.
// A cache hit should cost a key build, a hash and a look at the thread's own
// copies of verdicts, without the cache's mutex; a miss
// pays the model's look-ups and the policy walk once per flow. Both run with
// 1 and 4 threads against one shared cache, as the datapath threads do. The
// hits are also taken as the datapath calls the check: through the engine's
// installed policy table (hipcfg_packetPolicyCheck), whose call through a
// pointer should not show.

#include "policy/PolicyCheck.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../tests/support/EthernetFrames.h"
#include "../tests/support/FakePolicyModel.h"
#include "hip/hip_cfg.h"

namespace {

using testsupport::EthernetFrames;

constexpr int kFlowsPerThread = 256;

struct World {
    explicit World(uint64_t capacity)
    {
        model.two();
        cache.setMaxEntries(capacity);
    }

    testsupport::FakePolicyModel model;
    PolicyCache cache;
    PolicyCheck policy {model, cache};
};

// The frame of flow n of a thread: 10.1.t.x -> 10.2.y.z, all distinct.
void setFlow(std::vector<uint8_t>& frame, int thread, uint32_t n)
{
    uint8_t* ip = frame.data() + 14;
    ip[12 + 2] = static_cast<uint8_t>(thread);
    ip[12 + 3] = static_cast<uint8_t>(n);
    ip[16 + 2] = static_cast<uint8_t>(n >> 8);
    ip[16 + 3] = static_cast<uint8_t>(n >> 16);
}

// The world the installed policy entry checks against.
PolicyCheck* g_check = nullptr;

int engineEntry(int port_group, const uint8_t* frame, size_t length, hipcfg_policy_result* result)
{
    PolicyDecision d = g_check->packetPolicyCheck(port_group, frame, length);
    if (result != nullptr)
        *result = hipcfg_policy_result {d.action, static_cast<uint8_t>(d.fromCache ? 1 : 0), d.value};
    return d.action;
}

template <bool kThroughTable>
void CacheHitsOf(benchmark::State& state)
{
    static World* world = nullptr;
    static hipcfg_policy_ops previous;
    if (state.thread_index() == 0) {
        world = new World(1'000'000);
        std::vector<uint8_t> frame = EthernetFrames::ipv4("10.1.0.0", "10.2.0.0");
        for (int t = 0; t < state.threads(); ++t) {
            for (uint32_t n = 0; n < kFlowsPerThread; ++n) {
                setFlow(frame, t, n);
                world->policy.packetPolicyCheck(2, frame.data(), frame.size());
            }
        }
        g_check = &world->policy;
        previous = hipcfg_policy_table;
        hipcfg_policy_install(hipcfg_policy_ops {.packetPolicyCheck = engineEntry});
    }
    std::vector<uint8_t> frame = EthernetFrames::ipv4("10.1.0.0", "10.2.0.0");
    uint32_t n = 0;
    int64_t misses = 0;
    for (auto _ : state) {
        setFlow(frame, state.thread_index(), n);
        n = (n + 1) % kFlowsPerThread;
        bool fromCache;
        if constexpr (kThroughTable) {
            hipcfg_policy_result verdict;
            hipcfg_packetPolicyCheck(2, frame.data(), frame.size(), &verdict);
            fromCache = verdict.from_cache != 0;
        } else {
            fromCache = world->policy.packetPolicyCheck(2, frame.data(), frame.size()).fromCache;
        }
        misses += fromCache ? 0 : 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["misses"] = static_cast<double>(misses);
    // Every thread has left the timed loop here.
    if (state.thread_index() == 0) {
        hipcfg_policy_install(previous);
        delete world;
    }
}

void CacheHits(benchmark::State& state)
{
    CacheHitsOf<false>(state);
}

void CacheHitsThroughTheEngine(benchmark::State& state)
{
    CacheHitsOf<true>(state);
}

void CacheMisses(benchmark::State& state)
{
    static World* world = nullptr;
    if (state.thread_index() == 0)
        world = new World(4096);
    std::vector<uint8_t> frame = EthernetFrames::ipv4("10.1.0.0", "10.2.0.0");
    uint32_t n = 0;
    int64_t hits = 0;
    for (auto _ : state) {
        // A flow not seen for 2^24 frames: always evicted by then.
        setFlow(frame, state.thread_index(), n);
        n = (n + 1) & 0xffffff;
        PolicyDecision d = world->policy.packetPolicyCheck(2, frame.data(), frame.size());
        hits += d.fromCache ? 1 : 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["hits"] = static_cast<double>(hits);
    if (state.thread_index() == 0)
        delete world;
}

BENCHMARK(CacheHits)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(CacheHitsThroughTheEngine)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(CacheMisses)->Threads(1)->Threads(4)->UseRealTime();

} // namespace
