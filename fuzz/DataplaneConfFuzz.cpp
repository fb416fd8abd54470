// libFuzzer target for "dataplane.conf". Beyond "no crash, no out-of-bounds
// read" it checks what start-up relies on in every accepted file: sizes in
// their ranges (a size the file leaves out keeps its preset, which the file's
// pool size does not bound), positive thread counts, and a CPU for each
// pinned thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "datapath/dataplane_conf.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkKind(int count, uint64_t mask, bool pinned)
{
    for (int i = 0; i < count; ++i) {
        uint64_t cpus = thread_cpu_mask(mask, pinned, i);
        check(!pinned || (cpus != 0 && (cpus & (cpus - 1)) == 0));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    dataplane_conf conf;
    dataplane_conf_preset(&conf, 1, 1, 0, DATAPLANE_POOL_BUDGET_KB);
    if (!parse_dataplane_config(&conf, text.c_str()))
        return 0;
    check(conf.readers_count >= 0 && conf.workers_count >= 1);
    check(conf.root_pool_size >= DATAPLANE_ROOT_POOL_MIN && conf.root_pool_size <= DATAPLANE_ROOT_POOL_MAX);
    int32_t localMax = std::max(conf.root_pool_size, DATAPLANE_LOCAL_POOL_SIZE);
    int32_t queueMax = std::max(conf.root_pool_size, DATAPLANE_QUEUE_SIZE);
    check(conf.local_pool_size >= DATAPLANE_ROOT_POOL_MIN && conf.local_pool_size <= localMax);
    check(conf.worker_queue_size >= 0 && conf.worker_queue_size <= queueMax);
    check(conf.writer_queue_size >= 0 && conf.writer_queue_size <= queueMax);
    checkKind(conf.workers_count, conf.workers_mask, conf.workers_pinned);
    checkKind(conf.readers_count, conf.readers_mask, conf.readers_pinned);
    checkKind(conf.readers_count, conf.writers_mask, conf.writers_pinned);
    return 0;
}
