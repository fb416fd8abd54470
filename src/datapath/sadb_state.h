#pragma once

// The SADB's mirror files in the state directory: "sadb.state" holds one
// record of key=value lines per entry, "relay.state" the relay entries alone
// (the relay restore reads it back at the next start). Both are replaced whole
// (replace_state_file, hip/bw_history.h).

#include <cstdint>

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

// Calls add with the HIT texts, packets and bytes of every relay entry, in
// table order, under the SADB's read locks (a lock failure ends the walk).
void sadb_list_relays(void (*add)(const char* src_hit, const char* dst_hit, uint64_t packets, uint64_t bytes));
