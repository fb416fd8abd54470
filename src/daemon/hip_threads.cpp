// The daemon's threads: the thread monitor, hipd and the datapath threads in
// the layout "dataplane.conf" asks for, started in a fixed order and joined
// at shutdown.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/BasicLog.h"
#include "common/ExitReason.h"
#include "common/StatusVars.h"
#include "common/ThreadMonitor.h"
#include "daemon/hip_daemon.h"
#include "datapath/bufpool.h"
#include "datapath/bulk_queue.h"
#include "datapath/dataplane_conf.h"
#include "datapath/io_threads.h"
#include "datapath/pkt_path.h"
#include "datapath/pktbuf.h"
#include "device/nk_bridge.h"
#include "hip/hip_globals.h"
#include "hip/hip_relay.h"
#include "hip/hip_signals.h"
#include "hip/hip_thread.h"
#include "hip/hipd_main.h"

namespace {

// The one thread block, set by start_hip_threads. stop_hip_threads frees it and resets it to null.
hip_threads* threads = nullptr;

[[noreturn]] void fatal()
{
    terminate_process(&EXIT_FATAL_ERROR);
}

void require(bool condition, const char* expression)
{
    if (!condition)
        assertFailure(__FILE__, __LINE__, expression);
}

void startDatapathThread(hip_threads* t, uint64_t mask, const char* kind, int index, void* (*entry)(void*),
                         void* record)
{
    nk_clog(BasicLog::NOTICE, "%s: starting %s %d thread\n", "start_dataplane_threads", kind, index);
    // The count grows by one per call. The slots were sized for workers + 2 * readers in
    // start_dataplane_threads.
    t->dp_threads[t->dp_thread_count++] = start_thread(mask, kind, nullptr, entry, record);
}

void logLayout(const dataplane_conf& conf)
{
    nk_clog(BasicLog::INFO, "Threads/cores layout:\n");
    auto line = [](const char* kind, int count, uint64_t mask, bool pinned) {
        for (int i = 0; i < count; ++i)
            nk_clog(BasicLog::INFO, "  %s %d 0x%lx\n", kind, i,
                    static_cast<unsigned long>(thread_cpu_mask(mask, pinned, i)));
    };
    // No readers means the io_worker layout: each worker reads and writes its channels itself, and
    // no reader or writer threads exist.
    if (conf.readers_count == 0) {
        line("io_worker", conf.workers_count, conf.workers_mask, conf.workers_pinned);
        return;
    }
    line("reader", conf.readers_count, conf.readers_mask, conf.readers_pinned);
    line("worker", conf.workers_count, conf.workers_mask, conf.workers_pinned);
    // Writers use readers_count because one writer runs per reader.
    line("writer", conf.readers_count, conf.writers_mask, conf.writers_pinned);
}

} // namespace

void start_dataplane_threads(const start_settings* settings, hip_threads* t, io_channel* channels, int count, int)
{
    dataplane_conf conf;
    dataplane_conf_preset(&conf, settings->io_channels, settings->cores, settings->mt, settings->pool_budget);
    // The preset comes from the start settings, and dataplane.conf may override it. A failed load
    // waits one second, then ends the process.
    if (!load_dataplane_config(&conf)) {
        sleep(1);
        fatal();
    }
    nk_clog(BasicLog::INFO, "Number of packets in a slab: %d\n", conf.root_pool_size);

    // The root pool must exist before the local pool drawn from it. Both exist before any thread
    // that takes packets.
    dataplane_bufpool = bufpool_create(PKTBUF_SLOT_SIZE, conf.root_pool_size);
    require(dataplane_bufpool != nullptr, "bufpool != NULL");
    dataplane_local_pool = local_pool_create(dataplane_bufpool, conf.local_pool_size);
    require(dataplane_local_pool != nullptr, "local_pool != NULL");

    pkt_path_init_lsi();
    dataplane_on();
    logLayout(conf);

    int readers = conf.readers_count;
    int workers = conf.workers_count;
    t->dp_thread_count = 0;
    // Sized for workers + 2 * readers. For example, 2 readers and 4 workers give 8 slots, while 0
    // readers gives just the workers.
    t->dp_threads = static_cast<pthread_t**>(calloc(static_cast<size_t>(workers + 2 * readers), sizeof(pthread_t*)));
    if (t->dp_threads == nullptr) {
        nk_clog(BasicLog::ERROR, "%s: calloc() error: %s\n", "start_dataplane_threads", strerror(errno));
        fatal();
    }

    // One writer queue per reader, but at least one. With 0 or 1 readers a single queue is made,
    // and hipd writes into it.
    int writerQueueCount = readers > 1 ? readers : 1;
    auto** readerWorker = static_cast<bulk_queue**>(calloc(static_cast<size_t>(workers), sizeof(bulk_queue*)));
    require(readerWorker != nullptr, "reader_worker_queues != NULL");
    for (int i = 0; i < workers; ++i) {
        readerWorker[i] = bulk_queue_create(conf.worker_queue_size);
        require(readerWorker[i] != nullptr, "reader_worker_queues[i] != NULL");
    }
    auto** workerWriter = static_cast<bulk_queue**>(calloc(static_cast<size_t>(writerQueueCount), sizeof(bulk_queue*)));
    require(workerWriter != nullptr, "worker_writer_queues != NULL");
    for (int i = 0; i < writerQueueCount; ++i) {
        workerWriter[i] = bulk_queue_create(conf.writer_queue_size);
        require(workerWriter[i] != nullptr, "worker_writer_queues[i] != NULL");
    }

    auto* hp = static_cast<hpconf*>(calloc(1, sizeof(hpconf)));
    if (hp == nullptr) {
        nk_clog(BasicLog::WARNING, "%s: malloc() failed, errno=%d (%s)\n", "start_dataplane_threads", errno,
                strerror(errno));
        fatal();
    }
    t->reader_worker = readerWorker;
    t->reader_worker_count = workers;
    t->worker_writer = workerWriter;
    t->worker_writer_count = writerQueueCount;
    t->hipd_start = hp;
    hp->_pktsrc = pktsrc_create(dataplane_local_pool, 32);
    require(hp->_pktsrc != nullptr, "hpconf->_pktsrc != NULL");
    // hipd's output always goes to the first worker-to-writer queue, whichever layout is in use.
    hp->output = workerWriter[0];

    // Lets go once hipd has restored the relay's saved forwarding entries.
    relay_hold_unknown_spi_answers(true);
    nk_clog(BasicLog::NOTICE, "%s: starting hipd_main thread\n", "start_dataplane_threads");
    // hipd is started with mask 0 and before any datapath thread. It is not registered with the
    // thread monitor.
    t->hipd_thread = start_thread(0, "hipd", nullptr, hipd_main, hp);

    for (int i = 0; i < readers; ++i) {
        threadmon_entry* entry = threadmon_addthread(t->monitor, "reader");
        // Every reader receives all reader-to-worker queues.
        void* record = reader_create(i, dataplane_local_pool, entry, readerWorker, workers, channels, count);
        require(record != nullptr, "reader != NULL");
        startDatapathThread(t, thread_cpu_mask(conf.readers_mask, conf.readers_pinned, i), "reader", i, reader_thread,
                            record);
    }
    for (int i = 0; i < workers; ++i) {
        uint64_t mask = thread_cpu_mask(conf.workers_mask, conf.workers_pinned, i);
        if (readers > 0) {
            threadmon_entry* entry = threadmon_addthread(t->monitor, "worker");
            // Worker i drains queue i and may feed every writer queue.
            void* record =
                worker_create(i, dataplane_local_pool, entry, readerWorker[i], workerWriter, writerQueueCount);
            require(record != nullptr, "worker != NULL");
            startDatapathThread(t, mask, "worker", i, worker_thread, record);
        } else {
            threadmon_entry* entry = threadmon_addthread(t->monitor, "io_worker");
            void* record =
                io_worker_create(i, dataplane_local_pool, entry, i == 0 ? workerWriter[0] : nullptr, channels, count);
            require(record != nullptr, "io_worker != NULL");
            startDatapathThread(t, mask, "io_worker", i, io_worker_thread, record);
        }
    }
    for (int i = 0; i < readers; ++i) {
        threadmon_entry* entry = threadmon_addthread(t->monitor, "writer");
        // Writer i drains worker-to-writer queue i, and there is one such queue per reader.
        void* record = writer_create(i, dataplane_local_pool, entry, workerWriter[i], channels, count);
        require(record != nullptr, "writer != NULL");
        startDatapathThread(t, thread_cpu_mask(conf.writers_mask, conf.writers_pinned, i), "writer", i, writer_thread,
                            record);
    }
}

// The monitor is created first, each thread is registered with it as it starts, and the monitor
// starts only after all threads are running.
void start_hip_threads(const start_settings* settings, io_channel* channels, int count, int use_evp)
{
    threads = static_cast<hip_threads*>(calloc(1, sizeof(hip_threads)));
    if (threads == nullptr) {
        nk_clog(BasicLog::ERROR, "%s: malloc() error: %s\n", "start_hip_threads", strerror(errno));
        fatal();
    }
    threads->monitor = threadmon_create();
    start_dataplane_threads(settings, threads, channels, count, use_evp);
    threadmon_start(threads->monitor);
}

// Order: mark the state, turn the dataplane off, signal the stop, join hipd and then every
// datapath thread, and only after that destroy the queues, hipd's packet source and the monitor.
void stop_hip_threads()
{
    globalstate_set("hipd_state", "stopping");
    nk_clog(BasicLog::INFO, "HIP shutdown: turning dataplane off\n");
    dataplane_off();
    // Through the setter, which wakes whoever waits for the stop.
    if (get_g_state() <= 0)
        set_g_state(1);
    // Without a prior start_hip_threads, or after a completed stop, only the state changes above
    // take place.
    if (threads == nullptr)
        return;
    if (threads->hipd_thread != nullptr) {
        nk_clog(BasicLog::INFO, "HIP shutdown: main loop complete, joining hipd thread now\n");
        pthread_join(*threads->hipd_thread, nullptr);
        free(threads->hipd_thread);
    } else {
        nk_clog(BasicLog::INFO, "HIP shutdown: main loop complete, no need to join null hipd thread\n");
    }
    nk_clog(BasicLog::INFO, "HIP shutdown: joining %d dp threads now\n", threads->dp_thread_count);
    for (int i = 0; i < threads->dp_thread_count; ++i) {
        pthread_t* handle = threads->dp_threads[i];
        // The slot is cleared before the join, so no handle is joined twice.
        threads->dp_threads[i] = nullptr;
        if (handle == nullptr) {
            nk_clog(BasicLog::INFO, "HIP shutdown: no need to join null dp thread %d \n", i);
            continue;
        }
        nk_clog(BasicLog::INFO, "HIP shutdown: joining dp thread %d \n", i);
        pthread_join(*handle, nullptr);
        free(handle);
    }
    free(threads->dp_threads);
    auto destroyQueues = [](bulk_queue** queues, int count) {
        // A null queue array is tolerated, and free(nullptr) does nothing.
        for (int i = 0; queues != nullptr && i < count; ++i)
            bulk_queue_destroy(queues[i]);
        free(queues);
    };
    destroyQueues(threads->reader_worker, threads->reader_worker_count);
    destroyQueues(threads->worker_writer, threads->worker_writer_count);
    if (threads->hipd_start != nullptr)
        pktsrc_destroy(threads->hipd_start->_pktsrc);
    free(threads->hipd_start);
    // The monitor is shut down only after every thread it watched has been joined.
    threadmon_shutdown(threads->monitor);
    threadmon_destroy(threads->monitor);
    free(threads);
    // Resetting to null makes a second stop return after the state changes.
    threads = nullptr;
}
