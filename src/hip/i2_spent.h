#pragma once

// I2s that created an association, each spent once. A signature proves who
// made an I2, not when: while the responder's R1 slot for an initiator still
// hands out or accepts the same puzzle, a captured I2 of an earlier
// association solves it again, and at difficulty 0 the solution J is always
// 0. A restarted initiator's new I2 carries a new DH value and SPI, so its
// digest is new even for the same puzzle.
//
// Two tables of one kind, each keyed by (responder HIT, initiator HIT):
// - the responder's: the digests of the few most recent I2s that created an
//   association of its own, each dropped once no slot of the own identity
//   holds its puzzle any more (nothing can solve it then);
// - a relay's: the digests of the I2s whose exchange it saw completed by the
//   responder's R2. A relay cannot know how long the responder hands a
//   puzzle out, so these go by count alone.
//
// Bounds, each table: kI2SpentPerPeer digests per HIT pair (a newer one
// takes the place of the oldest) and kI2SpentMax in all (the oldest goes
// first). Only the hipd thread touches the tables: no lock.

#include <array>
#include <cstddef>
#include <cstdint>

#include "hip/hip_hi.h"
#include "hip/hip_types.h"

constexpr int kI2SpentPerPeer = 4;
constexpr size_t kI2SpentMax = 4096;

using i2_digest = std::array<uint8_t, 32>;

// The SHA-256 digest of what the I2's HIP_SIGNATURE covers (the packet up to
// it, the header length ending there and the checksum zero); false when the
// I2 has no HIP_SIGNATURE. The same for every copy of an I2, whatever a
// path changed outside the signed part.
bool i2_spent_digest(const uint8_t* packet, int len, i2_digest* out);

// The responder's table. True when an I2 with this digest created an
// association of the pair and its puzzle can still be handed out or
// accepted.
bool i2_spent_find(const hip_hit& own, const hip_hit& initiator, const i2_digest& digest);

// Records the digest of an I2 that created an association of the own
// identity with the initiator, solving the puzzle with this #I.
void i2_spent_record(const hi_node* own, const hip_hit& initiator, uint64_t puzzle_i, const i2_digest& digest);

// Digests the responder's table holds (all pairs).
size_t i2_spent_count();

// The relay's table: true when the relay saw an I2 of the pair with this
// digest completed.
bool i2_spent_relay_find(const hip_hit& responder, const hip_hit& initiator, const i2_digest& digest);

// Records the digest of an I2 of the pair whose R2 the relay forwarded.
void i2_spent_relay_record(const hip_hit& responder, const hip_hit& initiator, const i2_digest& digest);

// Digests the relay's table holds (all pairs).
size_t i2_spent_relay_count();

// Forgets every digest of both tables.
void i2_spent_clear();
