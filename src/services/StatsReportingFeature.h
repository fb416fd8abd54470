#pragma once

// The statistics reporting feature ("StatsReporting"): describes the
// device's overlay port (hip0) and underlay port (the interface the HIP
// engine named) for the device description, and reports their traffic
// counters to the management server as "health_data" requests, every
// "port_stats" delay or at once on a "traffic_stats" message.
//
// It is a "System" feature too, for its port configuration; the system
// feature itself always answers to that name (findFeature).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "features/FeaturePluggables.h"
#include "netlink/rtnl.h"

class JsonHash;

// One kernel counter as reported: the total since the port record was built
// and the growth at the last update.
struct PortCounter {
    int64_t total = 0;
    int64_t delta = 0;
    int64_t last = 0;

    // A value below the last one is a counter that started again (the
    // interface was made anew): it grew by the whole new value.
    void update(int64_t raw);
};

struct PortStats {
    PortCounter txBytes, txPackets, txDropped, rxBytes, rxPackets, rxDropped;

    // From the link's 64-bit kernel statistics.
    void update(const uint64_t stats[RTNL_LINK_STATS_COUNT]);
};

struct StatsPortConfig {
    std::string name;
    std::string proto;
    std::string uciName;
    std::string mac;
    int32_t mtu = 0;
    int32_t portNumber = 0;
    int32_t state = -1; // 1 up, 0 down, -1 unknown
    std::string portType;
    std::string ip;
    PortStats stats;
};

class StatsReportingFeaturePluggableImpl : public StatsReportingFeaturePluggable, public SystemFeaturePluggable {
public:
    static constexpr const char* kOverlayName = "hip0";
    static constexpr int kPortRetries = 10;
    static constexpr unsigned kPortRetryWaitSeconds = 3;

    StatsReportingFeaturePluggableImpl() = default;
    ~StatsReportingFeaturePluggableImpl();

    void initialize(KeyValueMap& config, JsonHash* reply) override;
    void configurePortStats(const JsonHash& settings) override;
    void reportTrafficStats() override;
    void getPortConfiguration(JsonHash& out) override;
    void doPeriodic() override;

    // The system side: the ports for the description, no host name.
    std::string getHostname() override { return std::string(); }
    void addDeviceDetails(JsonHash& description) override { getPortConfiguration(description); }

    // Builds both port records anew from the kernel's links.
    void loadPortConfiguration();
    void collectAndReport(int64_t nowMicros);
    static JsonHash* makePortConfigJSON(const StatsPortConfig& port);
    // The text of one port's "health_data" request: a one-element array.
    static std::string reportStats(const StatsPortConfig& port, int64_t nowMicros, int64_t lastReport);

    int64_t intervalMicros() const;
    // Forgets the ports, the underlay name, the handle and the settings.
    void reset();

private:
    // Under the lock. Forgets the ports, then finds them again.
    void loadPortsLocked();
    bool buildPortsLocked(JsonHash& out);

    mutable std::mutex lock;
    // Port records, handle, underlay name and times: all under the lock.
    std::unique_ptr<StatsPortConfig> underlay;
    std::unique_ptr<StatsPortConfig> overlay;
    std::string underlayName;
    int64_t interval = 0;
    int64_t lastReport = 0;
    rtnl_handle* handle = nullptr;
};

StatsReportingFeaturePluggableImpl& statsReportingFeature();
