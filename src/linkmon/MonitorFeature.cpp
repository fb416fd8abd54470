/*
 * Wraps the process's one MonitorMan behind the feature interface and keeps it alive for exactly
 * as long as calls need it. Each forwarding method builds a ManagerUse: under callLock it copies
 * the manager pointer and, when there is one, counts itself in callsInFlight. stop moves the
 * manager out under the same lock and waits for that count to reach zero, so a call either holds
 * the manager until it returns or finds none and does nothing. initialize starts the manager,
 * suspended first when the HA service reports standby, and runModeChanged suspends or resumes it
 * on later HA role changes.
 */
#include "linkmon/MonitorFeature.h"

#include <set>

#include "common/BasicLog.h"
#include "common/JsonNode.h"
#include "features/HipService.h"
#include "linkmon/HipTunnelMonitor.h"
#include "linkmon/MultiDevicePingMonitor.h"

QVR_FILE_LOGGER("map2")

namespace {

// The single instance, built during static initialization, which creates the manager and registers
// both monitor types; nothing else in this file creates one.
MonitorFeaturePluggableImpl monitorFeature;

// A mode with neither role bit means the device is in no HA pair; runModeChanged then leaves
// suspension as it is.
constexpr uint32_t kHaRoles = RUN_MODE_HA_PRIMARY | RUN_MODE_HA_SECONDARY;

} // namespace

MonitorFeaturePluggableImpl::MonitorFeaturePluggableImpl() : manager(std::make_unique<MonitorMan>())
{
    registerHipTunnelMonitorType();
    registerMultiDevicePingMonitorType();
}

MonitorFeaturePluggableImpl::ManagerUse::ManagerUse(MonitorFeaturePluggableImpl& feature) : feature(feature)
{
    // The count rises under the lock stop takes to move the manager out, so stop either sees this
    // call in flight or the call sees a null manager, never neither.
    std::lock_guard<std::mutex> guard(feature.callLock);
    manager = feature.manager.get();
    if (manager != nullptr)
        ++feature.callsInFlight;
}

MonitorFeaturePluggableImpl::ManagerUse::~ManagerUse()
{
    // A use that found no manager was never counted and must not lower the count.
    if (manager == nullptr)
        return;
    std::lock_guard<std::mutex> guard(feature.callLock);
    // The last call to leave wakes stop, which waits for zero.
    if (--feature.callsInFlight == 0)
        feature.callsEnded.notify_all();
}

void MonitorFeaturePluggableImpl::configureMonitor(const std::string& id, const JsonHash& config)
{
    if (ManagerUse held {*this})
        held->configureMonitor(id, config);
}

void MonitorFeaturePluggableImpl::removeMonitors(const JsonArray& keep)
{
    ManagerUse held {*this};
    if (!held)
        return;
    // The keep list becomes a set of the elements' string forms, skipping null elements;
    // duplicates collapse, and an empty array removes every non-internal monitor.
    std::set<std::string> ids;
    for (const JsonNode* element : keep)
        if (element != nullptr)
            ids.insert(element->toString());
    held->monitorIds(ids);
}

void MonitorFeaturePluggableImpl::registerMonitorType(const std::string& type,
                                                      MonitorRunConfigurationFactory* runConfigurations,
                                                      MonitorFactory* monitors)
{
    // The type tables are the process's, so this works without a manager.
    MonitorMan::registerMonitorType(type, runConfigurations, monitors);
}

void MonitorFeaturePluggableImpl::enableMonitor(const std::string& id, bool enable)
{
    if (ManagerUse held {*this})
        held->enableMonitor(id, enable);
}

void MonitorFeaturePluggableImpl::runNow(const std::string& id)
{
    if (ManagerUse held {*this})
        held->runNow(id);
}

void MonitorFeaturePluggableImpl::removeMonitorsByPrefix(const std::string& prefix)
{
    if (ManagerUse held {*this})
        held->removeMonitorsByPrefix(prefix);
}

void MonitorFeaturePluggableImpl::initialize(KeyValueMap& config, JsonHash*)
{
    ManagerUse held {*this};
    if (!held)
        return;
    held->initialize(config);
    // Suspended before run so the scheduler's first pass already holds the non-internal monitors.
    const HipService* service = HipService::instance();
    if (service != nullptr && service->isHaStandby()) {
        QVR_LOG_INFO(logger(), "This Tessaro is in standby-mode - suspending all non-internal monitors");
        held->suspend();
    }
    held->run();
}

void MonitorFeaturePluggableImpl::stop()
{
    std::unique_ptr<MonitorMan> stopping;
    {
        std::unique_lock<std::mutex> guard(callLock);
        stopping = std::move(manager);
        // The wait releases callLock while it sleeps; any ManagerUse built after the move sees
        // null, so the count can only fall from here.
        callsEnded.wait(guard, [this] { return callsInFlight == 0; });
    }
    // Deleted with no lock held: its workers, joined now, may still call in
    // (the link manager's results do) and must find no manager, not wait.
    stopping.reset();
}

void MonitorFeaturePluggableImpl::runModeChanged(uint32_t, uint32_t newMode)
{
    ManagerUse held {*this};
    // The old mode is not used; without either HA role bit nothing changes.
    if (!held || (newMode & kHaRoles) == 0)
        return;
    // An HA role with the active bit resumes; any other HA role suspends, so HA_PRIMARY without
    // ACTIVE still suspends.
    if (newMode & RUN_MODE_HA_ACTIVE) {
        QVR_LOG_INFO(logger(), "transitioning to HA active mode - activating all non-internal monitors");
        held->resume();
    } else {
        QVR_LOG_INFO(logger(), "transitioning to HA standby-mode - suspending all non-internal monitors");
        held->suspend();
    }
}

void MonitorFeaturePluggableImpl::resetConfiguration()
{
    // An empty set removes every non-internal monitor and keeps the internal ones.
    if (ManagerUse held {*this})
        held->monitorIds({});
}
