#pragma once

// The outgoing and incoming steps that a packet path runs on its own thread:
// the thread loops call them with the thread's rings, pkt_path_flush with the
// packet path's own rings.

#include <cstdint>

#include "datapath/pkt_path.h"

// Incoming batch: HIP to hipd, ICMP from peers, ESP decrypted to the TAP
// device, and the packet path's control messages. Datagrams not handled stay
// in the input ring.
void esp_receive_udp_hip_packet(pkt_path* path, void* thread, pktbuf_ring* input);
// Outgoing batch: policy verdicts, flood, MTU and MSS, then encryption.
// Frames not handled stay in the input ring.
void process_overlay_rx_pkts(pkt_path* path, void* thread, pktbuf_ring* input);
// Encrypts every frame of pkts_in (lsi32 set) into underlay_tx_pkts, buffers
// it while no SA exists, or drops it; empties the ring.
void encrypt_plaintext_pkts(pkt_path* path, void* thread, int64_t now, pktbuf_ring* pkts_in);
// The periodic "unknown_spi_expire" timer; returns 1 (keep).
int expire_old_unknown_spi_entries_cb(void* owner, void* user_data, int64_t now);
