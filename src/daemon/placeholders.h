#pragma once

// Entry points of modules that are not written yet, with the least behaviour
// that lets the daemon start, idle and stop: the datapath threads only beat
// the monitor, and the packet paths hold nothing. Each goes when its module lands.

#include "hip/io_channel.h"

struct bulk_queue;
struct local_pool;
struct threadmon_entry;


// Records of the datapath threads: null when the thread cannot run.
void* reader_create(int index, local_pool* pool, threadmon_entry* entry, bulk_queue** worker_queues, int worker_count,
                    const io_channel* channels, int channel_count);
void* worker_create(int index, local_pool* pool, threadmon_entry* entry, bulk_queue* input, bulk_queue** writer_queues,
                    int writer_count);
void* io_worker_create(int index, local_pool* pool, threadmon_entry* entry, bulk_queue* hipd_queue,
                       const io_channel* channels, int channel_count);
void* writer_create(int index, local_pool* pool, threadmon_entry* entry, bulk_queue* input, const io_channel* channels,
                    int channel_count);
void* reader_thread(void* record);
void* worker_thread(void* record);
void* io_worker_thread(void* record);
void* writer_thread(void* record);
