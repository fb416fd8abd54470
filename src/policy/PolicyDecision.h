#pragma once

#include <cstdint>

#include "hip/hip_cfg.h"

// The verdict of the per-frame policy check as the datapath receives it.
// Every evaluation starts from {DROP, false, 0}.
struct PolicyDecision {
    PolicyCheckResult action = POLICY_CHECK_RESULT_DROP;
    // The verdict came from the cache; the datapath counts hits by it.
    bool fromCache = false;
    // TX_LSI: the peer's LSI (network byte order); TX_PG: the port-group id.
    uint32_t value = 0;

    bool operator==(const PolicyDecision&) const = default;
};

// "POLICY_CHECK_RESULT_DROP" and so on; "invalid action" for other values.
const char* policyCheckResultName(int action);
// "DROP" and so on; "invalid" for other values.
const char* policyCheckResultShortName(int action);
