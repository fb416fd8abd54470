#pragma once

#include "chanmodel/M2Config.h"
#include "netlink/Route.h"

#include <map>
#include <set>
#include <string>

// The device view that the devices feature and its route manager use: the
// device addresses reachable through each peer (by the peer's LSI or HIT),
// the private address of each own device, the static routes and single
// attribute values.
class M2DeviceConfig : public M2Config {
public:
    using DeviceRoutes = SubnetMap;

    explicit M2DeviceConfig(const JsonNode& config);
    ~M2DeviceConfig() override = default;

    // The LSI (AF_INET) or HIT (other families) of the peer hosting a
    // device-group member; empty when not found.
    std::string getLsi(const JsonNode& member, int family) const;
    std::string getLocalLsi(int family) const;
    // The value at a path of the device's attributes as text; empty for a
    // missing value, null, an object or an array.
    std::string getNodrikAttribute(const std::string& path) const;
    std::string getDeviceIp() const { return getNodrikAttribute("devices_basic/device_ip"); }
    std::string getDeviceNetmask() const { return getNodrikAttribute("devices_basic/device_netmask"); }
    const DeviceRoutes& getDeviceRoutes(int family) const { return getRemoteSubnets(family); }
    const std::map<std::string, Route>& getRoutes() const { return routes; }
    const std::map<std::string, std::string>& getPrivateAddresses() const { return privateAddresses; }

protected:
    std::map<std::string, std::string> privateAddresses;
    std::map<std::string, Route> routes;

private:
    void buildConfig();
    void addGroupMembers(const std::string& groupId, const JsonHash& ownDevices);
};
