#pragma once

// hipd's reports from the SADB and the bandwidth rings (main loop steps).

// Hands every relay entry of the SADB to the configuration plug-in
// (hipcfg_checkRelayReply*), through the datapath's service table.
void hip_sadb_report_relay_connections();

// Rewrites "bandwidth" in the state directory: a header line, then for each
// association with a state and both identities its own HIT, the peer's HIT,
// the state, the seconds in it and the three figures of each direction over
// sa_stats_window. Nothing without the bandwidth history table.
void dump_bandwidth_stats();
