// The local port groups ("bridge_up", published in ovl_info), the mapping of
// LAN subnets to port groups, and LAN device discovery.
#include <sstream>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigPlugin.h"

QVR_FILE_LOGGER("plugin")

void HipConfigPlugin::bridgeUp(const JsonArray* portGroupList)
{
    RwLockGuard hold(&hipCfgLock, true);
    if (portGroupList != nullptr) {
        portGroups.clear();
        for (const JsonNode* element : *portGroupList)
            portGroups.emplace_back(*element);
        writeOvlInfo();
    }
    discovery->setGatewayMac();
}

void HipConfigPlugin::writeOvlInfo()
{
    std::ostringstream text;
    for (const BridgePortGroup& group : portGroups) {
        std::string interfaces;
        for (const std::string& name : group.device_ifs)
            interfaces += (interfaces.empty() ? "" : ",") + name;
        text << group.index << ".link_id=" << group.ovl_id << '\n'
             << group.index << ".ns=" << group.ovl_ns << '\n'
             << group.index << ".bridge_device=" << group.bridge_device << '\n'
             << group.index << ".tap_device=" << group.tap_device << '\n'
             << group.index << ".mac=" << macToString(group.bridge_device_mac) << '\n'
             << group.index << ".interfaces=" << interfaces << '\n'
             << group.index << ".snat=" << (group.snat ? "true" : "false") << '\n';
    }
    std::string path = DeviceUtils::getStatePath("ovl_info");
    // Temporary file and rename: readers never see half a file, and a failure
    // leaves the previous one and is said.
    FileResult result = FileUtils::writeFileAtomic(path, text.str(), 0644, false);
    if (!result.isOk())
        QVR_LOG_ERROR(logger(), "Problem writing state file")
            .addParam("path", path)
            .addParam("operation", result.operation);
}

void HipConfigPlugin::setPortGroupMapping(const JsonArray* map)
{
    if (map == nullptr)
        return;
    {
        RwLockGuard hold(&hipCfgLock, true);
        portGroupMap.set(*map);
    }
    clearPolicyCache();
}

void HipConfigPlugin::getPortGroupsForAddress(const IpAddr& address, std::set<int>& out) const
{
    portGroupMap.lookup(address, out);
}

void HipConfigPlugin::managed()
{
    if (!discovery->isEnabled())
        return;
    RwLockGuard hold(&hipCfgLock, true);
    discovery->clear();
}

void HipConfigPlugin::setDeviceDiscoveryEnabled(bool enabled)
{
    // The caller holds hipCfgLock exclusive: switching off empties the table
    // that datapath threads fill under it.
    discovery->setEnabled(enabled);
}

void HipConfigPlugin::reportDiscoveredDevices()
{
    if (!discovery->isEnabled())
        return;
    RwLockGuard hold(&hipCfgLock, true);
    if (_ha_mode == HA_MODE_SECONDARY && !_ha_active)
        return;
    discovery->reportDevices();
}

void HipConfigPlugin::discoveredLegacyNode(int portGroupId, const IpAddr& source, const MacAddr& sourceMac)
{
    // Both checks come before the exclusive lock, which stops every other
    // datapath thread's policy check while it is held.
    if (!discovery->isEnabled() || !discovery->admit())
        return;
    RwLockGuard hold(&hipCfgLock, true);
    if (_ha_mode == HA_MODE_SECONDARY && !_ha_active)
        return;
    int index = portGroupId - 1;
    if (index < 0 || size_t(index) >= portGroups.size()) {
        QVR_LOG_WARNING(logger(), "Unable to discover device: invalid port group")
            .addLong("port_group_id", portGroupId);
        return;
    }
    discovery->add(portGroups[size_t(index)].ovl_id, source, sourceMac);
}
