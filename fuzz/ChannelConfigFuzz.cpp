// libFuzzer target for the configuration the management server sends: the
// device views, the policy sets, overlay and VLAN attributes and bridge port
// groups built from it. "OWN" in the input stands for the device's own uid so
// that the fuzzer reaches the device's channels. Beyond "no crash, no leak"
// it checks that every policy item's text parses back as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "chanmodel/M2DeviceConfig.h"
#include "chanmodel/M2PolicyConfig.h"
#include "chanmodel/M2Utils.h"
#include "chanmodel/OverlayNetwork.h"
#include "common/BasicLog.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "hipcfg/BridgePortGroup.h"
#include "hipcfg/NodrikConfig.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void exercisePolicies(const M2PolicyConfig::PolicyMap& map)
{
    for (const auto& [uid, items] : map) {
        NodrikConfig record(uid);
        for (const auto& [key, item] : items) {
            std::unique_ptr<JsonNode> back(JsonUtil::parse(item.toString()));
            check(back != nullptr && back->getString("ovl_id") == item.getOvlId());
            record.getOverlayPolicies().insert(item);
            record.matchPolicy(item.getOvlId(), item.getAddress(), item.getDgSrc(), false);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        setDefaultLogLevel(BasicLog::FATAL);
        DeviceUtils::setDeviceIdentity("fuzz-device");
        return true;
    }();
    (void)quiet;
    std::string text(reinterpret_cast<const char*>(data), size);
    const std::string& own = DeviceUtils::getBHI_UID();
    for (size_t at = text.find("OWN"); at != std::string::npos; at = text.find("OWN", at + own.size()))
        text.replace(at, 3, own);
    std::unique_ptr<JsonNode> config(JsonUtil::parse(text));
    if (!config)
        return 0;

    M2DeviceConfig device(*config);
    device.getDeviceIp();
    device.getLocalLsi(AF_INET);
    M2PolicyConfig policy(*config);
    exercisePolicies(policy.getOverlayPolicies());
    exercisePolicies(policy.getBlockPolicies());

    for (const auto& [name, attributes] : M2Utils::queryChannels(*config, "overlay:", "", ":attributes")) {
        OverlayNetwork network(M2Utils::channelId(name), *attributes);
        for (uint16_t tci : {uint16_t(0), uint16_t(0x2064), uint16_t(0xFFFF)})
            network.getVlanPolicy().allows(tci);
        network.getVlanPolicy().toString();
    }
    if (const JsonArray* groups = config->getArray("port_groups")) {
        for (const JsonNode* element : *groups) {
            hipcfg_port_group record;
            BridgePortGroup(*element).toEngineRecord(record);
            check(record.tap_device[HIPCFG_PORT_GROUP_NAME] == '\0');
        }
    }
    return 0;
}
