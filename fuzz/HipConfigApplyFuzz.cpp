// libFuzzer target for applying a configuration from the management server
// to the plug-in (no identity loaded): the device table, the engine tables
// and the look-ups on them. "OWN" in the input stands for the device's own
// uid. Beyond "no crash, no leak" it checks that every allowed pair is
// ordered and every peer record complete, and runs the engine's look-ups on
// each peer's LSI and HIT.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/BasicLog.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "hip/hip_cfg.h"
#include "hipcfg/HipConfigPlugin.h"
#include "FuzzPlugin.h"
#include "hipcfg/hipcfg_identity.h"

namespace {

using fuzzsupport::check;

HipConfigPlugin& plugin()
{
    return fuzzsupport::plugin("/tmp/hipconfig-fuzz.XXXXXX");
}

void checkTables()
{
    hip_hit first[64], second[64];
    int pairs = hipcfg_peers_allowed(first, second, 64);
    for (int i = 0; i < pairs; ++i)
        check(hit_cmp(first[i], second[i]) < 0);
    PeerRecord* records = nullptr;
    int count = hipcfg_getPeerNodes(&records);
    for (int i = 0; i < count; ++i) {
        check(records[i].r1_gen_counter == 10 && records[i].name[sizeof records[i].name - 1] == '\0');
        uint32_t lsi = 0;
        hit_to_lsi(&lsi, records[i].hit);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        memcpy(&address.sin_addr, &lsi, sizeof lsi);
        hip_hit owner {};
        hipcfg_deviceAddressToHit(reinterpret_cast<sockaddr*>(&address), &owner);
        sockaddr_storage locators[4];
        check(hipcfg_nodrik2Llip(reinterpret_cast<sockaddr*>(&address), locators, 4, 1) >= 0);
        hipcfg_verifyCert(nullptr, records[i].hit);
    }
    free(records);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HipConfigPlugin& instance = plugin();
    std::string text(reinterpret_cast<const char*>(data), size);
    const std::string& own = DeviceUtils::getBHI_UID();
    for (size_t at = text.find("OWN"); at != std::string::npos; at = text.find("OWN", at + own.size()))
        text.replace(at, 3, own);
    std::unique_ptr<JsonNode> config(JsonUtil::parse(text));
    if (!config)
        return 0;
    instance.handleConfig(config.get());
    checkTables();
    return 0;
}
