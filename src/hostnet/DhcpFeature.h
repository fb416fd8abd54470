#pragma once

// The DHCP feature: one DhcpConfig per port-group id, applied from the
// server's "dhcp_settings" on the dispatcher thread, and every instance
// stopped on "flush_caches", before a factory reset, and when the run mode
// forbids DHCP (transparent, or an HA node that is not the active one).
//
// A setting that could not be brought onto the host (unknown port group,
// failed launch) is tried again when the same setting comes next; a refused
// setting leaves the port group as it was.

#include <cstdint>
#include <map>

#include "features/FeaturePluggables.h"
#include "hostnet/DhcpConfig.h"

class DhcpFeaturePluggableImpl : public DhcpFeaturePluggable {
public:
    void configure(const JsonNode& settings) override;
    void deconfigureAll() override;
    void resetConfiguration() override;
    void runModeChanged(uint32_t oldMode, uint32_t newMode) override;

    static bool forbidsDhcp(uint32_t mode);

protected:
    // The service host's run-mode word.
    virtual uint32_t runMode() const;

private:
    struct Entry {
        DhcpConfig config;
        DhcpConfig::LaunchFailed failed = std::make_shared<std::atomic<bool>>(false);
    };
    void apply(const JsonHash& setting);
    void stopClient(Entry& entry);

    std::map<int32_t, Entry> configs;
};
