/*
 * Pings the devices of a device group or overlay network and turns each device's answer into a
 * status and, when needed, an event. The monitor owns the per-device results between runs. A
 * configuration takes them over at construction, resolves each listed device's private IPv4
 * address, and merges those addresses into the results. exec then clears every status, groups the
 * devices by the port groups that route to them, and pings each group from that group's namespace
 * and bridge. update turns any status other than rtt_ok into an event once it outlasts the
 * monitor's event time, then hands the results back to the monitor.
 */
#include "linkmon/MultiDevicePingMonitor.h"

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/JsonNode.h"
#include "features/FeatureBase.h"
#include "features/FeatureInterfaces.h"
#include "linkmon/MonitorServices.h"
#include "netlink/IpPrefix.h"
#include "netlink/LinuxNamespaces.h"
#include "netlink/OPing.h"

QVR_FILE_LOGGER("map2")

namespace {

// The statuses after which a later answer within the threshold is reported as "repaired" instead
// of "rtt_ok".
bool isProblem(const std::string& status)
{
    return status == "timed_out" || status == "rtt_exceeded" || status == "no_route";
}

} // namespace

MultiDevicePingMonitor::MultiDevicePingMonitor(const std::string& id, const JsonHash& config)
    : Monitor(id, config), deviceResults(std::make_unique<DevicePingResults>())
{
}

MultiDevicePingConfiguration::MultiDevicePingConfiguration(MultiDevicePingMonitor& monitor)
    : RunConfiguration(monitor.id)
{
    // A missing path, or a value for which asNumConst gives nothing, makes both this run and the
    // monitor invalid; deviceResults then stays null, so update does nothing.
    const JsonNode* maxRtt = monitor.config ? monitor.config->getPath("params/max_rtt_ms") : nullptr;
    if (!maxRtt || !maxRtt->asNumConst()) {
        QVR_LOG_WARNING(logger(), "missing params/max_rtt_ms value in monitor config")
            .addParam("cfg", monitor.config ? monitor.config->toJson() : std::string());
        runnable = false;
        monitor.valid = false;
        return;
    }
    maxRttMs = maxRtt->intValue();
    // Moving the results out leaves the monitor without any for the length of the run; update
    // gives them back.
    deviceResults = monitor.takeDeviceResults();
    if (!deviceResults)
        deviceResults = std::make_unique<DevicePingResults>();
    findIps(monitor);
}

void MultiDevicePingConfiguration::findIps(MultiDevicePingMonitor& monitor)
{
    // Only these two monitorable types are handled; any other leaves the run not runnable, with
    // nothing resolved.
    const std::string type = monitor.config->getString("monitorable_type");
    if (type != "DeviceGroup" && type != "OverlayNetwork") {
        QVR_LOG_ERROR(logger(), "unsupported monitorable_type").addParam("type", type);
        runnable = false;
        return;
    }
    const std::string channel = M2Utils::deviceChannel("devices");
    std::map<std::string, std::unique_ptr<JsonNode>> channels;
    MonitorServices::get().collectChannels(channel, "", channels);
    auto found = channels.find(channel);
    const JsonNode* devices = found == channels.end() ? nullptr : found->second.get();

    std::map<std::string, std::string> ips;
    if (const JsonArray* ids = monitor.config->getArray("monitorable_ids")) {
        for (const JsonNode* element : *ids) {
            if (!element)
                continue;
            // Numeric ids are turned into their JSON text, so the number 7 and the string "7" name
            // the same device.
            const std::string id = element->asNumConst() ? element->toJson() : element->stringValue();
            const JsonNode* device = devices ? devices->get(id) : nullptr;
            const JsonNode* priv = device ? device->get("ip_priv") : nullptr;
            if (!priv || priv->type() != JSON_STRING)
                continue;
            // Only a set IPv4 host address is pinged: the ping object and the
            // port-group lookup are IPv4.
            const IpPrefix prefix = IpPrefix::fromString(priv->stringValue());
            if (!prefix.isSet() || prefix.family() != AF_INET || prefix.hostBits() != 0)
                continue;
            ips.emplace(id, prefix.addrToString());
        }
    }
    // A device that is listed but has no usable address is dropped from the results here, together
    // with its open event.
    mergeDeviceIps(ips);
    if (deviceResults->empty()) {
        QVR_LOG_DEBUG(logger(), "MultiDevicePingMonitor invalid: no device results");
        runnable = false;
    }
}

void MultiDevicePingConfiguration::mergeDeviceIps(const std::map<std::string, std::string>& ips)
{
    for (auto it = deviceResults->begin(); it != deviceResults->end();) {
        if (!ips.count(it->first))
            it = deviceResults->erase(it);
        else
            ++it;
    }
    for (const auto& [id, ip] : ips) {
        auto existing = deviceResults->find(id);
        if (existing == deviceResults->end())
            addDevice(id, ip);
        else
            existing->second.ip = ip;
    }
}

void MultiDevicePingConfiguration::addDevice(const std::string& id, const std::string& ip)
{
    deviceResults->emplace(id, DevicePingResult(ip));
}

void MultiDevicePingConfiguration::exec()
{
    std::map<int32_t, std::vector<std::string>> groups;
    for (auto& [id, result] : *deviceResults) {
        // The previous status is kept so that pingNamespace can tell a repair from a plain
        // success.
        result.lastStatus = result.status;
        result.status.clear();
        const std::vector<int32_t> ids = FeatureCall {&PlatformFeatureInterface::getPortGroupsForAddress}(
            IpPrefix::fromTextAndLength(result.ip, 32));
        // A device routed by several port groups is listed under each of them and is pinged from
        // every one.
        for (int32_t group : ids)
            groups[group].push_back(id);
        if (ids.empty()) {
            QVR_LOG_TRACE(logger(), "ping no route")
                .addParam("ip", result.ip)
                .addParam("lastStatus", result.lastStatus);
            // The device has no group, so it is pinged nowhere, and this status stays unless
            // another group answers for it.
            result.status = "no_route";
        }
    }
    // Each visit returns the thread to the namespace it started in.
    for (auto& [group, ids] : groups)
        pingNamespace(group, ids);
}

int32_t MultiDevicePingConfiguration::pingTimeoutSeconds() const
{
    // In 64 bits: the threshold may be as large as int32_t holds.
    return static_cast<int32_t>((static_cast<int64_t>(maxRttMs) + 1000) / 1000);
}

void MultiDevicePingConfiguration::pingNamespace(int32_t portGroupId, std::vector<std::string>& ids)
{
    PortGroupInfo info;
    // If the group is unknown, its devices are not pinged in this call.
    if (!FeatureCall {&PlatformFeatureInterface::getPortGroup}(portGroupId, info)) {
        QVR_LOG_INFO(logger(), "multi device ping: invalid port group").addLong("portGroupID", portGroupId);
        return;
    }
    // Restores the thread's namespace on every return below, including when the switch fails.
    ReturnToNamespace back;
    if (!setNamespace(info.ovl_ns))
        return;
    OPing ping(AF_INET);
    ping.setTimeout(pingTimeoutSeconds());
    ping.setDevice(info.bridge_device);
    for (auto id = ids.begin(); id != ids.end();) {
        auto result = deviceResults->find(*id);
        if (result == deviceResults->end()) {
            // Drops ids whose device has left the results, so that only known addresses are added
            // as hosts.
            id = ids.erase(id);
            continue;
        }
        ping.addHost(result->second.ip);
        ++id;
    }
    ping.run();
    std::map<std::string, int> rtts;
    ping.getResults(rtts);
    // Every device is checked against this group's answers, not only the ones pinged here. Across
    // several groups, an answer within the threshold always wins, rtt_exceeded replaces only an
    // empty status or timed_out, and timed_out fills only an empty status.
    for (auto& [id, result] : *deviceResults) {
        auto answer = rtts.find(result.ip);
        if (answer == rtts.end()) {
            QVR_LOG_TRACE(logger(), "ping RTT timed out")
                .addParam("namespace", info.ovl_ns)
                .addParam("ip", result.ip)
                .addParam("lastStatus", result.lastStatus);
            if (result.status.empty())
                result.status = "timed_out";
            continue;
        }
        result.rtt = answer->second;
        if (result.rtt > maxRttMs) {
            QVR_LOG_TRACE(logger(), "ping RTT exceeds threshold")
                .addParam("namespace", info.ovl_ns)
                .addLong("rtt", result.rtt)
                .addLong("max_rtt_ms", maxRttMs)
                .addParam("ip", result.ip)
                .addParam("lastStatus", result.lastStatus);
            if (result.status.empty() || result.status == "timed_out")
                result.status = "rtt_exceeded";
        } else {
            QVR_LOG_TRACE(logger(), "ping RTT OK")
                .addParam("namespace", info.ovl_ns)
                .addLong("rtt", result.rtt)
                .addParam("ip", result.ip)
                .addParam("lastStatus", result.lastStatus);
            // "repaired" is given only to a device whose problem was already reported as an event;
            // an unreported problem simply becomes rtt_ok.
            result.status = result.reported && isProblem(result.lastStatus) ? "repaired" : "rtt_ok";
        }
    }
}

void MultiDevicePingConfiguration::update(Monitor& monitor)
{
    if (!deviceResults)
        return;
    JsonArray* more = nullptr;
    for (auto& [id, result] : *deviceResults) {
        // This covers problems, an empty status and "repaired", so a repair is reported under the
        // event uid that is still open.
        if (result.status != "rtt_ok") {
            setDeviceEvent(result.eventUid, result.eventStart);
            const int64_t elapsed = (Clock::monotonicMicros() - result.eventStart) / 1000000;
            // Once past the event time, a record is made on every run for as long as the status is
            // not rtt_ok.
            if (monitor.eventSecs < elapsed) {
                QVR_LOG_TRACE(logger(), "MultiDevicePingConfiguration update")
                    .addLong("elapsed_secs", elapsed)
                    .addLong("event_secs", monitor.eventSecs)
                    .addParam("device", id);
                result.reported = true;
                JsonHash* record = makeDeviceEvent(id, result, monitor, elapsed);
                // The first record becomes the run's event, which takes ownership of it; any
                // further records are collected in the array that is attached as more_events.
                if (!event) {
                    event.reset(record);
                } else {
                    if (!more)
                        more = new JsonArray();
                    more->append(record);
                }
                reportPending = true;
            }
        }
        if (result.status == "rtt_ok" || result.status == "repaired") {
            // Closes the device's event. The next problem then gets a new uid and a new start time
            // from setDeviceEvent.
            result.reported = false;
            result.eventUid.clear();
        }
    }
    if (more)
        event->set("more_events", more);
    // The id may name a monitor of another type by now: the results then go
    // with this run.
    if (auto* ping = dynamic_cast<MultiDevicePingMonitor*>(&monitor))
        ping->setDeviceResults(std::move(deviceResults));
    deviceResults.reset();
}

// Only opens an event when none is open, so the start time persists across runs and the elapsed
// time keeps growing.
void MultiDevicePingConfiguration::setDeviceEvent(std::string& eventUid, int64_t& eventStart)
{
    if (!eventUid.empty())
        return;
    eventUid = newEventUid();
    eventStart = Clock::monotonicMicros();
    QVR_LOG_TRACE(logger(), "created new device event for monitor").addParam("uid", eventUid);
}

JsonHash* MultiDevicePingConfiguration::makeDeviceEvent(const std::string& id, const DevicePingResult& result,
                                                        const Monitor& monitor, int64_t elapsed)
{
    // The caller takes ownership of the returned record.
    auto* record = new JsonHash();
    record->setString("event_monitor_id", monitor.id);
    record->setString("device_id", id);
    record->setString("initial_time", eventTimeText(elapsed));
    record->setString("event_time", eventTimeText(0));
    record->setString("event_uid", result.eventUid);
    record->setString("status", result.status);
    record->set("rtt", new JsonNum(result.rtt));
    return record;
}

void registerMultiDevicePingMonitorType()
{
    // The run factory yields null for a monitor of any other class registered under this id.
    registerMonitorType("multi_ping", new MonitorRunConfigurationFactory([](Monitor& monitor) -> RunConfiguration* {
                            auto* ping = dynamic_cast<MultiDevicePingMonitor*>(&monitor);
                            return ping ? new MultiDevicePingConfiguration(*ping) : nullptr;
                        }),
                        new MonitorFactory([](const std::string& id, const JsonHash& config) -> Monitor* {
                            return new MultiDevicePingMonitor(id, config);
                        }));
}
