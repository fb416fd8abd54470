#pragma once

// The base exchange beyond the handlers of hip_handlers.h: the parsers of I2,
// R1 and R2, the LSI reconciliation both sides run, source address choice,
// and the security associations an association owns in the datapath's SADB.
// hipd thread only.

#include <sys/socket.h>

#include <cstdint>

#include "hip/hip_types.h"

struct hipd_ctx;
struct hip_assoc;
struct hi_node;
struct addr_entry;

// ---- Parsers: 0 when the packet verified and was applied, else -1.

// On success *assoc holds the association that now serves the pair (a new
// one, or the old record refilled).
int hip_parse_I2(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc** assoc, hi_node* own, const sockaddr* src,
                 const sockaddr* dst);
int hip_parse_R1(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc* assoc);
int hip_parse_R2(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc* assoc);
// *sender gets the HIT of the verified probe answer.
int hip_parse_R1_probe(const uint8_t* packet, int len, hip_hit* sender);
// True when the I2 of len bytes repeats the one that established the
// association: the same puzzle solution, Diffie-Hellman value and SPI.
bool hip_I2_repeats_established(const uint8_t* packet, int len, const hip_assoc* assoc);

// Gives the association's peer identity an LSI inside the overlay prefix and
// keeps the peer list entry of the same HIT in step with it.
void reconcile_peer_lsi(hi_node* peer);

// The next local address of the destination's family after *cursor (from the
// start when cursor or *cursor is none). 0 with *out set; -1 when none fits.
int find_next_source_address_for_destination(hipd_ctx* ctx, sockaddr_storage* out, const sockaddr* dst,
                                             const addr_entry** cursor);

// ---- Security associations

// The association's bandwidth ring of the direction (1 incoming, 2
// outgoing), none without statistics.
uint64_t* assoc_bandwidth_ring(const hip_assoc* assoc, int direction);
// An SPI of 0x100 or more that no live SA uses.
hip_spi random_free_spi();
// Installs the outgoing and the incoming SA. 0; -1 outgoing failed; -2
// incoming failed.
int complete_base_exchange(hipd_ctx* ctx, hip_assoc* assoc);
// Which side of the SA a given address replaces in rebuild_sa.
constexpr int REBUILD_PEER_ADDR = 0;
constexpr int REBUILD_OWN_ADDR = 1;
// direction: 1 incoming, 2 outgoing (HIP_SA_INCOMING, HIP_SA_OUTGOING).
// A new SPI of 0 rebuilds nothing; the byte counts restart either way.
int rebuild_sa(hip_assoc* assoc, const sockaddr* addr, hip_spi new_spi, int direction, int side);
// Moves the SA of that direction to the addresses. With a new SPI the SA is
// replaced (new SPI, current keys); with 0 the SA keeps its SPI, sequence
// numbers and replay window and only its addresses change. 0, or the number
// of failed steps as a negative number.
int rebuild_sa_x2(hip_assoc* assoc, const sockaddr* src, const sockaddr* dst, hip_spi new_spi, int direction);
// Follows a peer behind a NAT whose address or port changed, seen as the
// source of an authenticated packet. 0 nothing to do; 1 handled.
int update_peer_port_from_source(hip_assoc* assoc, const sockaddr* src);

// ---- Locators of an exchange

// The own identity's current locator becomes the address (interface data
// from the local address list), verified.
void bex_set_own_locator(hip_assoc* assoc, const sockaddr* addr);
