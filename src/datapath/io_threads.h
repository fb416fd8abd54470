#pragma once

// The datapath threads and their records.
//
//   io_worker layout:  TAP/UDP --recv--> io_worker (packet path) --send--> TAP/UDP
//   pipeline layout:   TAP/UDP --recv--> reader i --queue--> worker j (packet path)
//                              --queue--> writer i --send--> TAP/UDP
//
// Reader i receives from channel set i and spreads over every worker, by SPI
// for datagrams and by destination MAC for frames, so that the packets of one
// security association or to one host stay on one worker and one writer, in
// order. Worker j reads only its own queue and spreads its output over the
// writers the same way; writer i sends on channel set i. hipd writes its HIP
// packets into the first worker-to-writer queue: writer 0 sends them, or in the
// io_worker layout the packet path of io_worker 0.
//
// Each record is owned by its thread, which frees it when it ends; a socket or
// TAP queue of a set is read by one thread and written by one thread. Threads
// run until the daemon stops running; an io_worker and a writer go on sending
// for 500 ms more, then drain.

#include <cstdint>
#include <cstdio>

#include "datapath/io_channel_set.h"
#include "datapath/io_spread.h"
#include "datapath/pktbuf.h"

struct bulk_queue;
struct local_pool;
struct pkt_path;
struct qreader;
struct threadmon_entry;

// Buffers of a thread's own pktsrc.
constexpr int32_t IO_THREAD_PKTSRC_SIZE = 128;
// How long an io_worker or writer goes on sending after the daemon stopped.
constexpr int64_t IO_THREAD_LINGER_US = 500000;
// Beat of the reader and writer, which have no packet path to tick.
constexpr int64_t IO_THREAD_BEAT_US = 1000000;
// Longest a thread tries to hand out what its packet path still holds at the
// end, so that a peer thread that is gone cannot hold up shutdown.
constexpr int64_t IO_THREAD_DRAIN_US = 1000000;
// Most targets one thread spreads over: a bit each in the pending mask.
constexpr int IO_THREAD_MAX_TARGETS = 64;

struct io_worker {
    int index;
    io_buffers bufs; // pktsrc of 128 and free_pkts
    io_channel_set set; // own channels, one transmit ring each
    pkt_path* path;
    int64_t last_dump; // the dump request last served
    threadmon_entry* entry;
    pktbuf_ring underlay_rx; // received datagrams
    pktbuf_ring overlay_rx; // frames read from TAP
    int sadb_reader;
};

struct reader {
    int index;
    io_buffers bufs;
    threadmon_entry* entry;
    io_channel* channels; // own channels (copies)
    int channel_count;
    pktbuf_ring rx;
    io_spread_out workers; // one handle per reader-to-worker queue
};

struct worker {
    int index;
    qreader* input;
    io_buffers bufs;
    threadmon_entry* entry;
    pkt_path* path;
    pktbuf_ring underlay_rx;
    pktbuf_ring overlay_rx;
    io_spread_out writers; // one handle per worker-to-writer queue
    int sadb_reader;
};

struct writer {
    int index;
    qreader* input;
    io_buffers bufs;
    threadmon_entry* entry;
    io_channel_set set;
    pktbuf_ring overlay_wait; // frames waiting for room or flood copies
};

// Builders: null when the thread cannot run (no channel of its index, a layout
// beyond 64 targets, a pktsrc, packet path, queue handle or memory that cannot
// be had); start-up then ends the process.
io_worker* io_worker_create(int index, local_pool* pool, threadmon_entry* entry, bulk_queue* hipd_queue,
                            const io_channel* channels, int channel_count);
reader* reader_create(int index, local_pool* pool, threadmon_entry* entry, bulk_queue** worker_queues, int worker_count,
                      const io_channel* channels, int channel_count);
worker* worker_create(int index, local_pool* pool, threadmon_entry* entry, bulk_queue* input,
                      bulk_queue** writer_queues, int writer_count);
// Refuses a channel set without both an IPv4 and an IPv6 socket.
writer* writer_create(int index, local_pool* pool, threadmon_entry* entry, bulk_queue* input,
                      const io_channel* channels, int channel_count);

// Thread entries: run the loop, free the record, return null.
void* io_worker_thread(void* record);
void* reader_thread(void* record);
void* worker_thread(void* record);
void* writer_thread(void* record);

// The packet path callbacks of an io_worker (thread = the record).
int io_worker_alloc_pkts(void* thread, pktbuf_ring* ring, int n);
int io_worker_free_pkts(void* thread, pktbuf_ring* ring);
pkt_buf* io_worker_clone_pkt(void* thread, pkt_buf* pkt, int n);
int io_worker_tx_underlay_pkts(void* thread, pktbuf_ring* ring);
int io_worker_tx_overlay_pkts(void* thread, pktbuf_ring* ring);
// And of a worker: the transmit callbacks hand the packets to the writers.
int worker_alloc_pkts(void* thread, pktbuf_ring* ring, int n);
int worker_free_pkts(void* thread, pktbuf_ring* ring);
pkt_buf* worker_clone_pkt(void* thread, pkt_buf* pkt, int n);
int worker_tx_underlay_pkts(void* thread, pktbuf_ring* ring);
int worker_tx_overlay_pkts(void* thread, pktbuf_ring* ring);

// ---- State file of an io_worker

constexpr const char* IO_WORKER_STATE_DIR = "/var/state";
// The state lines: the index, the packet path's lines, the rings and the
// channels.
void io_worker_dump(const io_worker* w, FILE* out);
// Writes IO_WORKER_STATE_DIR/io_worker.<index>.state, created or truncated.
// Nothing is written when the directory can be changed by others than this
// user, or when the name is a link or not a plain file (logged); 0 or -1.
int io_worker_write_state(const io_worker* w);
