// libFuzzer target for what the channel cache derives from server data: the
// input is one JSON object {channel: data} (a "$" stands for the device's own
// uid, so that its own channels and an HA pairing are easy to reach). The
// channels fill a fresh cache, which then computes the dynamic channels,
// builds the configurations (rewritten for an HA role when the "ha" channel
// makes one), rewrites a delta of every channel and purges. Beyond "no crash,
// no leak, no undefined behaviour" it checks that every wanted name is a
// whole channel name, every wanted peer channel a plain 32-bit peer id, that
// a delta keeps at most its one member, and that a purge keeps only wanted or
// non-dynamic channels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "chanmodel/M2Utils.h"
#include "channels/M2Cache.h"
#include "common/BasicLog.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "FuzzScratch.h"

namespace {

using fuzzscratch::check;

std::string scratchDir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setDefaultLogLevel(BasicLog::FATAL);
    scratchDir = fuzzscratch::deviceFolder("/tmp/m2dynamicfuzz.XXXXXX");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    const std::string& ownUid = DeviceUtils::getBHI_UID();
    for (size_t at = input.find('$'); at != std::string::npos; at = input.find('$', at + ownUid.size()))
        input.replace(at, 1, ownUid);
    std::unique_ptr<JsonNode> parsed(JsonUtil::parse(input));
    const JsonHash* channels = parsed ? parsed->asHash() : nullptr;
    if (!channels)
        return 0;

    M2::M2Cache cache(nullptr);
    cache.reset();
    for (const auto& [name, value] : channels->entries())
        if (const JsonHash* values = value->asHash())
            cache.update(name, *values, "m");

    std::set<std::string> wanted;
    cache.calculateDynamicChannels(wanted);
    for (const std::string& name : wanted) {
        std::string kind, id, suffix;
        check(M2Utils::parseChannel(name, kind, id, suffix) && !kind.empty() && !suffix.empty());
        int32_t peerId = 0;
        if (kind == "peer")
            check(M2::M2Cache::parsePeerId(id, peerId) && suffix == "attributes");
    }

    cache.setState(M2::CACHE_COMPLETE);
    cache.scheduleConfigUpdate(M2::UPDATE_POLICY | M2::UPDATE_OVERLAY | M2::UPDATE_WIFI, true);
    const std::unique_ptr<JsonHash> overlay = cache.getOverlayConfig();
    check(overlay != nullptr);

    for (const auto& [name, value] : channels->entries()) {
        JsonHash delta;
        delta.set(name, value->clone());
        cache.transformHADeltaUpdate(delta, name);
        check(delta.size() <= 1);
    }

    cache.purgeDynamicChannels(wanted);
    std::map<std::string, std::unique_ptr<JsonNode>> kept;
    cache.collectChannels("", "", kept);
    for (const auto& [name, value] : kept)
        check(wanted.count(name) != 0 || !M2::M2Cache::isDynamicChannel(name, cache.isManaged()));
    return 0;
}
