#pragma once

// The devices-basic feature: applies the "devices_basic" address and the
// overlay routes of every initial or full configuration through its route
// manager, has it verify hip0 every 60 seconds, and reports the device's
// activity ("ip_comms") when the server or "zv_traffic_log_rate" asks.
// Everything after initialize runs on the dispatcher thread.
//
// "ip_comms" is acted on only for the status messages this feature posted
// itself: the dispatcher also reads a local command pipe, and a line from
// there must not make the device publish an address of its choosing.

#include <cstdint>
#include <set>
#include <string>

#include "features/FeaturePluggables.h"
#include "hostnet/RouteMan.h"

class M2DeviceConfig;
class OverlayHost;

class DevicesAbstractFeature {
public:
    explicit DevicesAbstractFeature(OverlayHost& host);
    virtual ~DevicesAbstractFeature() = default;
    virtual void doPeriodic();
    // Back to the LSI alone on hip0.
    virtual void refresh();
    virtual void updateConfig(const M2DeviceConfig& config);
    virtual void verifyConfig();

protected:
    RouteMan route_man;
};

class DevicesBasicFeaturePluggableImpl : public DevicesBasicFeaturePluggable, public DevicesAbstractFeature {
public:
    explicit DevicesBasicFeaturePluggableImpl(OverlayHost& host);
    ~DevicesBasicFeaturePluggableImpl() override = default;

    void initialize(KeyValueMap& config, JsonHash* reply) override;
    void handleDevicesConfig(const JsonNode& config) override;
    void verifyConfig() override;
    void handleIpComms(const JsonHash& message) override;
    void requestVerification() override;
    void doPeriodic() override;

    const RouteMan& routeMan() const { return route_man; }

private:
    void configureDevicesBasic(const JsonHash& setting);
    void configureDeviceActivity(const M2DeviceConfig& config);
    void postIpCommsStatus();
    void checkDeviceActivity();

    OverlayHost& host;
    bool verify_pending = true;
    bool verify_on_request = false;
    bool activity_enabled = false;
    int64_t activity_interval_us = 0;
    int64_t last_activity_report;
    // The status messages posted and not yet handed back by the dispatcher.
    std::set<const JsonHash*> posted_status;
};
