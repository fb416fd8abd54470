// libFuzzer target for loading m2_cache, whose lines hold server-supplied
// channel names, markers and values. The input is the file's bytes. Beyond
// "no crash, no leak, no out-of-bounds read" it checks that a file that
// loads, once saved, loads again to the same instance id, channels, markers
// and values, and that a file that does not load leaves an empty store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "channels/M2MetadataStore.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "FuzzScratch.h"

namespace {

using fuzzscratch::check;

std::string scratchDir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A corrupt file is logged at ERROR: a line per input only slows the run.
    setDefaultLogLevel(BasicLog::FATAL);
    scratchDir = fuzzscratch::makeFolder("/tmp/m2cachefuzz.XXXXXX");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = scratchDir + "/m2_cache";
    const std::string output = scratchDir + "/m2_cache.saved";
    check(FileUtils::writeFile(input, data, size).isOk());

    M2::M2MetadataStore store(input);
    if (!store.load()) {
        check(store.channels().empty() && store.getInstanceId().empty());
        return 0;
    }
    check(!store.isDirty());
    for (const auto& [name, channel] : store.channels()) {
        check(!name.empty() && channel->isStale());
        for (const auto& [key, value] : channel->values())
            check(!M2ChannelMetadata::isRemoval(*value));
    }

    M2::M2MetadataStore copy(output);
    copy.setInstanceId(store.getInstanceId() + "x");
    copy.setInstanceId(store.getInstanceId());
    for (const auto& [name, channel] : store.channels())
        copy.update(name, *channel->toJson(true), channel->getMarker());
    copy.save();
    check(!copy.isDirty());

    M2::M2MetadataStore again(output);
    check(again.load());
    check(again.getInstanceId() == store.getInstanceId());
    check(again.channels().size() == store.channels().size());
    for (const auto& [name, channel] : store.channels()) {
        const M2ChannelMetadata* reloaded = again.find(name);
        check(reloaded && *reloaded == *channel && reloaded->getMarker() == channel->getMarker());
    }
    return 0;
}
