#pragma once

// LAN hosts seen on the local port groups that no device mapping covers (or
// covers only as another device's address), recorded once each for the
// management server's "device_events" report. Enabled by the capability
// "devices".
//
// The per-frame check reaches add() from datapath threads, so nothing on that
// path lists interfaces: the own IPv4 addresses are refreshed on the
// configuration thread (bridge up, enabling, reports). A LAN host that sprays
// sources could otherwise grow the table without end and hold the model lock
// for every frame: the table has a bound and sightings a rate.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "device/NetInterface.h"
#include "netlink/IpAddr.h"
#include "netlink/MacAddr.h"

struct DiscoveredDevice {
    int32_t linkId = 0; // reported as "port_group_id"
    IpAddr address;
    MacAddr mac; // zero when the frame carried the overlay interface's own MAC
    int64_t reportedAt = 0; // monotonic micros of the report that listed it
};

class DeviceDiscovery {
public:
    using InterfaceLister = std::function<void(std::vector<NetInterface>& list, bool ipv4Only)>;

    static constexpr size_t kMaxDevices = 4096;
    static constexpr int kMaxSightingsPerSecond = 100;
    static constexpr int32_t kReportIntervalSeconds = 10;

    // Enabled by the capability "devices"; interfaces from the host.
    DeviceDiscovery();
    DeviceDiscovery(bool enabled, InterfaceLister lister);
    virtual ~DeviceDiscovery() = default;

    // false also forgets every recorded host.
    void setEnabled(bool enabled);
    bool isEnabled() const { return enabled.load(std::memory_order_relaxed); }

    // Whether one more sighting may be examined in this second; lock-free, so
    // the datapath asks before taking the model lock.
    bool admit();

    // The caller holds the model lock exclusive for these.
    void add(int32_t linkId, const IpAddr& address, const MacAddr& mac);
    bool isReportable(const IpAddr& address) const;
    bool isGatewayMac(const MacAddr& mac) const { return mac == gatewayMac; }
    // The MAC of "hip0" again, and the own IPv4 addresses.
    void setGatewayMac();
    void refreshLocalAddresses();
    // Sends the hosts not listed before, at most once per interval.
    void reportDevices();
    void clear() { devices.clear(); }
    const std::map<std::string, DiscoveredDevice>& getDevices() const { return devices; }

private:
    InterfaceLister listInterfaces;
    std::atomic<bool> enabled;
    int64_t lastReport = 0;
    std::map<std::string, DiscoveredDevice> devices;
    MacAddr gatewayMac;
    std::set<std::string> localAddresses;
    bool fullLogged = false;
    std::atomic<int64_t> sightingSecond {0};
    std::atomic<int> sightings {0};
};
