/*
 * JobRecorder holds posted jobs until runHeld drains them, or hands them to its own worker once
 * started. RecordingLinkManagerServices installs itself as the link manager's services and the
 * direct writer's handler for its lifetime. It keeps every outgoing call as text under one mutex,
 * for tests to take. TableLinkManager builds groups and links from a PortRow table and exposes
 * protected base members. LinkManagerFixture wires these together, with start to configure and
 * settle to drain and forget.
 */
#pragma once

// What the link manager tests share: a recording stand-in for the management
// client, the dispatcher and the Monitor feature; a link manager whose ports
// come from a table; and links made in one line.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "hipcfg/HipConfigMsgDirectWriter.h"
#include "support/MonitorTestWorld.h"
#include "linkmon/LinkManagerBase.h"
#include "linkmon/LinkManagerServices.h"
#include "linkmon/Monitor.h"
#include "netlink/IpAddr.h"
#include "netlink/UnderlayIP.h"
#include "support/LogCapture.h"
#include "support/RecordingQueue.h"

namespace testsupport {

// The dispatcher's queue: keeps the jobs until the test runs them, or runs
// them on a worker of its own once started.
class JobRecorder : public MessageHandler<JsonMessage> {
public:
    JobRecorder() : MessageHandler<JsonMessage>("test-m2mh") { heartbeatName.clear(); }
    // Stops the worker; jobs still held are freed with the vector, unrun.
    ~JobRecorder() override { stop(); }

    // The test owns held messages through unique_ptr until runHeld runs and frees them.
    void post(JsonMessage* message) override
    {
        if (isRunning()) {
            MessageHandler<JsonMessage>::post(message);
            return;
        }
        std::lock_guard<std::mutex> guard(mutex);
        held.emplace_back(message);
    }
    void handle(JsonMessage* message) override { message->runJob(); }

    // Runs the held jobs on the calling thread; how many ran.
    size_t runHeld()
    {
        // Swaps the list out under the lock and runs jobs outside it. A job that posts again lands
        // in the fresh list for the next call instead of blocking on the mutex.
        std::vector<std::unique_ptr<JsonMessage>> jobs;
        {
            std::lock_guard<std::mutex> guard(mutex);
            jobs.swap(held);
        }
        for (auto& job : jobs)
            job->runJob();
        // Counts only jobs held at the swap, not those they posted.
        return jobs.size();
    }

private:
    std::mutex mutex;
    std::vector<std::unique_ptr<JsonMessage>> held;
};

class RecordingLinkManagerServices : public LinkManagerServices {
public:
    // Only one instance can be installed at a time; constructing a second would replace the first
    // as the services.
    RecordingLinkManagerServices()
    {
        LinkManagerServices::install(this);
        HipConfigMsgDirectWriter::setHandler(&plugin);
    }
    ~RecordingLinkManagerServices() override
    {
        // Unhooks in reverse order of installation.
        HipConfigMsgDirectWriter::setHandler(nullptr);
        LinkManagerServices::install(nullptr);
    }

    bool isConnected() override
    {
        std::lock_guard<std::mutex> guard(mutex);
        return connected;
    }
    void getConnectionInfo(IpAddr& address, std::string& interfaceName) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        address = localAddress;
        interfaceName = boundInterface;
    }
    bool hasServerCapability(const std::string& path) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        return capabilities.count(path) != 0;
    }
    bool publishUnderlayAddresses(const UnderlayIPs& addresses) override
    {
        // Converted before taking the lock; a publish of two addresses records
        // {"underlay_ips":[..,..]}.
        std::unique_ptr<JsonArray> list(addresses.toJson());
        std::lock_guard<std::mutex> guard(mutex);
        published.push_back("{\"underlay_ips\":" + list->toJson() + "}");
        return true;
    }
    void publishBHIAddress(const std::string& ip) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        published.push_back("{\"underlay_ip\":\"" + ip + "\"}");
    }
    std::unique_ptr<JsonNode> getNodeCopy(const std::string& channel, const std::string& key) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = cache.find(channel + "|" + key);
        // A missing "channel|key" gives nullptr; a found one is parsed into a new node on each
        // call.
        return found == cache.end() ? nullptr : std::unique_ptr<JsonNode>(JsonUtil::parse(found->second));
    }
    MessageHandler<JsonMessage>& dispatcher() override { return jobs; }
    void postSelectUnderlay(const JsonArray& selected) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        selectedForMap.push_back(selected.toJson());
    }
    // Records under the lock, then forwards after releasing it. forwardEnable can therefore take
    // another component's lock without this mutex held.
    void enableMonitor(const std::string& id, bool enable) override
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            monitorCalls.push_back((enable ? "enable " : "disable ") + id);
        }
        if (forwardEnable)
            forwardEnable(id, enable);
    }
    void removeMonitorsByPrefix(const std::string& prefix) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        monitorCalls.push_back("remove " + prefix);
    }
    void configureMonitor(const std::string& id, const JsonHash& config) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        monitorCalls.push_back("configure " + id + " " + config.toJson());
    }
    void runNow(const std::string& id) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        monitorCalls.push_back("run " + id);
    }
    void registerMonitorType(const std::string& type, MonitorRunConfigurationFactory* runConfigurations,
                             MonitorFactory* monitors) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Takes ownership of both factories; registering the same type again frees the earlier
        // pair.
        monitorTypes[type] = {std::unique_ptr<MonitorRunConfigurationFactory>(runConfigurations),
                              std::unique_ptr<MonitorFactory>(monitors)};
    }
    void addLinkListener(const std::string& name, LinkListener listener) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        linkListeners[name] = std::move(listener);
    }

    // An empty address means disconnected and resets localAddress to a default IpAddr.
    void connect(const std::string& address)
    {
        std::lock_guard<std::mutex> guard(mutex);
        connected = !address.empty();
        localAddress = address.empty() ? IpAddr() : IpAddr::fromString(address);
    }
    // Hands over the list's contents and leaves it empty. After two publishes, take(published)
    // returns both, and the next call returns none.
    template <typename T>
    T take(T& list)
    {
        std::lock_guard<std::mutex> guard(mutex);
        T out;
        out.swap(list);
        return out;
    }

    // Guards every recording field below. While other threads run, tests should read through take
    // rather than the fields.
    std::mutex mutex;
    bool connected = false;
    IpAddr localAddress;
    std::string boundInterface;
    std::set<std::string> capabilities;
    std::map<std::string, std::string> cache; // "channel|key" -> JSON text
    std::vector<std::string> published;
    std::vector<std::string> selectedForMap;
    std::vector<std::string> monitorCalls;
    std::map<std::string, std::pair<std::unique_ptr<MonitorRunConfigurationFactory>, std::unique_ptr<MonitorFactory>>>
        monitorTypes;
    std::map<std::string, LinkListener> linkListeners;
    // Where enable calls go on as well (a monitor manager), when set.
    std::function<void(const std::string&, bool)> forwardEnable;
    JobRecorder jobs;
    RecordingQueue plugin;
};

// A row without an interface name makes an empty group.
struct PortRow {
    int32_t group;
    std::string interfaceName;
    uint32_t port;
    int32_t priority;
    MonitoredPlatformLink::Kind kind = MonitoredPlatformLink::Kind::Wired;
};

// loadPorts makes the groups and links of the table; the other hooks count.
class TableLinkManager : public LinkManagerBase {
public:
    // A probe on another thread reports in loadedUnlocked whether the manager's mutex was free
    // during loadPorts. try_lock on the calling thread could not tell this. The join fixes the
    // answer before any link exists.
    void loadPorts() override
    {
        // Whether another thread, a monitor result, could get in meanwhile.
        std::thread probe([this] {
            loadedUnlocked = mutex.try_lock();
            if (loadedUnlocked)
                mutex.unlock();
        });
        probe.join();
        // Groups are matched by id and created in table order. Rows {1,"eth0"} and {2,""} give
        // group 1 with eth0 and an empty group 2.
        for (const PortRow& row : ports) {
            LinkGroup* group = nullptr;
            for (LinkGroup& existing : groups)
                if (existing.id == row.group)
                    group = &existing;
            if (group == nullptr)
                group = &groups.emplace_back(row.group);
            if (row.interfaceName.empty())
                continue;
            group->addLink(std::make_unique<MonitoredPlatformLink>(row.interfaceName, row.port, row.priority,
                                                                   row.interfaceName, row.kind));
        }
    }
    void updateMonitors() override { ++monitorUpdates; }
    void registerMonitors(const KeyValueMap*) override {}
    void registerNetworkEvents() override {}

    // The link of that name; the caller holds no lock and no run is going on.
    Monitorable& link(const std::string& name) { return *findLink(name); }
    LinkGroup& group(int32_t id)
    {
        for (LinkGroup& group : groups)
            if (group.id == id)
                return group;
        // An unknown id falls back to the first group, which must exist.
        return groups.front();
    }
    // Enabled, up, ok for both families, with these addresses.
    Monitorable& bringUp(const std::string& name, const std::vector<std::string>& addresses)
    {
        Monitorable& l = link(name);
        l.setFlags(Monitorable::UP);
        for (const std::string& text : addresses) {
            IpPrefix prefix = IpPrefix::fromString(text);
            // The prefix's own family picks the address list, so one call can fill IPv4 and IPv6.
            l.addressesOf(prefix.family()).push_back(prefix);
        }
        l.updateOk(0);
        // Comes last, so setting up the link leaves no change pending for the next selection.
        l.clearChanges();
        return l;
    }

    using LinkManagerBase::debug;
    using LinkManagerBase::enabled;
    using LinkManagerBase::enableMonitor;
    using LinkManagerBase::enableMonitors;
    using LinkManagerBase::externalize;
    using LinkManagerBase::getGroupMonitorConfig;
    using LinkManagerBase::globalConfig;
    using LinkManagerBase::groupConfigs;
    using LinkManagerBase::hasWirelessLink;
    using LinkManagerBase::mutex;
    using LinkManagerBase::settings;

    std::vector<PortRow> ports;
    int monitorUpdates = 0;
    // Stays false until loadPorts runs.
    bool loadedUnlocked = false;
};

// A state directory, the stand-ins and a manager with links eth0 (port 1,
// priority 10) and eth1 (port 2, priority 5) in group 1, configured.
class LinkManagerFixture : public ::testing::Test {
protected:
    // Can be called again on the same manager, which reconfigures it with the new table.
    void start(std::vector<PortRow> ports = {{1, "eth0", 1, 10}, {1, "eth1", 2, 5}},
               const std::string& linkManager = R"({"traffic_types":["any"]})")
    {
        manager.ports = std::move(ports);
        manager.configure(nullptr);
        std::unique_ptr<JsonNode> section(JsonUtil::parse(linkManager));
        manager.applyConfig("link_manager", section.get());
        settle();
    }
    // Runs the jobs and forgets what was sent so far.
    void settle()
    {
        // Jobs run first, so whatever they publish or log is forgotten together with the rest.
        services.jobs.runHeld();
        services.take(services.published);
        services.take(services.selectedForMap);
        services.take(services.monitorCalls);
        services.plugin.texts.clear();
        log.clear();
    }
    std::string lm() const { return state.read("lm"); }

    // Declared before the manager, so the state directory and services exist before it is built
    // and are freed only after it.
    StateDir state;
    RecordingLinkManagerServices services;
    LogCapture log {BasicLog::DEBUG};
    TableLinkManager manager;
};

} // namespace testsupport
