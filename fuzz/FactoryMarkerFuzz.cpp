// libFuzzer target for the factory-reset marker: the input is the marker's
// text. Only a marker without words resets the device; two words are only
// reported as done; any other count is reported again and never resets.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzScratch.h"
#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "device/DeviceUtils.h"
#include "services/ApplianceEnvironment.h"
#include "services/FactoryResetFeature.h"

namespace {

using fuzzscratch::check;

std::string scratchDir;
int published = 0;
int resets = 0;

bool hasWords(const std::string& text)
{
    for (unsigned char c : text)
        if (!isspace(c))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    scratchDir = fuzzscratch::deviceFolder("/tmp/markerfuzz.XXXXXX");
    setenv("QVR_LOCK_DIR", (scratchDir + "/lock/").c_str(), 1);
    setenv("QVR_APPLIANCE_ROOT", (scratchDir + "/root").c_str(), 1);
    // No installation script is found, so none runs.
    setenv("PATH", (scratchDir + "/none").c_str(), 1);
    FileUtils::makeDir(scratchDir + "/root", 0700);
    FileUtils::makeDir(scratchDir + "/root/etc", 0700);
    ApplianceEnvironment environment;
    environment.publishFactoryReset = [](bool) {
        ++published;
        return published % 2 == 0;
    };
    environment.disconnect = [](bool) {};
    environment.connect = [] {};
    environment.clearCache = [] { ++resets; };
    environment.run = [](const std::string&, const std::vector<std::string>&, std::string*) { return 0; };
    environment.sleepSeconds = [](unsigned) {};
    setApplianceEnvironment(environment);
    DeviceUtils::setRestartHook([](const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string marker = DeviceUtils::getConfigPath("factory_reset");
    check(FileUtils::writeFile(marker, data, size).isOk());
    FactoryResetFeaturePluggableImpl& feature = factoryResetFeature();
    feature.forget();
    const int publishedBefore = published;
    const int resetsBefore = resets;
    feature.doPeriodic();

    const size_t words = markerWordCount(text);
    check((words == 0) == !hasWords(text));
    check((resets != resetsBefore) == (words == 0));
    check((published != publishedBefore) == (words != 2));
    std::string after;
    check(FileUtils::readFile(after, marker).isOk());
    // A reset or a confirmed report leaves "reset" with or without the time.
    if (words == 0 || published % 2 == 0)
        check(words == 2 ? after == text : markerWordCount(after) >= 1 && after.rfind("reset", 0) == 0);
    else
        check(after == text);
    return 0;
}
