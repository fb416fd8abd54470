#pragma once

// The security-association database: every ESP security association of the
// daemon, one hip_sadb_entry per SPI and direction, shared by hipd (which adds,
// updates and schedules deletions) and every datapath thread (which looks up
// and counts per packet).
//
// Two tables of 512 buckets index the entries: hip_sadb by SPI, hip_sadb_dst
// by address (an outgoing entry's LSI and destination HIT, an incoming relay
// entry's HIT-pair address). Every bucket and every entry carries a
// pthread read-write lock; the order is bucket, then entry.
//
// Lookups return a reference and hold no lock afterwards. Such a reference
// stays valid until the thread that took it announces a quiescent state
// (hip_sadb_reader_quiescent, between batches): a removed entry is unlinked
// first and freed only once every registered reader has passed a quiescent
// state since. A thread that keeps references beyond the locks of one call
// must therefore be registered; hipd's own calls that need an entry do their
// work under the locks.
//
// Deletion runs on the thread that owns the SADB's timerset: a scheduled SPI
// is marked there (invisible to lookups, SPI still taken), handed to the
// owner's packet path, and removed when that path calls hip_sadb_remove_entry.

#include <atomic>
#include <cstdint>

#include <openssl/aes.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/socket.h>

#include "hip/hip_types.h"

struct timerset;

constexpr int HIP_SADB_SIZE = 512;
constexpr uint32_t HIP_SADB_MASK = HIP_SADB_SIZE - 1;
// Most entries of one kind the expiry scan takes per run.
constexpr int SADB_EXPIRE_BATCH = 15;
constexpr int64_t SADB_EXPIRE_INTERVAL_US = 1000000;
// Most threads registered as readers at one time.
constexpr int HIP_SADB_MAX_READERS = 64;

enum sadb_mode : int32_t {
    SADB_MODE_DEFAULT = 0,
    SADB_MODE_TRANSPORT = 1,
    SADB_MODE_TUNNEL = 2,
    SADB_MODE_UDP_TUNNEL = 3,
    SADB_MODE_RELAY = 5,
};

enum sadb_direction : int32_t {
    SADB_ENTRY_DIR_IN = 1, // packets received with this SPI
    SADB_ENTRY_DIR_OUT = 2, // packets sent with it
};

// Results of hip_sadb_add.
constexpr int SADB_ADD_RELAY_UPDATED = -2;
constexpr int SADB_ADD_SPI_EXISTS = -3;

struct sadb_addr_node {
    sockaddr_storage addr; // AF_INET or AF_INET6 with the port
    sadb_addr_node* next;
};

struct hip_sadb_entry {
    hip_sadb_entry* next; // same hip_sadb bucket
    int32_t assoc_slot;
    std::atomic<int32_t> delete_flag; // 1 once marked: lookups pass it over
    uint32_t spi; // host order
    int32_t mode;
    int32_t direction;
    sadb_addr_node* src_addrs;
    sadb_addr_node* dst_addrs;
    sockaddr_storage src_hit;
    sockaddr_storage dst_hit;
    sockaddr_storage lsi; // outgoing: inner destination; incoming: inner source
    uint32_t a_type;
    uint32_t e_type;
    uint32_t a_keylen;
    uint32_t e_keylen;
    uint8_t* a_key;
    uint8_t* e_key;
    int64_t lifetime; // microseconds
    // The expiry scan moves it under read locks.
    std::atomic<int64_t> exp_time;
    std::atomic<uint64_t> bytes;
    std::atomic<uint64_t> packets;
    uint64_t packets_lost;
    uint64_t packets_dropped;
    std::atomic<int64_t> last_used;
    uint32_t sequence;
    uint32_t sequence_hi;
    uint64_t replay_highest;
    uint64_t replay_map[16];
    BIGNUM* gcm_iv_counter;
    AES_KEY* aes_key;
    EVP_CIPHER_CTX* cipher_ctx;
    pthread_rwlock_t entry_lock;
    int32_t ul_if_index;
    // Written by the plug-in's user-auth callback under a bucket read lock.
    std::atomic<uint8_t> uauth_allowed;
    // Relay entries: numbered in the order they were added (from 1), saved
    // in "relay.state" so that a restarted relay knows which of a client's
    // SPIs is the newest. 0 for other entries.
    uint64_t add_order;
    uint64_t* bw_history; // the association's bandwidth ring, or none
    // Reclamation: the retire list and the epoch at which the entry left the tables.
    hip_sadb_entry* retired_next;
    uint64_t retired_epoch;
    // ESP: the ICV's HMAC context, keyed at the first packet and reused (esp.h).
    EVP_MAC_CTX* mac_ctx;
    // Incoming: packets that failed authentication before any passed; at
    // ESP_FRESH_AUTH_FAILURES hipd is asked once to rekey (esp_in.cpp).
    std::atomic<uint32_t> fresh_auth_failures;
};

struct hip_sadb_dst_entry {
    hip_sadb_dst_entry* next;
    sockaddr_storage addr; // the key
    // Rebound only under the bucket's write lock, so the bucket's read lock
    // is all a reader needs.
    hip_sadb_entry* sadb_entry;
};

// ---- Life cycle

// Empties both tables and initialises their locks; once at start-up.
void hip_sadb_init();
// Frees every entry, also those waiting for reclamation; once at shutdown,
// after the datapath threads stopped.
void hip_sadb_deinit();

// ---- Entries

// Adds an entry (see sadb.cpp for the rules). 0 added; -1 failure; -2 an
// existing relay entry with the same HITs got the addresses and a new expiry;
// -3 the SPI exists already. The last two arguments are not used.
int hip_sadb_add(int mode, int direction, const sockaddr* src_hit, const sockaddr* dst_hit, const sockaddr* src,
                 const sockaddr* dst, const sockaddr* inner_src, const sockaddr* inner_dst, uint32_t spi,
                 const uint8_t* e_key, uint32_t e_type, uint32_t e_keylen, const uint8_t* a_key, uint32_t a_type,
                 uint32_t a_keylen, int64_t lifetime, int assoc_slot, int ul_if_index, uint8_t uauth_allowed,
                 uint64_t* bw, void* unused, const char* tag);

// The live entry with the SPI, or none; the outs are filled when given.
hip_sadb_entry* hip_sadb_lookup_spi(uint32_t spi, int* assoc_slot = nullptr, int* direction = nullptr);
// The live entry mapped to the address (AF_INET LSI, AF_INET6 HIT or HIT-pair
// address), or none.
hip_sadb_entry* hip_sadb_lookup_addr(const sockaddr* addr, int* assoc_slot = nullptr, int* direction = nullptr);
// The live incoming relay entry of the HIT pair.
hip_sadb_entry* hip_sadb_lookup_hitpair(const sockaddr* hit_a, const sockaddr* hit_b);
// The AF_INET6 address whose bytes are the first 8 of HIT b, then the first 8 of HIT a.
void relay_hitpair_addr(sockaddr_storage* out, const sockaddr* hit_a, const sockaddr* hit_b);
// The SPI of the live relay entry keyed by the HIT pair (read under the
// locks), 0 when there is none.
uint32_t hip_sadb_relay_spi(const sockaddr* hit_a, const sockaddr* hit_b);
// Sets the underlay destination of the live relay entry with the SPI to dst
// under the entry's write lock, when it still equals expected (address, port
// and the rest of the socket address). 1 rewritten; 0 no such entry or another
// destination; -1 a lock failed.
int hip_sadb_rewrite_relay_dst(uint32_t spi, const sockaddr* expected, const sockaddr* dst);

typedef void (*sadb_modify_cb)(hip_sadb_entry* entry, void* user_data);
// Calls the callback with the live entry (or none) under the bucket's read lock.
void modify_sadb_entry_safely(uint32_t spi, sadb_modify_cb callback, void* user_data);
// Overwrites the underlay source and/or destination of the live entry. 0, or
// -1 when there is nothing to do or no such entry.
int hip_sadb_update_spi_addrs(uint32_t spi, const sockaddr* src, const sockaddr* dst);
// bytes and last_used of the live entry; 0, or -1 when there is none.
int hip_sadb_get_usage(uint32_t spi, uint64_t* bytes, int64_t* last_used);
// Counts traffic; the caller holds the entry's write lock.
void hip_sadb_inc_bytes(hip_sadb_entry* entry, uint64_t packets, uint64_t bytes, int64_t now);
// Number of LSIs with an outgoing non-relay entry; *out gets a malloc'd array
// of these LSI words (network order, each once, sorted) that the caller frees,
// or none.
int hip_sadb_get_active_lsis(uint32_t** out);
// Moves on whenever an entry joins or leaves the table: a thread keeps its copy
// of the active LSIs until it sees another value here, read before the copy.
uint64_t hip_sadb_generation();
// 1 when a live entry has the HIT as source or destination HIT, else 0.
int hip_sadb_addr_has_sa(const hip_hit& hit);
// The entry after the one with the SPI in table order, the first for 0, none at the end.
hip_sadb_entry* hip_sadb_next(uint32_t spi);

enum sadb_visit : int { SADB_VISIT_CONTINUE = 0, SADB_VISIT_STOP = 1 };
typedef int (*sadb_visitor)(hip_sadb_entry* entry, void* user_data);
// Visits every entry, marked ones too, in table order under the bucket's and
// the entry's read locks until the visitor says stop. 0, or -1 when a lock failed.
int apply_to_each_sa_safely(sadb_visitor visitor, void* user_data);

// ---- Address table

int hip_sadb_add_dst_entry(const sockaddr* addr, hip_sadb_entry* entry);
int hip_sadb_delete_dst_entry(const sockaddr* addr, hip_sadb_entry* entry);

// ---- Deletion

// Hands a marked entry to the packet path that owns the timerset (the owner);
// 0 when taken, else non-zero and the marking is tried again.
typedef int (*sadb_handover_fn)(void* owner, hip_sadb_entry* entry);
// The timerset whose thread marks and removes entries, and how it receives a
// marked entry; without a hand-over function the marking thread removes the
// entry itself. Arms the expiry scan and any deletion already waiting.
void hip_sadb_set_owner(timerset* tset, sadb_handover_fn handover);
// Queues the SPI for deletion on the owner's thread. The queue has no bound:
// when the timerset cannot take the one-shot, the next expiry scan runs it.
// 0, or -1 when memory fails.
int hip_sadb_schedule_delete(uint32_t spi);
// The "sadb delete" one-shot: marks every queued SPI and hands it over.
void hip_sadb_mark_for_deletion_callback_pkt_path(void* owner, void* user_data, int64_t now);
// Unlinks a marked entry from both tables; it is freed once no reader can
// still hold it. Only the owner's packet path calls it.
void hip_sadb_remove_entry(hip_sadb_entry* entry);
// Frees an entry that is in no table; 0, or -1 when its lock fails.
int hip_sadb_delete_entry(hip_sadb_entry* entry);
// The periodic "expire_sadb" callback: asks hipd to rekey expired entries and
// deletes idle relay entries, 15 of each kind per run. Returns 1 (keep).
int expire_sadb(void* owner, void* user_data, int64_t now);

// ---- Readers (quiescent-state reclamation)

// A slot for a thread that uses looked-up references; -1 when all are taken.
int hip_sadb_reader_register();
// The thread holds no reference taken before this call.
void hip_sadb_reader_quiescent(int reader);
// The thread holds no references from now on until it registers again.
void hip_sadb_reader_unregister(int reader);
// Frees the removed entries that no reader can hold any more; the number freed.
int hip_sadb_reclaim();
// Removed entries still waiting for readers.
int hip_sadb_retired_count();
