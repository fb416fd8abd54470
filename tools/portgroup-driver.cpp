// Drives the host network manager, which nothing in the daemon constructs
// yet: one manager runs the commands in order on a platform description and
// a channel configuration (channel name -> data, as the channel cache holds
// it), in which "OWN" stands for the device's own uid.
//
//   portgroup-driver PLATFORM_JSON CHANNELS_JSON COMMAND...
//     configure   build the port groups (namespaces, bridges, DHCP clients)
//     show        print the port groups and the interface listing
//     destroy     take the port groups down
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "chanmodel/M2DeviceConfig.h"
#include "common/FileUtils.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "device/PlatformConfig.h"
#include "hostnet/LinuxNetManager.h"

namespace {

int usage()
{
    std::fprintf(stderr, "usage: portgroup-driver PLATFORM_JSON CHANNELS_JSON configure|show|destroy...\n");
    return 2;
}

// The configuration with every "OWN" standing for the device's own uid, so
// that "nodrik:OWN:attributes" names the device's own channel.
JsonNode* parseChannels(std::string text)
{
    DeviceUtils::setDeviceIdentity("portgroup-driver");
    const std::string& own = DeviceUtils::getBHI_UID();
    for (size_t at = text.find("OWN"); at != std::string::npos; at = text.find("OWN", at + own.size()))
        text.replace(at, 3, own);
    return JsonUtil::parse(text);
}

void show(LinuxNetManager& manager, const PlatformConfig& platform)
{
    for (int32_t id : manager.getPortGroupIds()) {
        PortGroupInfo group;
        if (!manager.getPortGroup(id, group))
            continue;
        std::printf("port group %d: index %d ns %s bridge %s mac %s tap %s members", group.ovl_id, group.index,
                    group.ovl_ns.c_str(), group.bridge_device.c_str(), macToString(group.bridge_device_mac).c_str(),
                    group.tap_device.c_str());
        for (const std::string& member : group.device_ifs)
            std::printf(" %s", member.c_str());
        std::printf("\n");
    }
    std::vector<PortGroupInterface> interfaces;
    LinuxNetManager::getPortGroupInterfaces(&platform, interfaces);
    for (const PortGroupInterface& entry : interfaces)
        std::printf("interface %s role %s link %d ns %s\n", entry.ifname.c_str(), entry.role.c_str(), entry.linkId,
                    entry.ns.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    PlatformConfig platform;
    std::string platformText;
    std::string channelsText;
    if (!FileUtils::readFile(platformText, argv[1]).isOk() || !platform.load(platformText)) {
        std::fprintf(stderr, "portgroup-driver: cannot load %s\n", argv[1]);
        return 1;
    }
    std::unique_ptr<JsonNode> channels;
    if (FileUtils::readFile(channelsText, argv[2]).isOk())
        channels.reset(parseChannels(channelsText));
    if (!channels) {
        std::fprintf(stderr, "portgroup-driver: no device configuration in %s\n", argv[2]);
        return 1;
    }
    const M2DeviceConfig deviceConfig(*channels);

    NetManagerEnvironment environment = NetManagerEnvironment::system();
    environment.transparentMode = [] { return false; };
    environment.localOverlayAddress = [&deviceConfig](int family) { return deviceConfig.getLocalLsi(family); };
    LinuxNetManager manager(environment);
    for (int i = 3; i < argc; ++i) {
        const std::string command = argv[i];
        if (command == "configure") {
            if (!manager.configure(platform, false)) {
                std::fprintf(stderr, "portgroup-driver: configure failed\n");
                return 1;
            }
        } else if (command == "show") {
            show(manager, platform);
        } else if (command == "destroy") {
            manager.destroyConfig(&platform, nullptr);
        } else {
            return usage();
        }
    }
    return 0;
}
