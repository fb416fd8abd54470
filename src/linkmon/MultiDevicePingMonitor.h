#pragma once

// The multi-device ping monitor: pings the devices of a device group or an
// overlay network from the namespace of each port group that routes to them,
// keeps a verdict per device, and reports a problem that outlasts the
// monitor's event time, then its repair. Registered as the monitor type
// "multi_ping".

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "linkmon/Monitor.h"

struct DevicePingResult {
    explicit DevicePingResult(std::string ip) : ip(std::move(ip)) {}

    std::string ip;
    std::string status;
    std::string lastStatus;
    std::string eventUid;
    // Monotonic microseconds (common/Clock.h) when the open event began.
    int64_t eventStart = 0;
    int32_t rtt = -1;
    bool reported = false;
};

using DevicePingResults = std::map<std::string, DevicePingResult>;

class MultiDevicePingMonitor : public Monitor {
public:
    MultiDevicePingMonitor(const std::string& id, const JsonHash& config);

    std::unique_ptr<DevicePingResults> takeDeviceResults() { return std::move(deviceResults); }
    void setDeviceResults(std::unique_ptr<DevicePingResults> results) { deviceResults = std::move(results); }

private:
    std::unique_ptr<DevicePingResults> deviceResults;
};

class MultiDevicePingConfiguration : public RunConfiguration {
public:
    // Under the manager lock: takes the monitor's results for the run.
    explicit MultiDevicePingConfiguration(MultiDevicePingMonitor& monitor);

    void exec() override;
    void update(Monitor& monitor) override;

    // Identifier -> address text, in identifier order.
    void mergeDeviceIps(const std::map<std::string, std::string>& ips);
    const DevicePingResults* results() const { return deviceResults.get(); }
    int32_t getMaxRttMs() const { return maxRttMs; }
    // The ping's wait: the threshold's whole seconds plus one, so it outlasts it.
    int32_t pingTimeoutSeconds() const;

private:
    void findIps(MultiDevicePingMonitor& monitor);
    void addDevice(const std::string& id, const std::string& ip);
    void pingNamespace(int32_t portGroupId, std::vector<std::string>& ids);
    void setDeviceEvent(std::string& eventUid, int64_t& eventStart);
    JsonHash* makeDeviceEvent(const std::string& id, const DevicePingResult& result, const Monitor& monitor,
                              int64_t elapsed);

    std::unique_ptr<DevicePingResults> deviceResults;
    int32_t maxRttMs = 0;
};

void registerMultiDevicePingMonitorType();
