#include "linkmon/MonitorFeature.h"

#include <set>

#include "common/BasicLog.h"
#include "common/JsonNode.h"
#include "features/HipService.h"
#include "linkmon/HipTunnelMonitor.h"
#include "linkmon/MultiDevicePingMonitor.h"

QVR_FILE_LOGGER("map2")

namespace {

MonitorFeaturePluggableImpl monitorFeature;

constexpr uint32_t kHaRoles = RUN_MODE_HA_PRIMARY | RUN_MODE_HA_SECONDARY;

} // namespace

MonitorFeaturePluggableImpl::MonitorFeaturePluggableImpl() : manager(std::make_unique<MonitorMan>())
{
    registerHipTunnelMonitorType();
    registerMultiDevicePingMonitorType();
}

void MonitorFeaturePluggableImpl::configureMonitor(const std::string& id, const JsonHash& config)
{
    if (manager)
        manager->configureMonitor(id, config);
}

void MonitorFeaturePluggableImpl::removeMonitors(const JsonArray& keep)
{
    if (!manager)
        return;
    std::set<std::string> ids;
    for (const JsonNode* element : keep)
        if (element != nullptr)
            ids.insert(element->toString());
    manager->monitorIds(ids);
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
    if (manager)
        manager->enableMonitor(id, enable);
}

void MonitorFeaturePluggableImpl::runNow(const std::string& id)
{
    if (manager)
        manager->runNow(id);
}

void MonitorFeaturePluggableImpl::removeMonitorsByPrefix(const std::string& prefix)
{
    if (manager)
        manager->removeMonitorsByPrefix(prefix);
}

void MonitorFeaturePluggableImpl::initialize(KeyValueMap& config, JsonHash*)
{
    if (!manager)
        return;
    manager->initialize(config);
    const HipService* service = HipService::instance();
    if (service != nullptr && service->isHaStandby()) {
        QVR_LOG_INFO(logger(), "This Tessaro is in standby-mode - suspending all non-internal monitors");
        manager->suspend();
    }
    manager->run();
}

void MonitorFeaturePluggableImpl::stop()
{
    manager.reset();
}

void MonitorFeaturePluggableImpl::runModeChanged(uint32_t, uint32_t newMode)
{
    if (!manager || (newMode & kHaRoles) == 0)
        return;
    if (newMode & RUN_MODE_HA_ACTIVE) {
        QVR_LOG_INFO(logger(), "transitioning to HA active mode - activating all non-internal monitors");
        manager->resume();
    } else {
        QVR_LOG_INFO(logger(), "transitioning to HA standby-mode - suspending all non-internal monitors");
        manager->suspend();
    }
}

void MonitorFeaturePluggableImpl::resetConfiguration()
{
    if (manager)
        manager->monitorIds({});
}
