// The SADB's mirror and bandwidth costs: the per-packet ring update that
// hip_sadb_inc_bytes adds, and one rewrite of "sadb.state" with 1,000 tunnels
// (at most once a second, from the SADB's timer).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "datapath/sadb.h"
#include "datapath/sadb_state.h"
#include "hip/bw_history.h"

namespace {

constexpr int kTunnels = 1000;

void BwHistoryAdd(benchmark::State& state)
{
    // The ring's words start at zero and are handed to bw_history_add as a bare pointer.
    std::vector<uint64_t> ring(BW_RING_WORDS, 0);
    int64_t now = 1'000'000'000;
    for (auto _ : state) {
        now += 10; // 100,000 packets a second
        // Each call records a 1400-byte packet at a time 10 units after the previous one.
        bw_history_add(ring.data(), 1400, now);
    }
    // Keeps the ring's contents observable, so the updates inside the loop cannot be dropped as
    // dead stores.
    benchmark::DoNotOptimize(ring.data());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BwHistoryAdd);

void PrintSadb1000(benchmark::State& state)
{
    // mkdtemp rewrites the X's in place, so the template has to be a writable array, not a string
    // literal.
    char dir[] = "/tmp/sadbstatebench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    // The trailing slash is kept because the state file is later looked up as this directory plus
    // "sadb.state".
    setenv("QVR_STATE_DIR", (std::string(dir) + "/").c_str(), 1);
    hip_sadb_init();
    uint8_t key[32] = {1};
    sockaddr_in src {}, dst {}, own {};
    src.sin_family = dst.sin_family = own.sin_family = AF_INET;
    for (int i = 0; i < kTunnels; i++) {
        sockaddr_in lsi {};
        lsi.sin_family = AF_INET;
        lsi.sin_addr.s_addr = htonl(0x01000000 + i);
        hip_sadb_add(SADB_MODE_UDP_TUNNEL, SADB_ENTRY_DIR_OUT, nullptr, nullptr, reinterpret_cast<sockaddr*>(&src),
                     reinterpret_cast<sockaddr*>(&dst), reinterpret_cast<sockaddr*>(&own),
                     reinterpret_cast<sockaddr*>(&lsi), 0x1000 + i, key, 12, 16, key, 5, 32, 600'000'000, i, 0, 1,
                     nullptr, nullptr, "bench");
    }
    for (auto _ : state)
        print_sadb(0);
    hip_sadb_deinit();
    // The file goes first because rmdir removes only an empty directory.
    unlink((std::string(dir) + "/sadb.state").c_str());
    rmdir(dir);
}
BENCHMARK(PrintSadb1000)->Unit(benchmark::kMillisecond);

} // namespace
