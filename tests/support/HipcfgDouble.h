#pragma once

// The configuration plug-in as the engine's and the datapath's tests see it:
// every plug-in function the hipd loop and the packet path call, answering as
// a plug-in with nothing configured (no peer, relay, request, token or
// association to close) unless a test sets one of the knobs: the per-frame
// policy verdict (DROP by default), the LSI-to-HIT mapping (none), the
// certificate verdict. Heartbeats are counted.
//
// The functions are defined here: include this in exactly one file of a test
// program that links the engine or the datapath without the plug-in.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "hip/hip_cfg.h"

namespace testsupport {

struct HipcfgDouble {
    static std::function<hipcfg_policy_result(int port_group, const uint8_t* frame)>& policy()
    {
        static std::function<hipcfg_policy_result(int, const uint8_t*)> fn;
        return fn;
    }
    // The HIT an LSI maps to (0 when mapped) and whether its certificate passes.
    static std::function<int(const sockaddr* addr, hip_hit* out)>& addressToHit()
    {
        static std::function<int(const sockaddr*, hip_hit*)> fn;
        return fn;
    }
    static int& certVerdict()
    {
        static int verdict = 0;
        return verdict;
    }
    // Heartbeats received, and the thread id of the last one.
    static std::atomic<int>& heartbeats()
    {
        static std::atomic<int> count {0};
        return count;
    }
    static std::atomic<int>& heartbeatId()
    {
        static std::atomic<int> id {-1};
        return id;
    }
    // The addresses last reported as the underlay ("" before any).
    static std::string& underlay()
    {
        static std::string text;
        return text;
    }
    // Calls of hipcfg_resetRelayProbes.
    static std::atomic<int>& relayProbeResets()
    {
        static std::atomic<int> count {0};
        return count;
    }
    static void reset()
    {
        underlay().clear();
        policy() = nullptr;
        addressToHit() = nullptr;
        certVerdict() = 0;
        relayProbeResets() = 0;
    }
};

} // namespace testsupport

// ---- The knobs

int hipcfg_packetPolicyCheck(int port_group, const uint8_t* frame, size_t, hipcfg_policy_result* result)
{
    auto& fn = testsupport::HipcfgDouble::policy();
    hipcfg_policy_result r = fn ? fn(port_group, frame) : hipcfg_policy_result {};
    if (result)
        *result = r;
    return r.action;
}

int hipcfg_deviceAddressToHit(const sockaddr* addr, hip_hit* out)
{
    auto& fn = testsupport::HipcfgDouble::addressToHit();
    return fn ? fn(addr, out) : 1;
}

int hipcfg_verifyCert(const char*, const hip_hit&)
{
    return testsupport::HipcfgDouble::certVerdict();
}

void hipcfg_setUnderlayIpAddress(const char* addresses)
{
    testsupport::HipcfgDouble::underlay() = addresses != nullptr ? addresses : "";
}

int hipcfg_heartBeat(int thread_id)
{
    testsupport::HipcfgDouble::heartbeatId() = thread_id;
    return ++testsupport::HipcfgDouble::heartbeats();
}

// ---- Nothing configured

int hipcfg_getHipdRequests(int)
{
    return 0;
}
int hipcfg_getAssociationsToClose(hip_hit*)
{
    return 0;
}
int hipcfg_getHAState(int* mode, int* active)
{
    *mode = 0;
    *active = 1;
    return 1;
}
int hipcfg_getAutoConnectPeers(sockaddr_storage**, int* count)
{
    *count = 0;
    return 0;
}
int hipcfg_getMyRelays(sockaddr_storage**, int* count)
{
    *count = 0;
    return 0;
}
void hipcfg_executeIfNeeded(void*) {}
int hipcfg_getUpdatedUauthToken(char*, int)
{
    return 0;
}
int hipcfg_validateReceivedUauthToken(hip_assoc*, const char*, int)
{
    return 0;
}
void hipcfg_applyUauthChanges() {}
void hipcfg_checkRelayReplyBegin() {}
void hipcfg_checkRelayReplyAdd(const char*, const char*, uint64_t, uint64_t) {}
void hipcfg_checkRelayReplyFinish() {}
int hipcfg_bandwidthStatsBegin()
{
    return 0;
}
int hipcfg_bandwidthStatsAdd(int, const hip_hit&, const hip_hit&, int, int, const uint64_t*, const uint64_t*)
{
    return 0;
}
int hipcfg_bandwidthStatsEnd(int)
{
    return 0;
}
int hipcfg_nodrik2Llip(const sockaddr*, sockaddr_storage*, int, int)
{
    return -1;
}
int hipcfg_getRelayAddresses(const hip_hit&, sockaddr_storage*, int)
{
    return 0;
}
int hipcfg_getProbedRelayAddresses(const hip_hit&, sockaddr_storage*, int)
{
    return -1;
}
int hipcfg_getPeerNode(hi_node*, const hip_hit&)
{
    return -1;
}
int hipcfg_allowed_peers(const hip_hit&, const hip_hit&)
{
    return 0;
}
int hipcfg_getCurrentUauthToken(char*, int)
{
    return 0;
}
int hipcfg_relayProbeReceived(const hip_hit&, const sockaddr*, const sockaddr*, uint64_t)
{
    return 0;
}
int hipcfg_isRelayEnabled()
{
    return 0;
}
int hipcfg_relayAllowed(const hip_hit&, const hip_hit&)
{
    return 0;
}
int hipcfg_inRelayPolicy(const hip_hit&)
{
    return 0;
}
EVP_PKEY* hipcfg_peerHitToPubKey(const hip_hit&)
{
    return nullptr;
}
int hipcfg_relayProbeSent(const hip_hit&, const sockaddr*, const sockaddr*, uint64_t)
{
    return 0;
}
int hipcfg_peerRelaysChanged(const hip_hit&, int)
{
    return 0;
}
void hipcfg_resetRelayProbes()
{
    ++testsupport::HipcfgDouble::relayProbeResets();
}
