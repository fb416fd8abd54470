#pragma once

// The configuration plug-in as the engine sees it. The plug-in (src/hipcfg)
// sits above the engine and the datapath, so they cannot call it directly: it
// installs its table of operations once at start-up (hipcfg_install), and the
// hipcfg_ functions below call through the installed table. The per-frame
// policy check has a table of its own, installed by the policy library. Until
// a table is installed every operation answers as if no plug-in were there
// (no identity, no peer, no relay, nothing to do, every frame dropped). The
// plug-in reaches back into the engine only through the three callbacks
// handed to hipcfg_init. Socket-address arrays are slots of sockaddr_storage
// (128 bytes).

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

struct hipcfg_underlay_info {
    char name[16]; // at most 15 characters, NUL-terminated
    uint32_t ifindex; // 0 when no interface has that name
    sockaddr_storage address;
    int32_t lm_group; // link-management group, -1 when not given
};

struct hipcfg_ops {
    // ---- Life cycle

    // Keeps the settings record and the callbacks, sets nodrik_heartbeat_time to 10
    // and loads the configuration; 0 on success.
    int (*init)(hip_conf* conf, const hipcfg_callbacks* callbacks);
    void (*stop)();
    int (*heartBeat)(int thread_id);

    // ---- Identities and admission

    // The own identity built from the device certificate, or none.
    hi_node* (*getHostIdentity)();
    // Fills HIT, LSI, name and flags of a configured peer; -1 when unknown.
    int (*getPeerNode)(hi_node* out, const hip_hit& peer);
    // The peer's public key (RSA or DSA; the caller frees it) or none.
    EVP_PKEY* (*peerHitToPubKey)(const hip_hit& peer);
    // Non-zero when the two HITs may talk.
    int (*allowed_peers)(const hip_hit& own, const hip_hit& peer);
    // Above 0 when the peer's certificate is known and valid.
    int (*verifyCert)(const char* url, const hip_hit& peer);
    // The peer's configured underlay addresses (by LSI or HIT); their number, or
    // -1 when the peer is unknown. take_lock: take the configuration read lock.
    int (*nodrik2Llip)(const sockaddr* peer, sockaddr_storage* out, int max, int take_lock);
    // 0 with the peer's HIT when the overlay address maps to a known peer, else 1.
    int (*deviceAddressToHit)(const sockaddr* addr, hip_hit* out);
    void (*setUnderlayIpAddress)(const char* addresses);

    // ---- Underlay interfaces chosen by the management client

    // 1 with a new array (the caller frees it) and its count when the management
    // client chose underlay interfaces since the last call, else 0. With request
    // set and nothing new, asks the management client (at most every 6 seconds).
    int (*getUnderlayInfo)(hipcfg_underlay_info** out, int* count, int request);

    // ---- Polled by the hipd thread's housekeeping

    int (*getHipdRequests)(int clear);
    // 1 when a close request was pending, with the peer HIT or all zero for all.
    int (*getAssociationsToClose)(hip_hit* out);
    int (*getHAState)(int* mode, int* active);
    int (*getAutoConnectPeers)(sockaddr_storage** out, int* count);
    int (*getMyRelays)(sockaddr_storage** out, int* count);
    void (*executeIfNeeded)(void* ctx);

    // ---- User authentication (buffers of 1024 bytes)

    int (*getCurrentUauthToken)(char* buffer, int size);
    int (*getUpdatedUauthToken)(char* buffer, int size);
    int (*validateReceivedUauthToken)(hip_assoc* assoc, const char* token, int length);
    void (*applyUauthChanges)();

    // ---- Relays

    int (*isRelayEnabled)();
    int (*relayAllowed)(const hip_hit& a, const hip_hit& b);
    int (*inRelayPolicy)(const hip_hit& hit);
    int (*getRelayAddresses)(const hip_hit& peer, sockaddr_storage* out, int max);
    // Pairs of slots: the relay's address, then the local address towards it,
    // best probe latency first; the number of pairs, or -1 for an unknown peer.
    int (*getProbedRelayAddresses)(const hip_hit& peer, sockaddr_storage* out, int max);
    int (*peerRelaysChanged)(const hip_hit& peer, int clear);
    int (*relayProbeSent)(const hip_hit& relay, const sockaddr* local, const sockaddr* remote, uint64_t micros);
    int (*relayProbeReceived)(const hip_hit& relay, const sockaddr* local, const sockaddr* remote, uint64_t micros);
    void (*resetRelayProbes)();
    void (*checkRelayReplyBegin)();
    void (*checkRelayReplyAdd)(const char* src, const char* dst, uint64_t packets, uint64_t bytes);
    void (*checkRelayReplyFinish)();

    // ---- Bandwidth statistics (never reported: Begin gives 0, and Add and End
    // are called only with another handle)

    int (*bandwidthStatsBegin)();
    int (*bandwidthStatsAdd)(int handle, const hip_hit& own, const hip_hit& peer, int state, int seconds,
                             const uint64_t* incoming, const uint64_t* outgoing);
    int (*bandwidthStatsEnd)(int handle);
};

struct hipcfg_policy_ops {
    // ---- Per-frame policy (any datapath thread)

    // port_group is -1 for a frame that came through the tunnel; length is the
    // frame's length in bytes (a frame too short for its headers is dropped).
    // Returns the action and, when result is given, fills the whole verdict.
    int (*packetPolicyCheck)(int port_group, const uint8_t* frame, size_t length, hipcfg_policy_result* result);
};

// Installs the table (copied); called again it replaces the earlier one. An
// empty entry answers as if no plug-in were there. Install before the threads
// that call the plug-in start, and put a table back only after they stopped.
void hipcfg_install(const hipcfg_ops& ops);
void hipcfg_policy_install(const hipcfg_policy_ops& ops);

// The installed tables (read through the functions below).
extern hipcfg_ops hipcfg_table;
extern hipcfg_policy_ops hipcfg_policy_table;

// hipcfg_init's result when a stop signal ended its wait for the device
// certificate; 0 is success, -1 failure.
constexpr int HIPCFG_INIT_STOPPED = 1;

inline int hipcfg_init(hip_conf* conf, const hipcfg_callbacks* callbacks)
{
    return hipcfg_table.init(conf, callbacks);
}
inline void hipcfg_stop()
{
    hipcfg_table.stop();
}
inline int hipcfg_heartBeat(int thread_id)
{
    return hipcfg_table.heartBeat(thread_id);
}
inline hi_node* hipcfg_getHostIdentity()
{
    return hipcfg_table.getHostIdentity();
}
inline int hipcfg_getPeerNode(hi_node* out, const hip_hit& peer)
{
    return hipcfg_table.getPeerNode(out, peer);
}
inline EVP_PKEY* hipcfg_peerHitToPubKey(const hip_hit& peer)
{
    return hipcfg_table.peerHitToPubKey(peer);
}
inline int hipcfg_allowed_peers(const hip_hit& own, const hip_hit& peer)
{
    return hipcfg_table.allowed_peers(own, peer);
}
inline int hipcfg_verifyCert(const char* url, const hip_hit& peer)
{
    return hipcfg_table.verifyCert(url, peer);
}
inline int hipcfg_nodrik2Llip(const sockaddr* peer, sockaddr_storage* out, int max, int take_lock)
{
    return hipcfg_table.nodrik2Llip(peer, out, max, take_lock);
}
inline int hipcfg_deviceAddressToHit(const sockaddr* addr, hip_hit* out)
{
    return hipcfg_table.deviceAddressToHit(addr, out);
}
inline void hipcfg_setUnderlayIpAddress(const char* addresses)
{
    hipcfg_table.setUnderlayIpAddress(addresses);
}
inline int hipcfg_getUnderlayInfo(hipcfg_underlay_info** out, int* count, int request)
{
    return hipcfg_table.getUnderlayInfo(out, count, request);
}
inline int hipcfg_getHipdRequests(int clear)
{
    return hipcfg_table.getHipdRequests(clear);
}
inline int hipcfg_getAssociationsToClose(hip_hit* out)
{
    return hipcfg_table.getAssociationsToClose(out);
}
inline int hipcfg_getHAState(int* mode, int* active)
{
    return hipcfg_table.getHAState(mode, active);
}
inline int hipcfg_getAutoConnectPeers(sockaddr_storage** out, int* count)
{
    return hipcfg_table.getAutoConnectPeers(out, count);
}
inline int hipcfg_getMyRelays(sockaddr_storage** out, int* count)
{
    return hipcfg_table.getMyRelays(out, count);
}
inline void hipcfg_executeIfNeeded(void* ctx)
{
    hipcfg_table.executeIfNeeded(ctx);
}
inline int hipcfg_getCurrentUauthToken(char* buffer, int size)
{
    return hipcfg_table.getCurrentUauthToken(buffer, size);
}
inline int hipcfg_getUpdatedUauthToken(char* buffer, int size)
{
    return hipcfg_table.getUpdatedUauthToken(buffer, size);
}
inline int hipcfg_validateReceivedUauthToken(hip_assoc* assoc, const char* token, int length)
{
    return hipcfg_table.validateReceivedUauthToken(assoc, token, length);
}
inline void hipcfg_applyUauthChanges()
{
    hipcfg_table.applyUauthChanges();
}
inline int hipcfg_isRelayEnabled()
{
    return hipcfg_table.isRelayEnabled();
}
inline int hipcfg_relayAllowed(const hip_hit& a, const hip_hit& b)
{
    return hipcfg_table.relayAllowed(a, b);
}
inline int hipcfg_inRelayPolicy(const hip_hit& hit)
{
    return hipcfg_table.inRelayPolicy(hit);
}
inline int hipcfg_getRelayAddresses(const hip_hit& peer, sockaddr_storage* out, int max)
{
    return hipcfg_table.getRelayAddresses(peer, out, max);
}
inline int hipcfg_getProbedRelayAddresses(const hip_hit& peer, sockaddr_storage* out, int max)
{
    return hipcfg_table.getProbedRelayAddresses(peer, out, max);
}
inline int hipcfg_peerRelaysChanged(const hip_hit& peer, int clear)
{
    return hipcfg_table.peerRelaysChanged(peer, clear);
}
inline int hipcfg_relayProbeSent(const hip_hit& relay, const sockaddr* local, const sockaddr* remote, uint64_t micros)
{
    return hipcfg_table.relayProbeSent(relay, local, remote, micros);
}
inline int hipcfg_relayProbeReceived(const hip_hit& relay, const sockaddr* local, const sockaddr* remote,
                                     uint64_t micros)
{
    return hipcfg_table.relayProbeReceived(relay, local, remote, micros);
}
inline void hipcfg_resetRelayProbes()
{
    hipcfg_table.resetRelayProbes();
}
inline void hipcfg_checkRelayReplyBegin()
{
    hipcfg_table.checkRelayReplyBegin();
}
inline void hipcfg_checkRelayReplyAdd(const char* src, const char* dst, uint64_t packets, uint64_t bytes)
{
    hipcfg_table.checkRelayReplyAdd(src, dst, packets, bytes);
}
inline void hipcfg_checkRelayReplyFinish()
{
    hipcfg_table.checkRelayReplyFinish();
}
inline int hipcfg_bandwidthStatsBegin()
{
    return hipcfg_table.bandwidthStatsBegin();
}
inline int hipcfg_bandwidthStatsAdd(int handle, const hip_hit& own, const hip_hit& peer, int state, int seconds,
                                    const uint64_t* incoming, const uint64_t* outgoing)
{
    return hipcfg_table.bandwidthStatsAdd(handle, own, peer, state, seconds, incoming, outgoing);
}
inline int hipcfg_bandwidthStatsEnd(int handle)
{
    return hipcfg_table.bandwidthStatsEnd(handle);
}

inline int hipcfg_packetPolicyCheck(int port_group, const uint8_t* frame, size_t length, hipcfg_policy_result* result)
{
    return hipcfg_policy_table.packetPolicyCheck(port_group, frame, length, result);
}
