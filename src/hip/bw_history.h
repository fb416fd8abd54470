#pragma once

// The per-second byte history of each association and direction, and the
// writer of the daemon's state files.
//
// Bandwidth ring (BW_HISTORY_SIZE bytes, 512 words; 2n incoming and 2n + 1
// outgoing of the association in slot n, hip_assoc.h):
//
//   word 0         time of the last update, monotonic microseconds
//   word 1 .. 511  cumulative bytes at the end of one second: second s
//                  (whole monotonic seconds) in word (s mod 511) + 1
//
// The difference of two consecutive seconds' words is the bytes of the later
// second. A ring has no lock: the packet paths add under the counted entry's
// write lock (a rekey's two entries may add from two threads at once), and
// each word is read and written whole.

#include <cstddef>
#include <cstdint>

constexpr int BW_RING_WORDS = 512;
constexpr int BW_RING_SECONDS = 511;

// The figures of a ring over a window.
struct bw_stats {
    uint64_t total; // cumulative bytes at the last update
    uint64_t average; // bytes per second over the window
    uint64_t p95; // 95th-percentile bytes per second over the window
};

// Counts bytes at now into the ring; nothing for no ring.
void bw_history_add(uint64_t* ring, uint64_t bytes, int64_t now);

// The figures of the ring at now over window seconds. Windows above 509
// seconds are taken as 509: a longer one would start on a word a later
// second has already overwritten.
bw_stats bw_history_stats(const uint64_t* ring, int64_t now, uint32_t window);

// Replaces the file name of the state directory with the len bytes of
// content, whole: written
// beside the target, then renamed over it, so a reader sees the old or the
// new content, never a part. A target that is a symbolic link is not written
// through (the daemon runs as root; the link could point anywhere). Failures
// log INFO "<caller>: error <reason>" and leave the old file. 0 or -1.
int replace_state_file(const char* name, const char* content, size_t len, const char* caller);
