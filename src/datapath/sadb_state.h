#pragma once

// The SADB's mirror files and the per-second byte history of each
// association.
//
// "sadb.state" holds one record of key=value lines per entry; "relay.state"
// the relay entries alone, which the relay restore reads back at the next
// start; "bandwidth" a line of figures per association. All three lie in the
// state directory and are replaced whole (written beside the target, then
// renamed over it), so a reader sees the old or the new content, never a part.
// A target that is a symbolic link is not written through: the daemon runs as
// root and the link could point anywhere.
//
// Bandwidth ring (4096 bytes, 512 words, owned by the association table):
//
//   word 0         time of the last update, monotonic microseconds
//   word 1 .. 511  cumulative bytes at the end of one second: second s
//                  (whole monotonic seconds) in word (s mod 511) + 1
//
// The difference of two consecutive seconds' words is the bytes of the later
// second. A ring has no lock: the packet paths add under the counted entry's
// write lock (a rekey's two entries may add from two threads at once), and
// each word is read and written whole.

#include <cstdint>
#include <string>

constexpr int BW_RING_WORDS = 512;
constexpr int BW_RING_SECONDS = 511;

// The figures of a ring over a window.
struct bw_stats {
    uint64_t total; // cumulative bytes at the last update
    uint64_t average; // bytes per second over the window
    uint64_t p95; // 95th-percentile bytes per second over the window
};

// Rewrites "sadb.state" from every entry, marked ones too, and with
// relay_flag exactly 1 "relay.state" from the relay entries; sets the status
// variable "sadb.tunnels" to the outgoing entries seen. Failures are logged
// ("print_sadb: error ...") and leave the previous files.
void print_sadb(int relay_flag);

// The set of entries changed (with relay_flag 1: a relay entry among them).
// The files follow within a second: the SADB's expiry timer, which runs every
// second on the owner's packet path, writes them once for all changes since
// (sadb_state_flush). Writing at each change would write N files of up to N
// records for a burst of N tunnels, on hipd and on the packet path.
void sadb_state_changed(int relay_flag);
// print_sadb when a change is pending (relay file too when one of them was a
// relay entry).
void sadb_state_flush();

// Counts bytes at now into the ring; nothing for no ring.
void bw_history_add(uint64_t* ring, uint64_t bytes, int64_t now);

// The figures of the ring at now over window seconds. Windows above 509
// seconds are taken as 509: a longer one would start on a word a later
// second has already overwritten.
bw_stats bw_history_stats(const uint64_t* ring, int64_t now, uint32_t window);

// Replaces the state-directory file name with content, as described above;
// failures log "<caller>: error <reason>". 0 or -1.
int sadb_replace_state_file(const char* name, const std::string& content, const char* caller);

// ---- hipd's reports (they ask the configuration plug-in, and read the
// association table)

// Hands every relay entry to the plug-in (hipcfg_checkRelayReply*).
void hip_sadb_report_relay_connections();
// Rewrites "bandwidth": one line per association with a state and both
// identities; nothing without the bandwidth history table.
void dump_bandwidth_stats();
