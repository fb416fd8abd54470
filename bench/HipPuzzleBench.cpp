// The responder's and the initiator's costs of a base exchange: puzzle
// solutions at the default difficulty (K = 10, about a thousand SHA-1 tries
// each) and Diffie-Hellman key-pair generation for each group.

#include <benchmark/benchmark.h>

#include <endian.h>

#include "hip/dh_cache.h"
#include "hip/hip_globals.h"
#include "hip/puzzle.h"

namespace {

const hip_hit kInitiator = {0x20, 0x01, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const hip_hit kResponder = {0x20, 0x01, 0x00, 0x1a, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// The default puzzle of an R1; the solver runs only while the daemon does.
hip_puzzle defaultPuzzle()
{
    g_state.store(0);
    hip_puzzle puzzle {};
    puzzle.k = 10;
    puzzle.lifetime = 39;
    return puzzle;
}

void PuzzleSolveK10(benchmark::State& state)
{
    hip_puzzle puzzle = defaultPuzzle();
    uint64_t i = 0;
    for (auto _ : state) {
        puzzle.i = htobe64(++i);
        uint64_t j = 0;
        if (solve_puzzle(&puzzle, &j, kInitiator, kResponder) != 0)
            state.SkipWithError("no solution");
        benchmark::DoNotOptimize(j);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PuzzleSolveK10)->Unit(benchmark::kMicrosecond);

void PuzzleVerifyK10(benchmark::State& state)
{
    hip_puzzle puzzle = defaultPuzzle();
    uint64_t j = 0;
    solve_puzzle(&puzzle, &j, kInitiator, kResponder);
    for (auto _ : state)
        benchmark::DoNotOptimize(validate_solution(&puzzle, &puzzle, kInitiator, kResponder, j));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PuzzleVerifyK10);

void DhKeyPairGeneration(benchmark::State& state)
{
    int group = static_cast<int>(state.range(0));
    for (auto _ : state) {
        dh_cache_entry* entry = dh_cache_new(group);
        EVP_PKEY_free(entry->dh);
        delete entry;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DhKeyPairGeneration)->DenseRange(2, 6)->Unit(benchmark::kMillisecond);

} // namespace
