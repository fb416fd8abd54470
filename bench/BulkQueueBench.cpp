// Packets through one bulk_queue from a writer thread to a reader thread, in
// bulks of 64: the hand-off that every packet of the pipeline layout crosses.

#include "datapath/bulk_queue.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace {

void QueueBetweenTwoThreads(benchmark::State& state)
{
    bulk_queue* q = bulk_queue_create(static_cast<int32_t>(state.range(0)));
    std::atomic<bool> stop {false};
    std::thread writer([&] {
        qwriter* w = qwriter_create(q);
        uintptr_t next = 1;
        while (!stop.load(std::memory_order_relaxed)) {
            for (int i = 0; i < 64; ++i) {
                // A full queue: hand over what is cached and try again.
                while (!qwriter_write(w, reinterpret_cast<pkt_buf*>(next)) && !stop.load(std::memory_order_relaxed)) {
                    qwriter_flush(w);
                    std::this_thread::yield();
                }
                next++;
            }
            qwriter_flush(w);
        }
        qwriter_destroy(w);
    });
    qreader* r = qreader_create(q);
    pkt_buf* out[64];
    int64_t packets = 0;
    for (auto _ : state)
        packets += qreader_read_bulk_timed(r, out, 64, 100000);
    stop = true;
    writer.join();
    qreader_destroy(r);
    bulk_queue_destroy(q);
    state.SetItemsProcessed(packets);
}
BENCHMARK(QueueBetweenTwoThreads)->Arg(2048)->Arg(256)->UseRealTime();

} // namespace
