// libFuzzer target for pushed channel updates: the first line of the input is
// the channel name, the rest the update's JSON object. Each update is
// classified and stored in a fresh channel cache, twice. Beyond "no crash, no leak, no
// out-of-bounds read" it checks that removal requests are never stored, that
// a peer's underlay address is dropped when the server publishes it, and
// that the configuration text of the cache is one JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "chanmodel/M2Utils.h"
#include "channels/M2Cache.h"
#include "channels/M2ClientHooks.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "FuzzScratch.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"

namespace {

using fuzzscratch::check;

std::string scratchDir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A corrupt file is logged at ERROR: a line per input only slows the run.
    setDefaultLogLevel(BasicLog::FATAL);
    scratchDir = fuzzscratch::deviceFolder("/tmp/m2updatefuzz.XXXXXX");
    M2ClientHooks hooks;
    hooks.hasServerCapability = [](const std::string& path) { return path == "oru_publish/underlay_ips"; };
    installM2ClientHooks(hooks);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    if (newline == std::string::npos)
        return 0;
    const std::string channel = input.substr(0, newline);
    std::unique_ptr<JsonNode> parsed(JsonUtil::parse(std::string_view(input).substr(newline + 1)));
    JsonHash* update = parsed ? parsed->asHash() : nullptr;
    if (!update)
        return 0;

    // A fresh cache per input: the update first meets an absent channel,
    // then, applied again, the stored one.
    M2::M2Cache cache(nullptr);
    cache.reset();
    for (int pass = 0; pass < 2; ++pass) {
        const M2::UpdateFlags flags = cache.classifyUpdate(channel, *update);
        check(flags != 0);
        if ((flags & M2::UPDATE_UNDERLAY) && M2Utils::matchChannel(channel, "peer", "", "attributes"))
            check(update->get("underlay_ip") == nullptr);
        cache.update(channel, *update, "m");
        const std::unique_ptr<JsonHash> stored = cache.getChannelData(channel);
        for (const auto& [key, value] : stored->entries())
            check(!M2ChannelMetadata::isRemoval(*value));
        std::unique_ptr<JsonNode> config(JsonUtil::parse(cache.getConfigJson({})->toJson()));
        check(config && config->asHash());
    }
    return 0;
}
