/*
 * Watches HIP tunnels to a set of peers. The peer map lives in the monitor between runs. Each run
 * configuration takes the map in its constructor, trims or extends it to the wanted peer ids, and
 * `exec` marks each peer up or down from the outgoing associations in "sadb.state". `update` then
 * turns each status change into an event and hands the map back, so statuses carry from one run to
 * the next. A run works on a map no monitor holds meanwhile.
 */
#include "linkmon/HipTunnelMonitor.h"

#include <sstream>

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/KeyValueFile.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "linkmon/MonitorServices.h"

QVR_FILE_LOGGER("map2")

namespace {

// Keeps empty fields: "peer:7:attributes" gives {"peer", "7", "attributes"}, and "a::b" gives
// {"a", "", "b"}.
std::vector<std::string> splitColons(const std::string& name)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t colon; (colon = name.find(':', start)) != std::string::npos; start = colon + 1)
        fields.push_back(name.substr(start, colon - start));
    fields.push_back(name.substr(start));
    return fields;
}

} // namespace

HipTunnelMonitor::HipTunnelMonitor(const std::string& id, const JsonHash& config)
    : Monitor(id, config), peers(std::make_unique<HipTunnelPeers>())
{
    // Set after the Monitor constructor has read the configuration, so this value replaces any
    // frequency read there.
    freq = 30;
}

HipTunnelRunConfiguration::HipTunnelRunConfiguration(HipTunnelMonitor& monitor)
    : RunConfiguration(monitor.id), peers(monitor.takePeers())
{
    // takePeers hands over null when no map was given back; the run then starts empty, every peer
    // is added afresh with an empty lastStatus, and no event is raised for its first status.
    if (!peers)
        peers = std::make_unique<HipTunnelPeers>();
    std::vector<std::string> ids;
    // A configuration without "params/hipservice_ids" as an array falls back to every peer channel
    // instead.
    const JsonNode* listed = monitor.config ? monitor.config->getPath("params/hipservice_ids") : nullptr;
    if (listed != nullptr && listed->asArrayConst() != nullptr) {
        // Each id names a peer channel, so it follows the one peer-id rule:
        // read as an int, 4294967308 would watch peer 12, and so would 12.9.
        for (const JsonNode* element : *listed->asArrayConst()) {
            if (std::string id = M2Utils::peerIdText(element); !id.empty())
                ids.push_back(std::move(id));
            else
                QVR_LOG_WARNING(logger(), "refusing a peer id from the server")
                    .addParam("monitor", monitorId)
                    .addParam("field", "params/hipservice_ids")
                    .addParam("value", element ? element->toJson() : std::string("null"));
        }
    } else {
        MonitorServices& services = MonitorServices::get();
        std::map<std::string, std::unique_ptr<JsonNode>> channels;
        services.collectChannels("peer", "attributes", channels);
        const std::string own = services.getLocalPeerId();
        for (const auto& [name, data] : channels) {
            std::vector<std::string> fields = splitColons(name);
            // Only three-field channel names count, field 1 being the peer id; this device's own
            // peer is skipped.
            if (fields.size() == 3 && fields[1] != own)
                ids.push_back(fields[1]);
        }
    }
    buildPeerList(ids);
}

void HipTunnelRunConfiguration::buildPeerList(const std::vector<std::string>& ids)
{
    const std::set<std::string> wanted(ids.begin(), ids.end());
    // Peers no longer wanted are erased; kept peers keep status and lastStatus, so a change across
    // runs is still seen.
    for (auto it = peers->begin(); it != peers->end();) {
        if (wanted.count(it->first) == 0) {
            QVR_LOG_TRACE(logger(), "Removing peer from HIPtunnel monitor")
                .addParam("monitor", monitorId)
                .addParam("peerID", it->first);
            it = peers->erase(it);
        } else {
            ++it;
        }
    }
    // Duplicated ids are harmless: count is nonzero after the first add.
    for (const std::string& id : ids)
        if (peers->count(id) == 0)
            addPeer(id);
}

void HipTunnelRunConfiguration::addPeer(const std::string& id)
{
    const std::string hit = MonitorServices::get().getString(M2Utils::peerChannel(id), "hit");
    QVR_LOG_TRACE(logger(), "Adding peer to HIPtunnel monitor").addParam("monitor", monitorId).addParam("peerID", id);
    // A peer without a "hit" is not added and so is not watched; since it is still missing, the
    // next run tries again.
    if (!hit.empty())
        peers->emplace(id, HipTunnelPeer(id, hit));
}

std::set<std::string> HipTunnelRunConfiguration::activeHits(const std::string& text)
{
    KeyValueMap entries;
    std::istringstream in(text);
    parseKeyValueStream(in, entries);
    // Keys in byte order put an association's ".dir" before its ".dst_hit".
    std::set<std::string> hits;
    bool outgoing = false;
    // Example: "1.dir=out", then "1.dst_hit=H1", then "2.dir=in", then "2.dst_hit=H2" gives {H1}.
    // `outgoing` carries over from the last ".dir" key read.
    for (const auto& [key, value] : entries) {
        if (key.ends_with(".dir"))
            outgoing = value == "out";
        else if (key.ends_with(".dst_hit") && outgoing)
            hits.insert(value);
    }
    return hits;
}

std::set<std::string> HipTunnelRunConfiguration::readActiveSADB()
{
    std::string text;
    // An unreadable file gives an empty set, so exec then marks every peer "tunnel_down".
    if (!FileUtils::readFile(text, DeviceUtils::getStatePath("sadb.state")).isOk()) {
        QVR_LOG_DEBUG(logger(), "Hip Tunnel Monitor: unable to read SADB associations");
        return {};
    }
    return activeHits(text);
}

void HipTunnelRunConfiguration::exec()
{
    const std::set<std::string> hits = readActiveSADB();
    for (auto& [id, peer] : *peers) {
        peer.lastStatus = peer.status;
        // HITs are compared as exact strings.
        peer.status = hits.count(peer.hit) ? "tunnel_up" : "tunnel_down";
    }
}

void HipTunnelRunConfiguration::update(Monitor& monitor)
{
    for (auto& [id, peer] : *peers) {
        // An empty lastStatus (first run for the peer) never raises an event.
        if (!peer.lastStatus.empty() && peer.lastStatus != peer.status) {
            QVR_LOG_TRACE(logger(), "HIP tunnel monitor state change")
                .addParam("peerID", id)
                .addParam("lastStatus", peer.lastStatus)
                .addParam("status", peer.status);
            peer.eventUid = newEventUid();
            reportPending = true;
            addEvent(monitor.id, peer);
        } else {
            // Unchanged peers lose last run's uid, so a uid is only present on the run that
            // reported it.
            peer.eventUid.clear();
        }
    }
    // The id may name a monitor of another type by now (removed and made
    // again during the run): the peers then go with this run.
    if (auto* tunnel = dynamic_cast<HipTunnelMonitor*>(&monitor))
        tunnel->setPeers(std::move(peers));
}

void HipTunnelRunConfiguration::addEvent(const std::string& id, const HipTunnelPeer& peer)
{
    auto* record = new JsonHash();
    record->setString("event_monitor_id", id);
    record->setString("peer_id", peer.peerId);
    record->setString("initial_time", eventTimeText(0));
    record->setString("event_time", eventTimeText(0));
    record->setString("event_uid", peer.eventUid);
    record->setString("status", peer.status);
    // The first change of the run becomes `event`; later ones go into its "more_events" array,
    // created on first need, so one event carries all changes.
    if (!event) {
        event.reset(record);
        return;
    }
    JsonArray* more = event->getArray("more_events");
    if (more == nullptr) {
        more = new JsonArray();
        event->set("more_events", more);
    }
    more->append(record);
}

void registerHipTunnelMonitorType()
{
    // The run factory returns null when the monitor under the id is not a HipTunnelMonitor.
    registerMonitorType("hip_tunnel", new MonitorRunConfigurationFactory([](Monitor& monitor) -> RunConfiguration* {
                            auto* tunnel = dynamic_cast<HipTunnelMonitor*>(&monitor);
                            return tunnel ? new HipTunnelRunConfiguration(*tunnel) : nullptr;
                        }),
                        new MonitorFactory([](const std::string& id, const JsonHash& config) -> Monitor* {
                            return new HipTunnelMonitor(id, config);
                        }));
}
