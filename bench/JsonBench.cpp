// Parse and write throughput of the JSON model on a configuration document of
// about 1 MB, shaped like the peer, overlay and policy channels the management
// server pushes.
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <string>

#include "common/JsonUtil.h"

namespace {

// Peer objects are appended until the stream reaches targetBytes, so the result overshoots the
// target by up to one peer plus the closing "]}".
std::string makeConfigDocument(size_t targetBytes)
{
    std::ostringstream out;
    out << "{\"version\":\"2.14.3\",\"managed\":true,\"peers\":[";
    for (int i = 0; out.tellp() < static_cast<std::streamoff>(targetBytes); ++i) {
        if (i > 0)
            out << ',';
        out << "{\"id\":\"peer-" << i << "\",\"hit\":\"2001:0010:" << std::hex << (i * 7919 % 65536) << std::dec
            << ":8a2e:0370:7334:1f2e:" << i % 997 << "\",\"lsi\":\"1." << (i >> 16 & 255) << '.' << (i >> 8 & 255)
            << '.' << (i & 255) << "\",\"name\":\"Branch office \\\"" << i << "\\\" \\u00e9tage\","
            << "\"enabled\":" << (i % 3 ? "true" : "false") << ",\"mtu\":1400,\"score\":" << i % 100 << ".50,"
            << "\"relay\":null,\"overlays\":[" << i % 5 << ',' << i % 7 << ",42],"
            << "\"locators\":[{\"ip\":\"192.0.2." << i % 250 << "\",\"port\":10500,\"priority\":" << i % 20
            << "},{\"ip\":\"2001:db8::" << i % 4096 << "\",\"port\":10500,\"priority\":5}],"
            << "\"policy\":{\"allow\":[\"tcp/22\",\"tcp/443\",\"udp/53\"],\"note\":\"line\\nbreak\\ttab\"}}";
    }
    out << "]}";
    return out.str();
}

const std::string& document()
{
    // The document is built once, on first use, with a target of 1 << 20 = 1,048,576 bytes, and is
    // shared by all benchmarks here.
    static const std::string text = makeConfigDocument(1 << 20);
    return text;
}

void BM_JsonParse(benchmark::State& state)
{
    const std::string& text = document();
    for (auto _ : state) {
        std::unique_ptr<JsonNode> root(JsonUtil::parse(text));
        benchmark::DoNotOptimize(root.get());
        // Freeing the tree is measured on its own below.
        state.PauseTiming();
        // The tree is freed with the timer paused, so only parsing is counted.
        root.reset();
        state.ResumeTiming();
    }
    // Bytes per second are the input bytes parsed.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

void BM_JsonWrite(benchmark::State& state)
{
    // The document is parsed once before the loop; each iteration only serialises the same tree.
    std::unique_ptr<JsonNode> root(JsonUtil::parse(document()));
    size_t written = 0;
    for (auto _ : state) {
        std::string text = root->toJson();
        // The output length from the last iteration stands for every iteration in the bytes count
        // below.
        written = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond);

void BM_JsonDestroy(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        // Parsing is paused out, so only the reset, which frees the tree, is timed.
        std::unique_ptr<JsonNode> root(JsonUtil::parse(document()));
        state.ResumeTiming();
        root.reset();
    }
}
BENCHMARK(BM_JsonDestroy)->Unit(benchmark::kMillisecond);

// Channel data is mostly stored and forwarded as RawJson, parsed on first look.
void BM_RawJsonFirstLookup(benchmark::State& state)
{
    const std::string& text = document();
    for (auto _ : state) {
        // A new RawJson per iteration makes every getPath the first look at that text, so the
        // deferred parse is timed too.
        RawJson raw(text);
        // The path selects the peer whose id is "peer-1000", which exists only while the document
        // holds more than 1,000 peers.
        benchmark::DoNotOptimize(raw.getPath("peers[id=peer-1000]/mtu"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RawJsonFirstLookup)->Unit(benchmark::kMillisecond);

} // namespace
