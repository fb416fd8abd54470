// Address types are the keys of the per-frame tables: hashing, comparing and
// looking them up must stay cheap.

#include "netlink/IpAddr.h"
#include "netlink/IpPrefix.h"
#include "netlink/MacAddr.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <unordered_map>
#include <vector>

namespace {

std::vector<IpAddr> lsiRange(int count)
{
    std::vector<IpAddr> addresses;
    addresses.reserve(count);
    for (int i = 0; i < count; ++i) {
        in_addr a;
        a.s_addr = htonl(0x01000000u + static_cast<uint32_t>(i) * 7919u);
        addresses.emplace_back(a);
    }
    return addresses;
}

void LsiTableLookup(benchmark::State& state)
{
    const auto addresses = lsiRange(static_cast<int>(state.range(0)));
    std::unordered_map<IpAddr, int, IpAddrHash> table;
    for (size_t i = 0; i < addresses.size(); ++i)
        table.emplace(addresses[i], static_cast<int>(i));
    size_t next = 0;
    for (auto _ : state) {
        // Every key looked up was inserted, so each find measures a hit.
        benchmark::DoNotOptimize(table.find(addresses[next]));
        // Wraps to 0 after the last key, cycling through the table in insertion order.
        next = next + 1 == addresses.size() ? 0 : next + 1;
    }
    // One item is one lookup.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LsiTableLookup)->Arg(1000)->Arg(100000);

void MacTableLookup(benchmark::State& state)
{
    const auto addresses = lsiRange(static_cast<int>(state.range(0)));
    std::unordered_map<MacAddr, int, MacAddrHash> table;
    std::vector<MacAddr> macs;
    for (size_t i = 0; i < addresses.size(); ++i) {
        // The MAC keys come from the same addresses through lsiToMac and are kept in macs so the
        // timed loop does no conversion.
        macs.push_back(lsiToMac(addresses[i]));
        table.emplace(macs.back(), static_cast<int>(i));
    }
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find(macs[next]));
        next = next + 1 == macs.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MacTableLookup)->Arg(1000)->Arg(100000);

void PrefixContains(benchmark::State& state)
{
    // All 1,024 addresses lie inside this prefix, since 1023 · 7919 = 8,101,137 is below 2^24.
    const IpPrefix overlay = IpPrefix::fromString("1.0.0.0/8");
    const auto addresses = lsiRange(1024);
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(overlay.contains(addresses[next]));
        // Masking with 1023 wraps the index because 1,024 is a power of two.
        next = (next + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PrefixContains);

void AddressCompare(benchmark::State& state)
{
    const auto addresses = lsiRange(1024);
    size_t next = 0;
    for (auto _ : state) {
        // Each address is compared with its successor; an item counts both comparisons.
        benchmark::DoNotOptimize(addresses[next] == addresses[(next + 1) & 1023]);
        benchmark::DoNotOptimize(addresses[next] < addresses[(next + 1) & 1023]);
        next = (next + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AddressCompare);

} // namespace
