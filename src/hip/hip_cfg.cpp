/*
 * Holds the two installed operation tables, which start out as the no-plugin defaults at compile
 * time, and the install functions that replace them. Each install copies the given table, fills
 * every null entry with the matching default, and then stores the whole table in one assignment.
 * As a result, the inline hipcfg_ wrappers can call any entry without a null check. Reinstalling
 * replaces every entry, and a table whose entries are all null puts the defaults back.
 */
#include "hip/hip_cfg.h"

namespace {

// What the engine gets from "no plug-in": no identity, peer, relay, token or
// request, HA off, every frame dropped. A daemon fails its start-up on the
// first answer (init), so these matter for tests and tools that run the
// engine without the plug-in.
constexpr hipcfg_ops kNoPlugin = {
    .init = [](hip_conf*, const hipcfg_callbacks*) { return -1; },
    .stop = [] {},
    .heartBeat = [](int) { return 0; },
    .getHostIdentity = []() -> hi_node* { return nullptr; },
    .getPeerNode = [](hi_node*, const hip_hit&) { return -1; },
    .peerHitToPubKey = [](const hip_hit&) -> EVP_PKEY* { return nullptr; },
    .allowed_peers = [](const hip_hit&, const hip_hit&) { return 0; },
    .verifyCert = [](const char*, const hip_hit&) { return 0; },
    .nodrik2Llip = [](const sockaddr*, sockaddr_storage*, int, int) { return -1; },
    .deviceAddressToHit = [](const sockaddr*, hip_hit*) { return 1; },
    .setUnderlayIpAddress = [](const char*) {},
    .getUnderlayInfo =
        [](hipcfg_underlay_info** out, int* count, int) {
            *out = nullptr;
            *count = 0;
            // out is set to null as well as count to 0, so a caller that frees the array frees a
            // null pointer.
            return 0;
        },
    .getHipdRequests = [](int) { return 0; },
    .getAssociationsToClose = [](hip_hit*) { return 0; },
    .getHAState =
        [](int* mode, int* active) {
            *mode = 0;
            *active = 1;
            // Mode 0 with active 1 and a result of 1 are what the engine receives until a plug-in
            // provides its own answer.
            return 1;
        },
    .getAutoConnectPeers =
        [](sockaddr_storage** out, int* count) {
            *out = nullptr;
            *count = 0;
            // Same empty answer as getUnderlayInfo: no array and a count of 0.
            return 0;
        },
    .getMyRelays =
        [](sockaddr_storage** out, int* count) {
            *out = nullptr;
            *count = 0;
            return 0;
        },
    .executeIfNeeded = [](void*) {},
    .getCurrentUauthToken = [](char*, int) { return 0; },
    .getUpdatedUauthToken = [](char*, int) { return 0; },
    .validateReceivedUauthToken = [](hip_assoc*, const char*, int) { return 0; },
    .applyUauthChanges = [] {},
    .isRelayEnabled = [] { return 0; },
    .relayAllowed = [](const hip_hit&, const hip_hit&) { return 0; },
    .inRelayPolicy = [](const hip_hit&) { return 0; },
    .getRelayAddresses = [](const hip_hit&, sockaddr_storage*, int) { return 0; },
    .getProbedRelayAddresses = [](const hip_hit&, sockaddr_storage*, int) { return -1; },
    .peerRelaysChanged = [](const hip_hit&, int) { return 0; },
    .relayProbeSent = [](const hip_hit&, const sockaddr*, const sockaddr*, uint64_t) { return 0; },
    .relayProbeReceived = [](const hip_hit&, const sockaddr*, const sockaddr*, uint64_t) { return 0; },
    .resetRelayProbes = [] {},
    .checkRelayReplyBegin = [] {},
    .checkRelayReplyAdd = [](const char*, const char*, uint64_t, uint64_t) {},
    .checkRelayReplyFinish = [] {},
    .bandwidthStatsBegin = [] { return 0; },
    .bandwidthStatsAdd = [](int, const hip_hit&, const hip_hit&, int, int, const uint64_t*,
                            const uint64_t*) { return 0; },
    .bandwidthStatsEnd = [](int) { return 0; },
};

// Every frame is dropped; when result is given, its from_cache and value are 0.
constexpr hipcfg_policy_ops kNoPolicy = {
    .packetPolicyCheck =
        [](int, const uint8_t*, size_t, hipcfg_policy_result* result) {
            // result may be null; only the return value carries the action then.
            if (result != nullptr)
                *result = hipcfg_policy_result {POLICY_CHECK_RESULT_DROP, 0, 0};
            // The cast turns the enum value into the int result the table entry returns.
            return static_cast<int>(POLICY_CHECK_RESULT_DROP);
        },
};

// An entry added to a table must be filled below as well.
static_assert(sizeof(hipcfg_ops) == 37 * sizeof(void (*)()));
// A new member changes the size and fails these asserts, which is the point at which to add its
// default and its orNoPlugin line.
static_assert(sizeof(hipcfg_policy_ops) == 1 * sizeof(void (*)()));

// Entry is a function-pointer type; the captureless lambdas of the defaults convert to it, so a
// null entry of the given table gets the default's pointer.
template <class Entry>
void orNoPlugin(Entry& entry, Entry fallback)
{
    if (entry == nullptr)
        entry = fallback;
}

} // namespace

// constinit makes both tables hold the defaults from compile time, so code run during static
// initialization never finds a null entry before an install.
constinit hipcfg_ops hipcfg_table = kNoPlugin;
constinit hipcfg_policy_ops hipcfg_policy_table = kNoPolicy;

void hipcfg_install(const hipcfg_ops& ops)
{
    // Works on a copy, so the caller's table is unchanged and the installed table is written only
    // at the end.
    hipcfg_ops t = ops;
    const hipcfg_ops& d = kNoPlugin;
    orNoPlugin(t.init, d.init);
    orNoPlugin(t.stop, d.stop);
    orNoPlugin(t.heartBeat, d.heartBeat);
    orNoPlugin(t.getHostIdentity, d.getHostIdentity);
    orNoPlugin(t.getPeerNode, d.getPeerNode);
    orNoPlugin(t.peerHitToPubKey, d.peerHitToPubKey);
    orNoPlugin(t.allowed_peers, d.allowed_peers);
    orNoPlugin(t.verifyCert, d.verifyCert);
    orNoPlugin(t.nodrik2Llip, d.nodrik2Llip);
    orNoPlugin(t.deviceAddressToHit, d.deviceAddressToHit);
    orNoPlugin(t.setUnderlayIpAddress, d.setUnderlayIpAddress);
    orNoPlugin(t.getUnderlayInfo, d.getUnderlayInfo);
    orNoPlugin(t.getHipdRequests, d.getHipdRequests);
    orNoPlugin(t.getAssociationsToClose, d.getAssociationsToClose);
    orNoPlugin(t.getHAState, d.getHAState);
    orNoPlugin(t.getAutoConnectPeers, d.getAutoConnectPeers);
    orNoPlugin(t.getMyRelays, d.getMyRelays);
    orNoPlugin(t.executeIfNeeded, d.executeIfNeeded);
    orNoPlugin(t.getCurrentUauthToken, d.getCurrentUauthToken);
    orNoPlugin(t.getUpdatedUauthToken, d.getUpdatedUauthToken);
    orNoPlugin(t.validateReceivedUauthToken, d.validateReceivedUauthToken);
    orNoPlugin(t.applyUauthChanges, d.applyUauthChanges);
    orNoPlugin(t.isRelayEnabled, d.isRelayEnabled);
    orNoPlugin(t.relayAllowed, d.relayAllowed);
    orNoPlugin(t.inRelayPolicy, d.inRelayPolicy);
    orNoPlugin(t.getRelayAddresses, d.getRelayAddresses);
    orNoPlugin(t.getProbedRelayAddresses, d.getProbedRelayAddresses);
    orNoPlugin(t.peerRelaysChanged, d.peerRelaysChanged);
    orNoPlugin(t.relayProbeSent, d.relayProbeSent);
    orNoPlugin(t.relayProbeReceived, d.relayProbeReceived);
    orNoPlugin(t.resetRelayProbes, d.resetRelayProbes);
    orNoPlugin(t.checkRelayReplyBegin, d.checkRelayReplyBegin);
    orNoPlugin(t.checkRelayReplyAdd, d.checkRelayReplyAdd);
    orNoPlugin(t.checkRelayReplyFinish, d.checkRelayReplyFinish);
    orNoPlugin(t.bandwidthStatsBegin, d.bandwidthStatsBegin);
    orNoPlugin(t.bandwidthStatsAdd, d.bandwidthStatsAdd);
    orNoPlugin(t.bandwidthStatsEnd, d.bandwidthStatsEnd);
    hipcfg_table = t;
}

void hipcfg_policy_install(const hipcfg_policy_ops& ops)
{
    hipcfg_policy_ops t = ops;
    // Same defaulting for the single policy entry.
    orNoPlugin(t.packetPolicyCheck, kNoPolicy.packetPolicyCheck);
    hipcfg_policy_table = t;
}
