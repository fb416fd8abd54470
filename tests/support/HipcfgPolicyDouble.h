#pragma once

// Test doubles of the plug-in functions the packet path steps call: the
// per-frame policy check (DROP unless a test sets a verdict function) and the
// admission of a peer for a base exchange (no peer unless a test sets one).
// Include in exactly one file of a test program that links the datapath
// without the plug-in.

#include <functional>

#include "hip/hip_cfg.h"

namespace testsupport {

struct HipcfgPolicyDouble {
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
    static void reset()
    {
        policy() = nullptr;
        addressToHit() = nullptr;
        certVerdict() = 0;
    }
};

} // namespace testsupport

int hipcfg_packetPolicyCheck(int port_group, const uint8_t* frame, size_t, hipcfg_policy_result* result)
{
    auto& fn = testsupport::HipcfgPolicyDouble::policy();
    hipcfg_policy_result r = fn ? fn(port_group, frame) : hipcfg_policy_result {};
    if (result)
        *result = r;
    return r.action;
}

int hipcfg_deviceAddressToHit(const sockaddr* addr, hip_hit* out)
{
    auto& fn = testsupport::HipcfgPolicyDouble::addressToHit();
    return fn ? fn(addr, out) : 1;
}

int hipcfg_verifyCert(const char*, const hip_hit&)
{
    return testsupport::HipcfgPolicyDouble::certVerdict();
}
