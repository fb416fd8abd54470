#pragma once

// A Platform feature for tests, answering the port-group questions from a
// configured host network manager. One instance lives for the process (the
// registry keeps it); it is enabled only while a manager is given.

#include "features/FeaturePluggables.h"
#include "hostnet/LinuxNetManager.h"

namespace testsupport {

class TestPlatformFeature : public PlatformFeaturePluggable {
public:
    static TestPlatformFeature& instance()
    {
        static TestPlatformFeature feature;
        return feature;
    }
    // Null disables the feature again.
    void use(LinuxNetManager* netManager)
    {
        manager = netManager;
        setEnabled(manager != nullptr);
    }

    std::vector<int32_t> getPortGroupsForAddress(IpPrefix prefix) override
    {
        const std::set<int32_t> ids =
            manager ? manager->getPortGroupsForAddress(prefix.address()) : std::set<int32_t>();
        return {ids.begin(), ids.end()};
    }
    bool getPortGroup(int32_t id, PortGroupInfo& info) override { return manager && manager->getPortGroup(id, info); }

private:
    TestPlatformFeature() = default;
    LinuxNetManager* manager = nullptr;
};

// Uses the manager for the scope.
class ScopedPlatformFeature {
public:
    explicit ScopedPlatformFeature(LinuxNetManager& manager) { TestPlatformFeature::instance().use(&manager); }
    ~ScopedPlatformFeature() { TestPlatformFeature::instance().use(nullptr); }
    ScopedPlatformFeature(const ScopedPlatformFeature&) = delete;
    ScopedPlatformFeature& operator=(const ScopedPlatformFeature&) = delete;
};

} // namespace testsupport
