/*
 * Builds the datapath's thread layout and pool sizes. dataplane_conf_preset fills defaults from
 * the thread counts and a memory budget, and load_dataplane_config then reads the JSON file over
 * those values. Parsing checks the layout rules first, then reads each thread kind's count and CPU
 * set, and last the pool and queue sizes, whose upper bounds depend on the root pool size read
 * just before them. thread_cpu_mask turns a kind's mask into one thread's CPUs.
 * get_io_thread_count runs the same preset and load to tell start-up how many channel sets to
 * open, and ends the process when the file breaks a rule.
 */
#include "datapath/dataplane_conf.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "common/BasicLog.h"
#include "common/ExitReason.h"
#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "datapath/pktbuf.h"
#include "device/DeviceUtils.h"

QVR_FILE_LOGGER("plugin")

namespace {

bool invalid(const char* why)
{
    QVR_LOG_ERROR(logger(), std::string("Invalid dataplane config: ") + why);
    return false;
}

// A size member: absent (or not a number, or -1) keeps the value.
bool parseSize(const JsonHash& root, const char* key, int32_t low, int32_t high, int32_t* value)
{
    int32_t read = root.getInt(key);
    if (read == -1)
        return true;
    // A value outside low..high fails, and the log names the key with the value read.
    if (read < low || read > high) {
        QVR_LOG_ERROR(logger(), std::string("Invalid dataplane config: invalid ") + key).addLong(key, read);
        return false;
    }
    *value = read;
    return true;
}

int32_t threadCount(const JsonHash* object)
{
    // A count below 1, including a missing one, becomes 1.
    return std::max(object->getInt("count"), 1);
}

} // namespace

int32_t dataplane_root_pool_preset(int32_t mt, int32_t pool_budget)
{
    // A positive budget wins; otherwise one eighth of mt is taken as kilobytes. The buffer count
    // that memory buys is forced into 512..16384, so a tiny or huge budget still yields a pool
    // within those bounds.
    int64_t kilobytes = pool_budget > 0 ? pool_budget : mt / 8;
    int64_t buffers = pktbuf_count_for_memory(kilobytes * 1024, BUFF_LEN, nullptr);
    return static_cast<int32_t>(std::clamp<int64_t>(buffers, 512, 16384));
}

void dataplane_conf_preset(dataplane_conf* conf, int32_t readers, int32_t workers, int32_t mt, int32_t pool_budget)
{
    *conf = dataplane_conf {};
    conf->readers_count = readers;
    conf->workers_count = workers;
    // One reader and one worker collapse into the io_worker layout: readers 0 and a single worker
    // thread.
    if (io_worker_supported && readers == 1 && workers == 1)
        conf->readers_count = 0;
    conf->root_pool_size = dataplane_root_pool_preset(mt, pool_budget);
    conf->local_pool_size = DATAPLANE_LOCAL_POOL_SIZE;
    conf->worker_queue_size = DATAPLANE_QUEUE_SIZE;
    conf->writer_queue_size = DATAPLANE_QUEUE_SIZE;
}

bool parse_thread_pinning(const JsonHash* object, int32_t count, uint64_t* mask, bool* pinned)
{
    const JsonArray* cores = object->getArray("cpu_cores");
    if (cores == nullptr)
        return true;
    *mask = 0;
    int32_t distinct = 0;
    for (size_t i = 0; i < cores->size(); ++i) {
        const JsonNode* element = cores->at(i);
        const JsonNum* number = element != nullptr ? element->asNum() : nullptr;
        if (number == nullptr)
            return invalid("cpu_cores must be an array of integers");
        int32_t id = number->toInt();
        // Each id must fit one bit of the 64-bit mask.
        if (id < 0 || id > 63) {
            QVR_LOG_ERROR(logger(), "Invalid dataplane config: cpu_cores id is invalid")
                .addParam("id", element->toJson());
            return false;
        }
        uint64_t bit = uint64_t {1} << id;
        // Repeated ids set the same bit and count once: [2, 3, 3] gives mask bits 2 and 3 and
        // distinct 2, which passes pinning for a count of 2.
        if ((*mask & bit) == 0)
            ++distinct;
        *mask |= bit;
    }
    *pinned = object->getBool("pin_threads");
    // Pinning hands each thread exactly one CPU, so it needs as many distinct ids as threads. An
    // unpinned list is a shared CPU set and may have any size.
    if (*pinned && distinct != count)
        return invalid("number of cpu_cores ids must match thread count when pinning");
    return true;
}

bool parse_dataplane_config(dataplane_conf* conf, const char* text)
{
    JsonHash root;
    if (!JsonUtil::parseInto(text, root)) {
        QVR_LOG_ERROR(logger(), "Malformed dataplane config, using defaults");
        // Malformed text is not treated as an error: conf keeps its preset values and parsing
        // reports success.
        return true;
    }
    const JsonHash* ioWorkers = root.getHash("io_workers");
    const JsonHash* workers = root.getHash("workers");
    const JsonHash* readers = root.getHash("readers");
    const JsonHash* writers = root.getHash("writers");

    // The rules are checked in this order. A file with only readers and writers fails the last
    // check, and io_workers on a platform without support fail before the exclusivity check.
    if (workers != nullptr && (readers == nullptr || writers == nullptr))
        return invalid("when using worker thread, reader and writer threads are required");
    if (ioWorkers != nullptr && !io_worker_supported)
        return invalid("io_worker not implemented on this platform");
    if (ioWorkers != nullptr && (workers != nullptr || readers != nullptr || writers != nullptr))
        return invalid("io_worker threads are exclusive of reader, worker and writer threads");
    if (ioWorkers == nullptr && workers == nullptr)
        return invalid("either io_worker or worker, reader and writer threads are required");

    if (ioWorkers != nullptr) {
        conf->workers_count = threadCount(ioWorkers);
        // readers_count 0 selects the io_worker layout, whatever the preset held.
        conf->readers_count = 0;
        if (!parse_thread_pinning(ioWorkers, conf->workers_count, &conf->workers_mask, &conf->workers_pinned))
            return false;
    } else {
        conf->workers_count = threadCount(workers);
        if (!parse_thread_pinning(workers, conf->workers_count, &conf->workers_mask, &conf->workers_pinned))
            return false;
        conf->readers_count = threadCount(readers);
        if (!parse_thread_pinning(readers, conf->readers_count, &conf->readers_mask, &conf->readers_pinned))
            return false;
        // Unlike the other kinds, the writers' count is used as read. It must be at least 1 and
        // equal the readers' count after that was raised to at least 1.
        int32_t writersCount = writers->getInt("count");
        if (writersCount < 1 || writersCount != conf->readers_count)
            return invalid("reader and writer thread counts must agree");
        if (!parse_thread_pinning(writers, writersCount, &conf->writers_mask, &conf->writers_pinned))
            return false;
    }

    // root_pool_size is read first because it bounds the other three. The && chain stops at the
    // first failure, leaving the sizes read before it already written into conf.
    return parseSize(root, "root_pool_size", DATAPLANE_ROOT_POOL_MIN, DATAPLANE_ROOT_POOL_MAX, &conf->root_pool_size) &&
           parseSize(root, "local_pool_size", DATAPLANE_ROOT_POOL_MIN, conf->root_pool_size, &conf->local_pool_size) &&
           parseSize(root, "worker_queue_size", 0, conf->root_pool_size, &conf->worker_queue_size) &&
           parseSize(root, "writer_queue_size", 0, conf->root_pool_size, &conf->writer_queue_size);
}

bool load_dataplane_config(dataplane_conf* conf)
{
    std::string path = DeviceUtils::getConfigPath("dataplane.conf");
    if (!FileUtils::isRegularFile(path)) {
        QVR_LOG_DEBUG(logger(), "Dataplane configuration not found, using defaults").addParam("config_file", path);
        return true;
    }
    std::string text;
    DeviceUtils::readFile(path, text);
    return parse_dataplane_config(conf, text.c_str());
}

uint64_t thread_cpu_mask(uint64_t mask, bool pinned, int thread)
{
    if (!pinned)
        return mask;
    int seen = 0;
    for (int cpu = 0; cpu < 64; ++cpu) {
        uint64_t bit = uint64_t {1} << cpu;
        // seen++ compares before it counts, so thread 0 gets the lowest set CPU: mask bits 2, 5
        // and 9 with thread 1 return the bit for CPU 5.
        if ((mask & bit) != 0 && seen++ == thread)
            return bit;
    }
    // The parser admits a pinned kind only with one CPU per thread.
    assertFailure(__FILE__, __LINE__, "bits_set >= thread_id");
    return 0;
}

int get_io_thread_count()
{
    // The same sizes as the datapath's own preset, so that a file which the
    // datapath accepts is accepted here too; the counts start at 0 so that a
    // file-less start opens one channel set whatever "-nc" says.
    dataplane_conf conf;
    // mt 0 matters only when the budget is not positive; here the fixed budget sets the pool.
    dataplane_conf_preset(&conf, 0, 0, 0, DATAPLANE_POOL_BUDGET_KB);
    if (!load_dataplane_config(&conf)) {
        sleep(1);
        terminate_process(&EXIT_FATAL_ERROR);
    }
    // A positive readers count means the queued layout with one channel set per reader; otherwise
    // the io_worker count decides.
    if (conf.readers_count > 0)
        return conf.readers_count;
    if (conf.workers_count > 0)
        return conf.workers_count;
    return 1;
}

bufpool* dataplane_bufpool = nullptr;
local_pool* dataplane_local_pool = nullptr;
