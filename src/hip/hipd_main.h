#pragma once

// The hipd thread: the HIP control plane. main_loop waits on hipd's end of
// the socket pair (espsp[1]) and the route-netlink socket for at most 50 ms a
// pass, reads one descriptor per pass, and at least once a second runs the
// housekeeping (retransmissions, state time-outs, keepalives, the plug-in's
// polls, status variables, state files, relay probes, automatic connections,
// R1 renewal). Only this thread changes associations, identities and the
// Diffie-Hellman and R1 caches.

#include <sys/socket.h>

#include <cstdint>

#include "hip/hip_types.h"

struct addr_entry;
struct hip_assoc;
struct hip_conf;
struct hipd_ctx;

// Thread entry; arg is the datapath's start record for hipd (hpconf), from
// which hipd opens its output. Returns when the daemon stops.
void* hipd_main(void* arg);
// Runs until the daemon stops; -4.
int main_loop(hipd_ctx* ctx);

// ---- Pieces of the loop

// Times of the loop, monotonic microseconds.
struct hipd_timers {
    int64_t last_housekeeping;
    int64_t last_sadb_save;
    int64_t last_stats;
    int64_t next_relay_probe;
    int64_t next_autoconnect;
    int64_t last_r1_renewal;
    int64_t last_heartbeat;
};

// Bytes of the receive buffer: one socket-pair or netlink message.
constexpr int HIPD_RECV_BUFFER = 9122;
// Bytes of a user-auth token.
constexpr int HIPD_UAUTH_TOKEN_MAX = 1024;

// One message read from the socket pair (len bytes as read).
void hip_handle_espsp_msg(hipd_ctx* ctx, const uint8_t* msg, int len);
// A HIP packet handed over by the datapath: IP and UDP headers first, family
// AF_INET or AF_INET6.
void hip_handle_hip_packet(hipd_ctx* ctx, const uint8_t* datagram, int len, int family, int in_ifindex);
// The time of a periodic step's next run: interval seconds after now, moved
// by jitter seconds (the relay probes and automatic connections draw -5..5).
int64_t hip_next_time(int64_t now, int interval, int jitter);
// The housekeeping steps, with the time read at their start.
void hip_housekeeping(hipd_ctx* ctx, hipd_timers* timers, int64_t now);
void hip_handle_state_timeouts(hipd_ctx* ctx, int64_t now);
void hip_handle_cfg_requests(hipd_ctx* ctx);
// "assoc.count" and one "assoc.%d" per table index below it.
void hip_update_status_vars();
// A zero keep_alive_interval takes peer_autoconnect_interval, a zero
// relay_keep_alive_interval the (new) keep_alive_interval, when either of the
// first two is set.
void hip_apply_interval_defaults(hip_conf* conf);

// ---- Keepalives

// locator: a relay handoff's new locator, with src the local address towards
// it; both none otherwise.
void hip_send_keepalive(hipd_ctx* ctx, hip_assoc* assoc, int64_t now, const sockaddr* src, const addr_entry* locator);
// Sends the user-auth token at once unless an update is pending.
void hip_send_uauth_keepalive(hipd_ctx* ctx, hip_assoc* assoc, const char* token, int token_len, int64_t now);

// Sets *now; every nodrik_heartbeat_time seconds (or when the clock went back)
// beats the plug-in's watchdog client thread_id and moves *last_beat.
void hip_heartbeat(int64_t* now, int64_t* last_beat, int thread_id);

// ---- Callbacks of the configuration plug-in (run on the hipd thread)

void hip_cb_set_uauth(const hip_hit& peer, int allowed);
void hip_cb_close_hit(void* ctx, const hip_hit& peer);

// Whether the platform description file is a regular file; always 1.
int probe_platform_file();
