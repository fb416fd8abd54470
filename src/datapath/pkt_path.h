#pragma once

// The packet path of one datapath thread: the rings in which its packets wait
// between the steps of the outgoing and incoming paths, the thread operations
// through which it borrows buffers and hands output back, its L3 domain and,
// for the packet path of index 0, the datapath's timerset.
//
// Everything here runs on the owning thread, except that any thread may queue
// a control message (enqueue_ctrl_msg_pkt_path is called from the timerset's
// callbacks, which run on this thread too). A ring's buffers belong to the
// packet path until they are handed to one of the thread's operations.

#include <cstdint>
#include <cstdio>

#include "datapath/pktbuf.h"

struct bulk_queue;
struct qreader;
struct timerset;
struct hip_sadb_entry;
struct L3Domain;

// ---------------------------------------------------------------------------
// The owning thread's operations; each is called with the thread record.

// Adds buffers to ring (n = 0 means 64); the number added.
typedef int (*pkt_path_fill_fn)(void* thread, pktbuf_ring* ring, int n);
// Gives a ring's buffers back; the number handled.
typedef int (*pkt_path_free_fn)(void* thread, pktbuf_ring* ring);
// A copy of pkt in a buffer of the thread, n = copies still to come; or none.
typedef pkt_buf* (*pkt_path_clone_fn)(void* thread, pkt_buf* pkt, int n);
// Takes the ring's datagrams (underlay) or frames (overlay) for sending.
typedef int (*pkt_path_transmit_fn)(void* thread, pktbuf_ring* ring);

struct pkt_path_callbacks {
    pkt_path_fill_fn fill;
    pkt_path_free_fn free;
    pkt_path_clone_fn clone;
    pkt_path_transmit_fn transmit_underlay;
    pkt_path_transmit_fn transmit_overlay;
};

// Event counters a packet path keeps when a record is attached (none by default).
enum pkt_path_counter : int {
    PKT_PATH_COUNT_REINJECTED = 0, // buffered frames put back into overlay_rx_pkts
    PKT_PATH_COUNT_BUFFER_DROPPED = 1, // buffered frames dropped when their list expired
};

struct pkt_path_counters {
    uint64_t reinjected;
    uint64_t buffer_dropped;
};

struct pkt_path {
    pkt_path_callbacks ops;
    // Always 1: encryption and decryption go through the EVP interfaces.
    int use_evp;
    bulk_queue* hipd_queue; // HIP packets hipd sends, read only by index 0
    qreader* hipd_reader;
    L3Domain* l3domain;
    timerset* tset; // only on the packet path of index 0
    pkt_path_counters* counters; // none unless a caller attaches one
    pktbuf_ring free_pkts; // empty buffers, apart from the thread's own ring
    pktbuf_ring underlay_rx_pkts; // control messages (type 7)
    pktbuf_ring underlay_tx_pkts; // datagrams to send
    pktbuf_ring overlay_rx_pkts; // re-injected frames
    pktbuf_ring overlay_tx_pkts; // frames for the TAP device
    pktbuf_ring flood_pkts; // frames to copy to every peer
    // The flood in progress: the frame, the peer LSIs (owned), their number and
    // the index of the next one. The list is taken anew only when the SADB's
    // generation moved on from flood_list_generation (flood_list_builds counts
    // the takings), so a stream of broadcasts walks the SADB once.
    pkt_buf* flood_pkt;
    uint32_t* flood_dsts;
    int flood_count;
    int flood_next;
    uint64_t flood_list_generation;
    uint64_t flood_list_builds;
};

// Period of pkt_path_tick in the thread loops.
constexpr int64_t PKT_PATH_TICK_US = 50000;
// The tick refills free_pkts with 16 buffers when it holds this many or fewer.
constexpr uint32_t PKT_PATH_FREE_LOW = 15;
constexpr int PKT_PATH_FREE_FILL = 16;

// ---------------------------------------------------------------------------
// Life cycle

// A new packet path with the thread's operations; hipd_queue only for the
// first io_worker (index 0 also owns the datapath's timerset). None when the
// L3 domain or the timerset cannot be made, or memory fails.
pkt_path* pkt_path_new(const pkt_path_callbacks& callbacks, int index, bulk_queue* hipd_queue);
// Frees the hipd reader, the L3 domain and the record; buffers still in the
// rings are the thread's to return first (pkt_path_drain).
void pkt_path_free(pkt_path* path);

// The process-wide own LSI (network order) and overlay MAC, set once at
// start-up before any packet path exists. pkt_path_init_lsi waits for the own
// identity; pkt_path_set_lsi stores an LSI directly.
void pkt_path_init_lsi();
void pkt_path_set_lsi(uint32_t lsi);
uint32_t pkt_path_own_lsi();
const char* pkt_path_own_mac_text();

// The datapath's timerset (set by the packet path of index 0), or none.
timerset* pkt_path_timerset();
// Destroys the timerset of the packet path of index 0 and clears the
// datapath's reference and the SADB's owner. Only once nothing adds timers any
// more (hipd has stopped); pkt_path_free leaves the timerset alone.
void pkt_path_release_timerset(pkt_path* path);

// ---------------------------------------------------------------------------
// Thread entries

// The periodic work, every PKT_PATH_TICK_US: HIP packets from hipd to the
// underlay, refilling free_pkts, the timers, then pkt_path_flush.
void pkt_path_tick(pkt_path* path, void* thread);
// Runs the pending steps and transmits; 1 while work is pending.
int pkt_path_flush(pkt_path* path, void* thread);
// As flush, then returns free_pkts once everything else is empty; 1 when the
// packet path holds nothing any more.
int pkt_path_drain(pkt_path* path, void* thread);

// ---------------------------------------------------------------------------
// Control messages and rings

// Asks the packet path to act on entry on its own thread (type 7: remove the
// SA). True when the message was queued into underlay_rx_pkts.
bool enqueue_ctrl_msg_pkt_path(pkt_path* path, hip_sadb_entry* entry, uint32_t type);
// The SADB's hand-over of a marked entry (sadb_handover_fn): 0 when queued.
int pkt_path_sadb_handover(void* owner, hip_sadb_entry* entry);

// Ring pushes; false when the ring is full.
bool pkt_path_return_free(pkt_path* path, pkt_buf* pkt);
bool pkt_path_push_underlay_rx(pkt_path* path, pkt_buf* pkt);
// The frame's in_port_group_id must be 0 or more.
bool pkt_path_push_overlay_rx(pkt_path* path, pkt_buf* pkt);
void pkt_path_count(pkt_path* path, pkt_path_counter which);

// The state lines of the io_worker state file.
void pkt_path_dump(const pkt_path* path, FILE* out);
