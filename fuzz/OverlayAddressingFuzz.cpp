// libFuzzer target for the port groups' addressing: an arbitrary device
// configuration and platform description (the input split at the first NUL)
// into OverlayIPConfig::createConfig, with and without the platform
// capability. Beyond "no crash, no leak" it checks that every route computed
// has a target and every device assignment usable prefixes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "channels/M2ClientHooks.h"
#include "chanmodel/M2DeviceConfig.h"
#include "common/JsonUtil.h"
#include "device/PlatformConfig.h"
#include "hostnet/OverlayIPConfig.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkTables(const std::map<int32_t, RouteTable>& tables)
{
    for (const auto& [id, table] : tables)
        for (const auto& [length, route] : table)
            check(!route.getTarget().empty() && route.prefixLength() == length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    std::unique_ptr<JsonNode> channels(JsonUtil::parse(input.substr(0, split)));
    if (!channels)
        return 0;
    PlatformConfig platform;
    if (split != std::string::npos)
        platform.load(input.substr(split + 1));
    const M2DeviceConfig deviceConfig(*channels);

    std::map<int32_t, PortGroupInfo> portGroups;
    std::vector<PlatformLink> links;
    platform.getLinks(links);
    for (const PlatformLink& link : links)
        portGroups[link.getId()].ovl_id = link.getId();
    portGroups[1].ovl_id = 1;

    const bool capability = size % 2 == 0;
    M2ClientHooks hooks;
    hooks.hasServerCapability = [capability](const std::string&) { return capability; };
    installM2ClientHooks(hooks);
    OverlayIPConfig config;
    DeviceAssignments assignments;
    config.createConfig(platform, deviceConfig, portGroups, assignments);
    installM2ClientHooks({});

    checkTables(config.custom_routes);
    checkTables(config.local_routes);
    checkTables(config.remote_routes);
    for (const auto& [length, entry] : assignments)
        check(entry.ip.isSet() && entry.ip_priv.isSet());
    return 0;
}
