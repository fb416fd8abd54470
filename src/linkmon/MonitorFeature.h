#pragma once

// The Monitor feature: owns the process's one monitor manager, starts it
// with the service, holds the server's monitors while this device is the
// standby member of an HA pair, and forwards its interface to the manager.

#include <memory>

#include "features/FeaturePluggables.h"
#include "linkmon/MonitorMan.h"

class MonitorFeaturePluggableImpl : public MonitorFeaturePluggable {
public:
    // Builds the manager (no thread yet) and registers the monitor types
    // this library brings.
    MonitorFeaturePluggableImpl();

    void configureMonitor(const std::string& id, const JsonHash& config) override;
    void removeMonitors(const JsonArray& keep) override;
    void registerMonitorType(const std::string& type, MonitorRunConfigurationFactory* runConfigurations,
                             MonitorFactory* monitors) override;
    void enableMonitor(const std::string& id, bool enable) override;
    void runNow(const std::string& id) override;
    void removeMonitorsByPrefix(const std::string& prefix) override;

    void initialize(KeyValueMap& config, JsonHash* reply) override;
    void stop() override;
    void runModeChanged(uint32_t oldMode, uint32_t newMode) override;
    void resetConfiguration() override;

private:
    std::unique_ptr<MonitorMan> manager;
};
