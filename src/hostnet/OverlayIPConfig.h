#pragma once

// The addressing of the host network manager's port groups, computed from
// platform.json and the device configuration the management server pushes:
// the addresses each bridge carries, the routes each namespace holds, and
// which port groups each device of the overlay belongs to. Changes nothing
// on the host.

#include <cstdint>
#include <map>

#include "hostnet/LinuxNetManager.h"
#include "netlink/Route.h"

class M2DeviceConfig;
class PlatformConfig;

class OverlayIPConfig {
public:
    // Rewrites deviceAssignments.
    void createConfig(const PlatformConfig& platform, const M2DeviceConfig& deviceConfig,
                      const std::map<int32_t, PortGroupInfo>& portGroups, DeviceAssignments& deviceAssignments);
    void generateCustomRoutes(const PlatformConfig& platform, const M2DeviceConfig& deviceConfig,
                              const std::map<int32_t, PortGroupInfo>& portGroups);
    void generatePortGroupAssignment(const PlatformConfig& platform, const M2DeviceConfig& deviceConfig,
                                     DeviceAssignments& deviceAssignments);
    void generateLocalRoutes(const DeviceAssignments& deviceAssignments, int32_t id);
    void generateRemoteRoutes(const M2DeviceConfig& deviceConfig, int32_t id);
    bool validate() const { return true; }
    // An existing name keeps its prefix.
    void addExtraAddresses(const PortGroupAddresses& extraAddresses);

    bool valid = false;
    IpPrefix lsi;
    IpPrefix lsi6;
    PortGroupAddresses ovl_addrs;
    std::map<int32_t, RouteTable> custom_routes;
    std::map<int32_t, RouteTable> local_routes;
    std::map<int32_t, RouteTable> remote_routes;

private:
    // The address text of a named bridge address of the port group, "" when absent.
    std::string addressOf(int32_t id, const char* name) const;
    void dump() const;
};
