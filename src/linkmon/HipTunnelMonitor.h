#pragma once

// The HIP tunnel monitor: whether this device has an outgoing security
// association to each of a set of peers, from the datapath's "sadb.state",
// with one event per tunnel that came up or went down. Registered as the
// monitor type "hip_tunnel".

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "linkmon/Monitor.h"

struct HipTunnelPeer {
    HipTunnelPeer(std::string peerId, std::string hit) : peerId(std::move(peerId)), hit(std::move(hit)) {}

    std::string peerId;
    std::string hit;
    std::string status;
    std::string lastStatus;
    std::string eventUid;
};

using HipTunnelPeers = std::map<std::string, HipTunnelPeer>;

class HipTunnelMonitor : public Monitor {
public:
    // Runs every 30 s whatever the first configuration says.
    HipTunnelMonitor(const std::string& id, const JsonHash& config);

    std::unique_ptr<HipTunnelPeers> takePeers() { return std::move(peers); }
    void setPeers(std::unique_ptr<HipTunnelPeers> map) { peers = std::move(map); }

private:
    std::unique_ptr<HipTunnelPeers> peers;
};

class HipTunnelRunConfiguration : public RunConfiguration {
public:
    // Under the manager lock: takes the monitor's peers for the run.
    explicit HipTunnelRunConfiguration(HipTunnelMonitor& monitor);

    void exec() override;
    void update(Monitor& monitor) override;

    // The destination HITs of the outgoing associations in a "sadb.state"
    // text.
    static std::set<std::string> activeHits(const std::string& text);

private:
    void buildPeerList(const std::vector<std::string>& ids);
    void addPeer(const std::string& id);
    std::set<std::string> readActiveSADB();
    void addEvent(const std::string& monitorId, const HipTunnelPeer& peer);

    std::unique_ptr<HipTunnelPeers> peers;
};

void registerHipTunnelMonitorType();
