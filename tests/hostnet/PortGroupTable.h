#pragma once

// The Platform feature's port-group lookup for the DHCP tests: port group id
// n lives in namespace "ovl<n>" on bridge "hipbr<n>" while n is in `known`.
// The lookups are recorded in order, which shows what the DHCP code touched.

#include <mutex>
#include <set>
#include <vector>

#include "features/FeaturePluggables.h"

namespace hostnettest {

class PortGroupTable : public PlatformFeaturePluggable {
public:
    PortGroupTable() { setEnabled(true); }

    bool getPortGroup(int32_t id, PortGroupInfo& info) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        lookups.push_back(id);
        if (!known.count(id))
            return false;
        info.ovl_ns = "ovl" + std::to_string(id);
        info.bridge_device = "hipbr" + std::to_string(id);
        return true;
    }
    int32_t getDefaultPortGroupId() override { return 1; }

    std::vector<int32_t> takeLookups()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return std::exchange(lookups, {});
    }

    std::set<int32_t> known {1, 2, 3, 4, 5};

private:
    std::mutex mutex;
    std::vector<int32_t> lookups;
};

} // namespace hostnettest
