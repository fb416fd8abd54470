// Reading management messages: 200-byte status lines and 64 KB update lines,
// each handed over whole (a buffer of many lines) or in the 4095-byte reads
// the connection makes, which split lines across reads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mgmt/M2MessageReader.h"

namespace {

// One line of about `bytes` bytes, line feed included.
std::string makeLine(const char* verb, int id, size_t bytes)
{
    std::string head = std::string(verb) + " " + std::to_string(id) +
                       " S1 {\"channel\":\"nodrik:BHI@32473#dev1:attributes\","
                       "\"marker\":\"m-" +
                       std::to_string(id) + "\",\"data\":\"";
    std::string tail = "\",\"status\":\"success\"}\n";
    size_t fill = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
    return head + std::string(fill, 'x') + tail;
}

// About 1 MB of lines of one size.
std::string makeStream(const char* verb, size_t lineBytes)
{
    std::string stream;
    for (int id = 0; stream.size() < (1u << 20); ++id)
        stream += makeLine(verb, id, lineBytes);
    return stream;
}

void readStream(benchmark::State& state, const char* verb, size_t lineBytes, size_t readSize)
{
    const std::string stream = makeStream(verb, lineBytes);
    const size_t lines = static_cast<size_t>(std::count(stream.begin(), stream.end(), '\n'));
    std::vector<char> buffer(stream.size());
    M2MessageReader reader;
    for (auto _ : state) {
        // The reader writes into what it reads, as into a receive buffer.
        std::copy(stream.begin(), stream.end(), buffer.begin());
        size_t seen = 0;
        for (size_t at = 0; at < buffer.size(); at += readSize) {
            reader.processData(buffer.data() + at, std::min(readSize, buffer.size() - at));
            while (std::unique_ptr<M2Message> message = reader.nextMessage())
                ++seen;
        }
        if (seen != lines)
            state.SkipWithError("lines lost");
        benchmark::DoNotOptimize(seen);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_StatusLinesWhole(benchmark::State& state)
{
    readStream(state, "status", 200, 1u << 21);
}
void BM_StatusLinesSplit(benchmark::State& state)
{
    readStream(state, "status", 200, 4095);
}
void BM_UpdateLinesWhole(benchmark::State& state)
{
    readStream(state, "update", 64 * 1024, 1u << 21);
}
void BM_UpdateLinesSplit(benchmark::State& state)
{
    readStream(state, "update", 64 * 1024, 4095);
}

BENCHMARK(BM_StatusLinesWhole);
BENCHMARK(BM_StatusLinesSplit);
BENCHMARK(BM_UpdateLinesWhole);
BENCHMARK(BM_UpdateLinesSplit);

} // namespace
