// The channel cache's side of a configuration change. InitialFill replays the
// fill after subscribing, for a device whose policy joins its group to one of
// N peers: each update classified and stored and, when its flags ask for it,
// followed by the computation of the dynamic channels, which walks the whole
// peer group each time, so the fill grows with N². Counters: the mean and the
// longest time per update in the calls that hold the cache's lock exclusively
// (update and calculateDynamicChannels). PolicyConfig builds and writes the
// "full" policy push at 1,000 peers: as text straight from the store, and as
// the tree that the HA secondary's rewriting needs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chanmodel/M2Utils.h"
#include "BenchScratch.h"
#include "channels/M2Cache.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"

namespace {

const std::string& scratchDir()
{
    return benchscratch::deviceFolder("/tmp/m2distbench.XXXXXX");
}

std::unique_ptr<JsonHash> object(const std::string& text)
{
    std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
    return std::unique_ptr<JsonHash>(node && node->asHash() ? static_cast<JsonHash*>(node.release()) : nullptr);
}

// Peer ids start at 100; the device itself is peer 1.
std::string peerData(int id)
{
    const std::string n = std::to_string(id);
    return "{\"lsi\":\"1.0." + std::to_string(id / 250) + "." + std::to_string(id % 250) +
           "\",\"hit\":\"2001:10::" + n + "\",\"nodrik_uid\":\"BHI@32473#dev" + n +
           "\",\"cert_digest\":\"0123456789abcdef0123456789abcdef0123" + std::to_string(1000 + id % 9000) +
           "\",\"overlay_ip\":[\"10.1.0." + std::to_string(id % 250) +
           "\"],\"ip_nat\":false,\"underlay_ip\":[\"192.0.2.1\"],\"name\":\"device " + n + "\"}";
}

// The updates of an initial fill, in the order the server answers: the own
// channels, the two device groups (the peers' group holds all of them), then
// one peer channel per peer.
std::vector<std::pair<std::string, std::unique_ptr<JsonHash>>> fillUpdates(int peers, const std::string& ownUid)
{
    std::vector<std::pair<std::string, std::unique_ptr<JsonHash>>> updates;
    auto add = [&](const std::string& channel, const std::string& data) {
        updates.emplace_back(channel, object(data));
    };
    add(M2Utils::deviceChannel("attributes", ownUid), R"({"managed":true,"peer_id":1,"relays":[],"monitors":[]})");
    add(M2Utils::deviceChannel("devices", ownUid), R"({"own-dev":{"ip":"10.0.0.1/32"}})");
    add(M2Utils::deviceChannel("policy", ownUid), R"({"p1":{"overlay":7,"device_groups":[1,2]}})");
    add("overlay:7:attributes", R"({"enabled":true,"name":"seven"})");
    add("device_group:1:attributes", R"({"own-dev":{"peer_id":1,"ip":"10.0.0.1/32"}})");
    std::string group = "{";
    for (int id = 100; id < 100 + peers; ++id)
        group += std::string(id == 100 ? "" : ",") + "\"dev" + std::to_string(id) +
                 "\":{\"peer_id\":" + std::to_string(id) + ",\"ip\":\"10.2.0.1/32\"}";
    add("device_group:2:attributes", group + "}");
    add("peer:1:attributes", peerData(1));
    for (int id = 100; id < 100 + peers; ++id)
        add("peer:" + std::to_string(id) + ":attributes", peerData(id));
    return updates;
}

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

void InitialFill(benchmark::State& state)
{
    scratchDir();
    const int peers = static_cast<int>(state.range(0));
    const auto updates = fillUpdates(peers, DeviceUtils::getBHI_UID());
    double heldTotal = 0;
    double heldMax = 0;
    int64_t computations = 0;
    for (auto _ : state) {
        M2::M2Cache cache(nullptr);
        cache.reset();
        for (const auto& [channel, data] : updates) {
            std::unique_ptr<JsonHash> copy(data->clone());
            const M2::UpdateFlags flags = cache.classifyUpdate(channel, *copy);
            const Clock::time_point start = Clock::now();
            const bool changed = cache.update(channel, *copy, "m1");
            if (changed && (flags & M2::UPDATE_CHANNELS)) {
                std::set<std::string> wanted;
                cache.calculateDynamicChannels(wanted);
                benchmark::DoNotOptimize(wanted.size());
                ++computations;
            }
            const double held = micros(Clock::now() - start);
            heldTotal += held;
            heldMax = std::max(heldMax, held);
        }
    }
    const double perFill = static_cast<double>(state.iterations());
    state.counters["held_mean_us"] = heldTotal / (perFill * static_cast<double>(updates.size()));
    state.counters["held_max_us"] = heldMax;
    state.counters["computations"] = static_cast<double>(computations) / perFill;
}
BENCHMARK(InitialFill)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

// A complete cache of 1,000 peers; with `secondary` the device is the HA
// secondary of "dev9", whose channels it also holds.
std::unique_ptr<M2::M2Cache> completeCache(bool secondary)
{
    scratchDir();
    const std::string ownUid = DeviceUtils::getBHI_UID();
    auto cache = std::make_unique<M2::M2Cache>(nullptr);
    cache->reset();
    for (const auto& [channel, data] : fillUpdates(1000, ownUid))
        cache->update(channel, *data, "m1");
    if (secondary) {
        const std::string primaryUid = "BHI@32473#dev9";
        cache->update(
            M2Utils::deviceChannel("ha", ownUid),
            *object(R"({"primary":")" + primaryUid + R"(","secondary":")" + ownUid + R"(","primary_peer_id":9})"),
            "m1");
        cache->update(M2Utils::deviceChannel("attributes", primaryUid), *object(R"({"peer_id":9,"routes":[]})"), "m1");
        cache->update(M2Utils::deviceChannel("devices", primaryUid), *object(R"({"pri-dev":{}})"), "m1");
        cache->update(M2Utils::deviceChannel("policy", primaryUid),
                      *object(R"({"p1":{"overlay":7,"device_groups":[1,2]}})"), "m1");
        cache->update("peer:9:attributes", *object(peerData(9)), "m1");
        std::set<std::string> wanted;
        cache->calculateDynamicChannels(wanted);
    }
    cache->setState(M2::CACHE_COMPLETE);
    return cache;
}

// No plug-in queue is registered, so the writer drops the finished text: the
// time is that of building and writing the configuration and its envelope.
void PolicyConfig(benchmark::State& state)
{
    const bool secondary = state.range(0) != 0;
    std::unique_ptr<M2::M2Cache> cache = completeCache(secondary);
    if (secondary != !cache->getHaPrimaryUid().empty())
        state.SkipWithError("HA pairing not as asked");
    for (auto _ : state)
        cache->scheduleConfigUpdate(M2::UPDATE_POLICY, true);
    state.SetLabel(secondary ? "HA tree" : "text");
}
BENCHMARK(PolicyConfig)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
