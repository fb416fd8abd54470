#pragma once

// Premade R1s. Every own identity keeps R1_CACHE_SIZE R1 packets built and
// signed ahead of time, each with its own puzzle, so an I1 is answered with a
// copy. The initiator's HIT and a process-wide secret choose the slot; the
// same choice finds the slot again when the I2 arrives. Each renewal rebuilds
// one slot (keeping its previous puzzle for I2s already on their way) and
// every fourth one changes the secret (keeping the previous one valid). Only
// the hipd thread touches the cache: no lock.

#include <cstdint>

#include "hip/hip_hi.h"
#include "hip/hip_packet.h"
#include "hip/hip_types.h"

struct dh_cache_entry;

// Builds all slots of every own identity, taking the current Diffie-Hellman
// pair of the configured group for each. 0, or -1 when no pair can be had.
int r1_cache_init();

// Rebuilds the slot the renewal counter names in every own identity, then
// moves the counter on (7 wraps to 0).
void r1_cache_regenerate();

// The slot for an initiator HIT: (HIT[0] + HIT[4] + HIT[8] + HIT[12] + first
// byte of the current, or with previous set the previous, secret) mod 8.
int r1_cache_slot(const hip_hit& initiator, bool previous);

// True when a slot of the identity still hands out or accepts the puzzle
// with this #I (as its current or previous puzzle).
bool r1_cache_holds_puzzle(const hi_node* hi, uint64_t puzzle_i);

// Gives back the slots' packets and key pairs of one identity.
void r1_cache_free(hi_node* hi);

// Bytes an R1 of this identity may need under the current settings, a
// multiple of 8.
int r1_packet_size(const hi_node* hi);

// Builds the R1 of the identity into buffer (of r1_packet_size bytes) with the
// puzzle and the key pair's public value; its length, 0 when nothing was
// built.
int hip_build_R1(uint8_t* buffer, const hi_node* hi, const hip_puzzle* puzzle, const dh_cache_entry* dh_entry);
