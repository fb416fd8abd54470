#pragma once

// Frames held for a peer LSI while its base exchange runs. The outgoing path
// buffers a frame that has no outgoing SA and asks hipd for a base exchange;
// when hipd installs the SA (hip_sadb_add) the frames go back into the owning
// packet path's overlay_rx_pkts, as if just read from the TAP device. A list
// older than 11 s is dropped with whatever it still holds.
//
// The lists are process-wide and shared by every thread that runs the
// outgoing path, the packet path that owns the timerset and hipd: one mutex
// guards every operation on them.

#include <cstdint>

#include <sys/socket.h>

#include "hip/hip_types.h"

struct pkt_buf;

constexpr int LSI_BUFFER_MAX = 1000;
// A list older than this asks hipd again for the base exchange.
constexpr int64_t LSI_BUFFER_REQUEST_AGAIN_US = 1500000;
// A list older than this is dropped by the expiry run.
constexpr int64_t LSI_BUFFER_EXPIRE_US = 10999999;
constexpr int64_t LSI_BUFFER_EXPIRE_INTERVAL_US = 1000000;

// True when a list exists for the LSI (AF_INET; AF_INET6 compares 16 bytes).
// The list itself stays behind the lock.
bool find_lsi_buffer(const sockaddr* lsi);
// Keeps the frame (data and len inside pkt) in the LSI's list. 0 kept, -1
// refused (list full, or memory). *request_due is 1 when hipd should be asked
// to start a base exchange.
int buffer_packet(const sockaddr* lsi, unsigned char* data, int len, pkt_buf* pkt, int* request_due);
// buffer_packet, then the base-exchange request with the peer's HIT when one
// is due and the HIT is not all zero. 0 kept, -1 refused.
int buffer_packet_for_exchange(const sockaddr* lsi, pkt_buf* pkt, const hip_hit& peer_hit);
// Asks hipd to start a base exchange with the peer (type-1 socket-pair message).
int esp_start_base_exchange(const hip_hit& peer_hit);

// One-shot "unbuffer_packets": owner is the packet path, user_data a malloc'd
// copy of the LSI (sockaddr_storage), freed or re-armed here.
void unbuffer_packets(void* owner, void* user_data, int64_t now);
// Periodic "expired lsi": drops lists older than 11 s; returns 1 (keep).
int expire_lsi_buffers(void* owner, void* user_data, int64_t now);

// The SADB's hooks: an outgoing SA for the LSI was added (arms
// "unbuffer_packets" on the datapath's timerset when a list exists), or an
// SA for it was removed (its list goes at the next expiry run).
void lsi_buffer_sa_added(const sockaddr* lsi);
void lsi_buffer_sa_removed(const sockaddr* lsi);

// Frees the lists, not their frames (the pools go with the datapath); at
// start-up and at shutdown.
void lsi_buffer_reset();
