// Which peer owns an address: the per-frame policy check asks this on
// datapath threads, so the look-up must stay cheap with many peers. Each
// peer has a /24 LAN, a /32 host and its LSI; addresses hit the LANs.
#include "hipcfg/hipCfg.h"

#include <arpa/inet.h>

#include <cstring>

#include <benchmark/benchmark.h>

namespace {

class Tables : public hipCfg {
public:
    int verifyCert(const char*, const hip_hit&) override { return -1; }
    int loadCfg(hip_conf*) override { return 0; }
    int stop() override { return 0; }
    int setUnderlayIpAddress(const char*) override { return 0; }

    void add(uint32_t network, uint32_t length, const hip_hit& hit)
    {
        DeviceMapEntry entry {};
        auto* address = reinterpret_cast<sockaddr_in*>(&entry.network);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(network);
        entry.hit = hit;
        _device_map_v4.emplace(length, entry);
    }
};

void DeviceAddressToHit(benchmark::State& state)
{
    Tables tables;
    const int peers = static_cast<int>(state.range(0));
    for (int i = 0; i < peers; ++i) {
        hip_hit hit {0x20, 0x01, 0x00, 0x10};
        hit[14] = uint8_t(i >> 8);
        hit[15] = uint8_t(i);
        tables.add(0x0a000000u + (uint32_t(i) << 8), 24, hit);
        tables.add(0xc0a80000u + uint32_t(i), 32, hit);
        tables.add(0x01000000u + uint32_t(i), 32, hit);
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    uint32_t next = 0;
    hip_hit out {};
    for (auto _ : state) {
        address.sin_addr.s_addr = htonl(0x0a000005u + ((next++ % uint32_t(peers)) << 8));
        benchmark::DoNotOptimize(tables.getHitForDeviceAddress(reinterpret_cast<sockaddr*>(&address), &out));
    }
}
BENCHMARK(DeviceAddressToHit)->Arg(10)->Arg(100)->Arg(1000);

} // namespace
