#pragma once

// The Monitor feature: owns the process's one monitor manager, starts it
// with the service, holds the server's monitors while this device is the
// standby member of an HA pair, and forwards its interface to the manager.
//
// The service host stops it while other threads (the dispatcher, the link
// manager, the manager's own workers) may still call in: a call holds the
// manager for its length, and stop takes the manager away first, so that a
// later call does nothing, then waits for the calls in flight before it
// deletes the manager.

#include <condition_variable>
#include <memory>
#include <mutex>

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
    // The manager for the length of one call; none once stop has begun.
    class ManagerUse {
    public:
        explicit ManagerUse(MonitorFeaturePluggableImpl& feature);
        ~ManagerUse();
        ManagerUse(const ManagerUse&) = delete;
        ManagerUse& operator=(const ManagerUse&) = delete;

        explicit operator bool() const { return manager != nullptr; }
        MonitorMan* operator->() const { return manager; }

    private:
        MonitorFeaturePluggableImpl& feature;
        MonitorMan* manager;
    };

    std::mutex callLock;
    std::condition_variable callsEnded;
    int callsInFlight = 0;
    std::unique_ptr<MonitorMan> manager;
};
