#pragma once

// What the engine and the datapath ask the configuration plug-in about a
// peer: whether a base exchange may start, its configured and relay
// addresses.

#include <sys/socket.h>

#include "hip/hip_hi.h"
#include "hip/hip_types.h"

constexpr int HIP_PEER_ADDR_MAX = 32; // address slots asked of the plug-in

// True when the overlay address maps to a peer device (its HIT written out)
// whose certificate passes.
bool bex_peer_allowed(const sockaddr* overlay, hip_hit* peer);

// Refreshes a peer's locators from the plug-in: with query, its configured
// addresses (by LSI); with relays, its relay addresses (ordered by probe
// latency when relay probing is on); with mark_deleted, locators the plug-in
// no longer lists are dropped. When the configured addresses cannot be had,
// the cached ones are kept.
void refresh_peer_addresses(hi_node* peer, bool mark_deleted, bool query, bool relays);

// 1 when the address (ports not compared) is one of the peer's relay
// addresses, else 0.
int is_relay_address(const hip_hit& peer, const sockaddr* addr);
