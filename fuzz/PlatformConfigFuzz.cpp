// libFuzzer target for the platform description and the high-availability
// settings, both written from what the management server sends. Beyond "no
// crash, no leak, no out-of-bounds read" it checks that the validation's error
// record and the HA record's JSON always parse back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/JsonUtil.h"
#include "device/HAConfig.h"
#include "device/PlatformConfig.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The parser refuses the \u0000 that the writer makes of a NUL in a text.
bool containsEscapedNul(const std::string& json)
{
    return json.find("\\u0000") != std::string::npos;
}

void exerciseViews(const PlatformConfig& config)
{
    std::vector<PlatformLink> links;
    config.getLinks(links);
    std::vector<Route> routes;
    std::vector<PlatformIpConfig> ipConfigs;
    for (const PlatformLink& link : links) {
        check(link.getOrdinal(config) >= 1);
        link.getRoutes(routes);
        link.getIpConfigs(ipConfigs);
        for (const PlatformIpConfig& ipConfig : ipConfigs)
            ipConfig.getDnsText();
    }
    std::vector<std::string> removed;
    PlatformConfig empty;
    config.getRemovedVlanInterfaces(empty, removed);
    check(!config.linksOfRoleChanged(config, "device"));
    config.nextLinkId();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);

    PlatformConfig config;
    if (config.load(input)) {
        exerciseViews(config);
        config.validate();
        std::string errors = config.getErrorsJson();
        if (!containsEscapedNul(errors)) {
            std::unique_ptr<JsonNode> parsed(JsonUtil::parse(errors));
            check(parsed != nullptr);
        }
    }

    JsonHash object;
    if (JsonUtil::parseInto(input, object)) {
        HAConfig ha(object);
        std::string text = ha.toString();
        if (!containsEscapedNul(text)) {
            JsonHash written;
            check(JsonUtil::parseInto(text, written));
            check(written.getString("ha_id") == ha.getHaId());
        }
    }
    return 0;
}
