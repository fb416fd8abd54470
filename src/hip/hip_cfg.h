#pragma once

// The configuration plug-in as the engine sees it. The engine declares these
// plain functions and calls them; the plug-in (src/hipcfg) implements them and
// reaches back into the engine only through the three callbacks handed to
// hipcfg_init. Socket-address arrays are slots of sockaddr_storage (128 bytes).

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

#include "hip/hip_types.h"

struct hip_conf;
struct hi_node;
struct hip_assoc;

// The engine's side of the plug-in: what it may ask of the engine.
struct hipcfg_callbacks {
    // 0: sets the user-auth flag of the association with that peer HIT and of
    // its security associations; nothing when there is none.
    void (*set_uauth_flag)(const hip_hit& peer, int allowed);
    // 1: true while the daemon runs.
    bool (*is_running)();
    // 2: closes the association with that peer HIT, if any (ctx is the main
    // loop's context handed to hipcfg_executeIfNeeded).
    void (*close_peer)(void* ctx, const hip_hit& peer);
};

// Request bits of hipcfg_getHipdRequests.
constexpr int HIPCFG_REQ_CHECK_RELAYS = 1;
constexpr int HIPCFG_REQ_REKEY_ALL = 2;

// Verdict of the per-frame policy check.
enum PolicyCheckResult : int {
    POLICY_CHECK_RESULT_DROP = 0,
    POLICY_CHECK_RESULT_TX_LSI = 1,
    POLICY_CHECK_RESULT_TX_PG = 2,
    POLICY_CHECK_RESULT_TX_FLOOD_LOCAL = 3,
    POLICY_CHECK_RESULT_TX_FLOOD_LOCAL_AND_REMOTE = 4,
};

struct hipcfg_policy_result {
    int action;
    uint8_t from_cache; // 1 when the verdict came from the plug-in's cache
    uint32_t value; // destination LSI (TX_LSI) or egress port-group id (TX_PG)
};

// One local port group. Each text field holds up to 16 bytes of its name,
// NUL-padded, and one more byte that is always NUL, so a 16-byte name is still
// a C string.
constexpr size_t HIPCFG_PORT_GROUP_NAME = 16;
struct hipcfg_port_group {
    uint32_t index;
    char ovl_ns[HIPCFG_PORT_GROUP_NAME + 1];
    char bridge_device[HIPCFG_PORT_GROUP_NAME + 1];
    uint8_t bridge_device_mac[6];
    char tap_device[HIPCFG_PORT_GROUP_NAME + 1];
};

// ---- Life cycle

// Keeps the settings record and the callbacks, sets nodrik_heartbeat_time to 10
// and loads the configuration; 0 on success.
int hipcfg_init(hip_conf* conf, const hipcfg_callbacks* callbacks);
void hipcfg_stop();
int hipcfg_heartBeat(int thread_id);

// ---- Identities and admission

// The own identity built from the device certificate, or none.
hi_node* hipcfg_getHostIdentity();
// Fills HIT, LSI, name and flags of a configured peer; -1 when unknown.
int hipcfg_getPeerNode(hi_node* out, const hip_hit& peer);
// The peer's public key (RSA or DSA; the caller frees it) or none.
EVP_PKEY* hipcfg_peerHitToPubKey(const hip_hit& peer);
// Non-zero when the two HITs may talk.
int hipcfg_allowed_peers(const hip_hit& own, const hip_hit& peer);
// Above 0 when the peer's certificate is known and valid.
int hipcfg_verifyCert(const char* url, const hip_hit& peer);
// The peer's configured underlay addresses (by LSI or HIT); their number, or
// -1 when the peer is unknown. take_lock: take the configuration read lock.
int hipcfg_nodrik2Llip(const sockaddr* peer, sockaddr_storage* out, int max, int take_lock);
// 0 with the peer's HIT when the overlay address maps to a known peer, else 1.
int hipcfg_deviceAddressToHit(const sockaddr* addr, hip_hit* out);
void hipcfg_setUnderlayIpAddress(const char* addresses);

// ---- Per-frame policy (any datapath thread)

// port_group is -1 for a frame that came through the tunnel; length is the
// frame's length in bytes (a frame too short for its headers is dropped).
// Returns the action and, when result is given, fills the whole verdict.
int hipcfg_packetPolicyCheck(int port_group, const uint8_t* frame, size_t length, hipcfg_policy_result* result);

// ---- Polled by the hipd thread's housekeeping

int hipcfg_getHipdRequests(int clear);
// 1 when a close request was pending, with the peer HIT or all zero for all.
int hipcfg_getAssociationsToClose(hip_hit* out);
int hipcfg_getHAState(int* mode, int* active);
int hipcfg_getAutoConnectPeers(sockaddr_storage** out, int* count);
int hipcfg_getMyRelays(sockaddr_storage** out, int* count);
void hipcfg_executeIfNeeded(void* ctx);

// ---- User authentication (buffers of 1024 bytes)

int hipcfg_getCurrentUauthToken(char* buffer, int size);
int hipcfg_getUpdatedUauthToken(char* buffer, int size);
int hipcfg_validateReceivedUauthToken(hip_assoc* assoc, const char* token, int length);
void hipcfg_applyUauthChanges();

// ---- Relays

int hipcfg_isRelayEnabled();
int hipcfg_relayAllowed(const hip_hit& a, const hip_hit& b);
int hipcfg_inRelayPolicy(const hip_hit& hit);
int hipcfg_getRelayAddresses(const hip_hit& peer, sockaddr_storage* out, int max);
// Pairs of slots: the relay's address, then the local address towards it,
// best probe latency first; the number of pairs, or -1 for an unknown peer.
int hipcfg_getProbedRelayAddresses(const hip_hit& peer, sockaddr_storage* out, int max);
int hipcfg_peerRelaysChanged(const hip_hit& peer, int clear);
int hipcfg_relayProbeSent(const hip_hit& relay, const sockaddr* local, const sockaddr* remote, uint64_t micros);
int hipcfg_relayProbeReceived(const hip_hit& relay, const sockaddr* local, const sockaddr* remote, uint64_t micros);
void hipcfg_resetRelayProbes();
void hipcfg_checkRelayReplyBegin();
void hipcfg_checkRelayReplyAdd(const char* src, const char* dst, uint64_t packets, uint64_t bytes);
void hipcfg_checkRelayReplyFinish();

// ---- Bandwidth statistics (never reported: Begin gives 0, and Add and End
// are called only with another handle)

int hipcfg_bandwidthStatsBegin();
int hipcfg_bandwidthStatsAdd(int handle, const hip_hit& own, const hip_hit& peer, int state, int seconds,
                             const uint64_t* incoming, const uint64_t* outgoing);
int hipcfg_bandwidthStatsEnd(int handle);
