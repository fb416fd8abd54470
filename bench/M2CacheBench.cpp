// The channel cache under an initial fill: classifying and storing 1,000 peer
// channels one update at a time, and saving and loading m2_cache of 1,000 and
// 5,000 peer channels (the file size is reported as a counter).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchScratch.h"
#include "channels/M2Cache.h"
#include "channels/M2MetadataStore.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"

namespace {

// Every benchmark here shares one scratch folder; the first call also sets the path variables and
// the device identity.
const std::string& scratchDir()
{
    return benchscratch::deviceFolder("/tmp/m2cachebench.XXXXXX");
}

// What a peer's attributes channel typically holds.
std::unique_ptr<JsonHash> peerData(int id)
{
    // The lsi is 1.0.(id/250).(id%250): id 1000 gives 1.0.4.0.
    const std::string n = std::to_string(id);
    // cert_digest is 36 fixed characters plus a four-digit 1000 + id % 9000: id 5 ends in
    // "01231005".
    std::unique_ptr<JsonNode> node(JsonUtil::parse(
        "{\"lsi\":\"1.0." + std::to_string(id / 250) + "." + std::to_string(id % 250) + "\",\"hit\":\"2001:10::" + n +
        "\",\"nodrik_uid\":\"BHI@32473#dev" + n + "\",\"cert_digest\":\"0123456789abcdef0123456789abcdef0123" +
        std::to_string(1000 + id % 9000) + "\",\"overlay_ip\":[\"10.1.0." + std::to_string(id % 250) +
        "\"],\"ip_nat\":false,\"underlay_ip\":[\"192.0.2.1\"],\"name\":\"device " + n + "\"}"));
    // The parse result is cast to JsonHash on the assumption that the top-level value is an
    // object; ownership passes to the new pointer.
    return std::unique_ptr<JsonHash>(static_cast<JsonHash*>(node.release()));
}

void ClassifyAndUpdatePeers(benchmark::State& state)
{
    // Called only for its side effects, so the environment and the identity are in place before
    // any M2Cache is made.
    scratchDir();
    const int peers = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<JsonHash>> updates;
    // The per-peer data is built before the timed loop.
    for (int id = 0; id < peers; ++id)
        updates.push_back(peerData(id));
    for (auto _ : state) {
        // Each iteration starts from a fresh, reset cache, so every update is a first fill.
        M2::M2Cache cache(nullptr);
        cache.reset();
        for (int id = 0; id < peers; ++id) {
            const std::string channel = "peer:" + std::to_string(id) + ":attributes";
            // Each update works on its own clone, so every iteration starts from the same prebuilt
            // values.
            std::unique_ptr<JsonHash> data(updates[id]->clone());
            M2::UpdateFlags flags = cache.classifyUpdate(channel, *data);
            benchmark::DoNotOptimize(flags);
            benchmark::DoNotOptimize(cache.update(channel, *data, "m1"));
        }
    }
    // One item is one channel classified and stored.
    state.SetItemsProcessed(state.iterations() * peers);
}
BENCHMARK(ClassifyAndUpdatePeers)->Arg(1000)->Unit(benchmark::kMillisecond);

std::unique_ptr<M2::M2MetadataStore> filledStore(const std::string& path, int peers)
{
    auto store = std::make_unique<M2::M2MetadataStore>(path);
    store->setInstanceId("I1");
    for (int id = 0; id < peers; ++id)
        store->update("peer:" + std::to_string(id) + ":attributes", *peerData(id), "m1");
    return store;
}

void SaveStore(benchmark::State& state)
{
    const int peers = static_cast<int>(state.range(0));
    // Each peer count gets its own file, so the 1,000 and 5,000 runs do not overwrite each other.
    const std::string path = scratchDir() + "/save_" + std::to_string(peers);
    std::unique_ptr<M2::M2MetadataStore> store = filledStore(path, peers);
    int n = 0;
    for (auto _ : state) {
        // A marker change makes the store dirty, as an update does.
        store->update("peer:0:attributes", JsonHash(), "m" + std::to_string(++n));
        store->save();
    }
    // The size is that of the file written by the last save.
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(SaveStore)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void LoadStore(benchmark::State& state)
{
    const int peers = static_cast<int>(state.range(0));
    // The "load_" prefix keeps this file apart from the one SaveStore writes.
    const std::string path = scratchDir() + "/load_" + std::to_string(peers);
    // The file is written once, untimed; each iteration then only constructs a store and loads it.
    filledStore(path, peers)->save();
    for (auto _ : state) {
        M2::M2MetadataStore store(path);
        // A load that fails or yields a different channel count marks the run as failed.
        if (!store.load() || store.channels().size() != static_cast<size_t>(peers))
            state.SkipWithError("m2_cache did not load");
    }
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(LoadStore)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

} // namespace
