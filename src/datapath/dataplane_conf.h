#pragma once

// The datapath's thread layout and pool sizes, from "dataplane.conf" in the
// configuration directory or from defaults.
//
// Two layouts: N io_worker threads that each read, process and write their own
// io channels (readers count 0), or R reader, W worker and R writer threads
// joined by bulk queues. Every kind of thread may be placed on a set of CPUs,
// or pinned one thread per CPU.

#include <cstdint>

class JsonHash;

// Linux runs the io_worker layout.
constexpr bool io_worker_supported = true;

constexpr int32_t DATAPLANE_LOCAL_POOL_SIZE = 512;
constexpr int32_t DATAPLANE_QUEUE_SIZE = 2048;
constexpr int32_t DATAPLANE_ROOT_POOL_MIN = 128;
constexpr int32_t DATAPLANE_ROOT_POOL_MAX = 0x100000;
// The buffer budget start-up hands to the datapath, in kilobytes.
constexpr int32_t DATAPLANE_POOL_BUDGET_KB = 30000;

struct dataplane_conf {
    int32_t readers_count; // readers, and writers; 0 selects the io_worker layout
    bool readers_pinned;
    uint64_t readers_mask; // bit i: CPU i
    bool writers_pinned;
    uint64_t writers_mask;
    int32_t workers_count; // workers, or io_workers
    bool workers_pinned;
    uint64_t workers_mask;
    int32_t root_pool_size;
    int32_t local_pool_size;
    int32_t worker_queue_size;
    int32_t writer_queue_size;
};

// The buffers a budget buys: pool_budget kilobytes when above 0, else mt / 8,
// kept within 512 .. 16384.
int32_t dataplane_root_pool_preset(int32_t mt, int32_t pool_budget);

// The layout without a file: `readers` readers and `workers` workers (one
// io_worker when both are 1), the budget's pool and the default sizes.
void dataplane_conf_preset(dataplane_conf* conf, int32_t readers, int32_t workers, int32_t mt, int32_t pool_budget);

// Reads "dataplane.conf" over conf. A missing file leaves conf as it is and a
// malformed one too (both true); false when the file breaks a rule.
bool load_dataplane_config(dataplane_conf* conf);
bool parse_dataplane_config(dataplane_conf* conf, const char* text);
// The "cpu_cores" and "pin_threads" of one kind of thread; without "cpu_cores"
// mask and pinned stay as they are.
bool parse_thread_pinning(const JsonHash* object, int32_t count, uint64_t* mask, bool* pinned);
// The CPUs of the thread'th thread of a kind: the whole mask, or when pinned
// only its thread'th lowest CPU.
uint64_t thread_cpu_mask(uint64_t mask, bool pinned, int thread);

// How many io channel sets start-up opens: the readers count, else the
// workers count, else 1. A file that breaks a rule ends the process (101).
int get_io_thread_count();

struct bufpool;
struct local_pool;
struct pktsrc;
struct bulk_queue;

// The pools every datapath thread and hipd take buffers from; created once at
// start-up and kept for the life of the process.
extern bufpool* dataplane_bufpool;
extern local_pool* dataplane_local_pool;

// What the hipd thread starts with: its own buffer source and the queue its
// packets leave by (the first worker-to-writer queue).
struct hpconf {
    pktsrc* _pktsrc;
    bulk_queue* output;
    void* reserved;
};
