#pragma once

// What the link manager needs outside its library: the management
// connection's state, publishing, the saved configuration, the dispatcher
// "m2mh" that runs its jobs, and the Monitor feature. The daemon's table uses
// the process's client, dispatcher and feature registry; tests install a
// double for their lifetime.

#include <memory>
#include <string>

#include "common/JsonMessage.h"
#include "features/FeatureInterfaces.h"
#include "hipcfg/MessageHandler.h"

class IpAddr;
class JsonArray;
class JsonNode;
class UnderlayIPs;

class LinkManagerServices {
public:
    virtual ~LinkManagerServices() = default;

    virtual bool isConnected() = 0;
    // The session's local address and the interface it is bound to.
    virtual void getConnectionInfo(IpAddr& address, std::string& interfaceName) = 0;
    virtual bool hasServerCapability(const std::string& path) = 0;
    virtual bool publishUnderlayAddresses(const UnderlayIPs& addresses) = 0;
    virtual void publishBHIAddress(const std::string& ip) = 0;
    // A copy of a member of a cached channel, or null.
    virtual std::unique_ptr<JsonNode> getNodeCopy(const std::string& channel, const std::string& key) = 0;

    // The dispatcher that runs the link manager's jobs.
    virtual MessageHandler<JsonMessage>& dispatcher() = 0;
    // {"msg":"select_underlay","selected":...} to the dispatcher.
    virtual void postSelectUnderlay(const JsonArray& selected) = 0;

    // The Monitor feature's operations; never called under the link
    // manager's mutex.
    virtual void enableMonitor(const std::string& id, bool enable) = 0;
    virtual void removeMonitorsByPrefix(const std::string& prefix) = 0;
    virtual void configureMonitor(const std::string& id, const JsonHash& config) = 0;
    virtual void runNow(const std::string& id) = 0;
    // Both factories pass to the Monitor feature.
    virtual void registerMonitorType(const std::string& type, MonitorRunConfigurationFactory* runConfigurations,
                                     MonitorFactory* monitors) = 0;

    // The network monitor feature's.
    virtual void addLinkListener(const std::string& name, LinkListener listener) = 0;

    // The installed table, or the daemon's.
    static LinkManagerServices& get();
    // Null restores the daemon's.
    static void install(LinkManagerServices* services);
};
