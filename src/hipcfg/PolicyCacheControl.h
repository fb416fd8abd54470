#pragma once

#include <cstdint>

// What the plug-in does with the policy cache: clear it when the model
// changes, dump it on request, fix its size at load time. The cache itself
// lives in the policy library above the plug-in, which installs it here.
class PolicyCacheControl {
public:
    virtual ~PolicyCacheControl() = default;

    virtual void clear() = 0;
    // Writes "policy_cache" in the state directory.
    virtual void dump() = 0;
    // 0: from nodrik.conf "max_policy_cache", else from the memory available.
    virtual void setMaxEntries(uint64_t n) = 0;
    virtual void setDebug(bool on) = 0;
};
