#pragma once

// Cookie puzzles of the base exchange. The initiator looks for a J with
//
//   D = SHA-1(I | initiator HIT | responder HIT | J)      (48 bytes hashed)
//
// where the 64-bit number W read from D[12] (least significant byte) to D[19]
// (most significant) ends in K zero bits. I and J are the 8 bytes as carried
// in PUZZLE and SOLUTION; a J held in a uint64_t keeps those bytes in memory
// order. K = 0 is always solved, K above 64 never.

#include <cstdint>

#include "hip/hip_packet.h"
#include "hip/hip_types.h"

// Result of a search that ran out of the puzzle's lifetime.
constexpr int PUZZLE_EXPIRED = -34;

// True when the digest satisfies the puzzle of difficulty k.
bool puzzle_digest_solves(const uint8_t digest[20], int k);

// The seconds a puzzle may be worked on: 2^(lifetime - 32); 0 below 32, and
// at most 2^30.
int64_t puzzle_lifetime_seconds(uint8_t lifetime);

// Searches J for the puzzle. 0 with *j set; PUZZLE_EXPIRED when the lifetime
// has passed; -1 when the daemon stops before a solution is found.
int solve_puzzle(const hip_puzzle* puzzle, uint64_t* j, const hip_hit& hit_i, const hip_hit& hit_r);

// Checks a SOLUTION (its K, lifetime byte, opaque and #I as solution, its #J
// as j) against the puzzle the responder sent. 0 when valid, else -1.
int validate_solution(const hip_puzzle* puzzle, const hip_puzzle* solution, const hip_hit& hit_i, const hip_hit& hit_r,
                      uint64_t j);

// One INFO line with the puzzle's fields.
void log_cookie(const hip_puzzle* puzzle);
// Hex dumps of a digest and of the hash input, only at the TRACE detail level.
void log_hex20(const uint8_t* data);
void log_hex48(const uint8_t* data);

// 0 when the n lowest-order bits of the last 8 bytes of both buffers (read
// least significant byte first) are equal, 1 when not, -1 for n below 0 or
// above 8 times either length.
int compare_low_bits(const uint8_t* a, int a_len, const uint8_t* b, int b_len, int n);
