/*
 * Provides the daemon's table of outside services for the link manager. Connection state and
 * publishing go to the process's M2Client, jobs and underlay selection go to M2MsgHandler, and
 * monitor and link listener operations go to the features through FeatureCall. `get` returns a
 * table installed with `install` while there is one, and otherwise a lazily built static daemon
 * table.
 */
#include "linkmon/LinkManagerServices.h"

#include <atomic>

#include "features/FeatureInterfaces.h"
#include "mgmt/M2Client.h"
#include "linkmon/Monitor.h"
#include "mgmt/M2MsgHandler.h"

namespace {

class DaemonServices : public LinkManagerServices {
public:
    bool isConnected() override { return M2Client::getInstance().isConnected(); }
    void getConnectionInfo(IpAddr& address, std::string& interfaceName) override
    {
        M2Client::getInstance().getConnectionInfo(address, interfaceName);
    }
    bool hasServerCapability(const std::string& path) override
    {
        return M2Client::getInstance().hasServerCapability(path);
    }
    bool publishUnderlayAddresses(const UnderlayIPs& addresses) override
    {
        return M2Client::getInstance().publishUnderlayAddresses(addresses);
    }
    void publishBHIAddress(const std::string& ip) override { M2Client::getInstance().publishBHIAddress(ip); }
    std::unique_ptr<JsonNode> getNodeCopy(const std::string& channel, const std::string& key) override
    {
        return M2Client::getInstance().getCache().getNodeCopy(channel, key);
    }
    MessageHandler<JsonMessage>& dispatcher() override { return M2MsgHandler::getInstance(); }
    void postSelectUnderlay(const JsonArray& selected) override
    {
        M2MsgHandler::getInstance().postSelectUnderlay(selected);
    }
    void enableMonitor(const std::string& id, bool enable) override
    {
        FeatureCall {&MonitorFeatureInterface::enableMonitor}(id, enable);
    }
    void removeMonitorsByPrefix(const std::string& prefix) override
    {
        FeatureCall {&MonitorFeatureInterface::removeMonitorsByPrefix}(prefix);
    }
    void configureMonitor(const std::string& id, const JsonHash& config) override
    {
        FeatureCall {&MonitorFeatureInterface::configureMonitor}(id, config);
    }
    void runNow(const std::string& id) override { FeatureCall {&MonitorFeatureInterface::runNow}(id); }
    void registerMonitorType(const std::string& type, MonitorRunConfigurationFactory* runConfigurations,
                             MonitorFactory* monitors) override
    {
        auto* feature = getFeature<MonitorFeatureInterface>();
        // Ownership of both factories passes on every path: they are deleted here when the Monitor
        // feature is not registered, and handed to it otherwise.
        if (feature == nullptr) {
            delete runConfigurations;
            delete monitors;
            return;
        }
        feature->registerMonitorType(type, runConfigurations, monitors);
    }
    void addLinkListener(const std::string& name, LinkListener listener) override
    {
        FeatureCall {&NetworkMonitorFeatureInterface::addLinkListener}(name, std::move(listener));
    }
};

// Atomic so `install` can swap tables while other threads call `get`. The table is not owned, so
// an installed one must outlive its installation.
std::atomic<LinkManagerServices*> installed {nullptr};

} // namespace

LinkManagerServices& LinkManagerServices::get()
{
    if (LinkManagerServices* services = installed.load())
        return *services;
    // Built on the first `get` without an installed table; after that it is reused whenever the
    // installed pointer is null.
    static DaemonServices daemon;
    return daemon;
}

void LinkManagerServices::install(LinkManagerServices* services)
{
    // Passing null makes `get` fall back to the daemon's table again.
    installed.store(services);
}
