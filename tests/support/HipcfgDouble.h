#pragma once

// The configuration plug-in as the engine's and the datapath's tests see it.
//
// InstalledHipcfg installs a plug-in table (and a policy table) through the
// engine's installers for as long as it lives and then puts back the tables
// installed before; entries a test leaves empty answer as no plug-in would.
//
// HipcfgDouble is such a table answering as a plug-in with nothing configured
// (no peer, relay, request, token or association to close) unless a test sets
// one of the knobs: the per-frame policy verdict (DROP by default), the
// LSI-to-HIT mapping (none), the certificate verdict. Heartbeats, the reported
// underlay and resets of the relay probes are recorded. A fixture holds one
// as a member, so it is installed before SetUp and removed after TearDown.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "hip/hip_cfg.h"

namespace testsupport {

class InstalledHipcfg {
public:
    explicit InstalledHipcfg(const hipcfg_ops& ops, const hipcfg_policy_ops& policy = {})
        : previous(hipcfg_table), previousPolicy(hipcfg_policy_table)
    {
        hipcfg_install(ops);
        hipcfg_policy_install(policy);
    }
    ~InstalledHipcfg()
    {
        hipcfg_install(previous);
        hipcfg_policy_install(previousPolicy);
    }
    InstalledHipcfg(const InstalledHipcfg&) = delete;
    InstalledHipcfg& operator=(const InstalledHipcfg&) = delete;

private:
    hipcfg_ops previous;
    hipcfg_policy_ops previousPolicy;
};

class HipcfgDouble {
public:
    HipcfgDouble() : installed((reset(), ops()), policyOps()) {}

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

private:
    static hipcfg_ops ops()
    {
        hipcfg_ops ops {};
        ops.deviceAddressToHit = [](const sockaddr* addr, hip_hit* out) {
            auto& fn = addressToHit();
            return fn ? fn(addr, out) : 1;
        };
        ops.verifyCert = [](const char*, const hip_hit&) { return certVerdict(); };
        ops.setUnderlayIpAddress = [](const char* addresses) { underlay() = addresses != nullptr ? addresses : ""; };
        ops.heartBeat = [](int thread_id) {
            heartbeatId() = thread_id;
            return ++heartbeats();
        };
        ops.resetRelayProbes = [] { ++relayProbeResets(); };
        return ops;
    }
    static hipcfg_policy_ops policyOps()
    {
        hipcfg_policy_ops ops {};
        ops.packetPolicyCheck = [](int port_group, const uint8_t* frame, size_t, hipcfg_policy_result* result) {
            auto& fn = policy();
            hipcfg_policy_result r = fn ? fn(port_group, frame) : hipcfg_policy_result {};
            if (result)
                *result = r;
            return r.action;
        };
        return ops;
    }

    InstalledHipcfg installed;
};

} // namespace testsupport
