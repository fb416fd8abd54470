// libFuzzer target for monitor configuration from the server: the input is a
// JSON object {"id": <monitor object>, ...} followed, after a newline, by a
// JSON array of ids to keep. Beyond "no crash", a monitor whose "freq_s" is a
// number below 10, however large its magnitude, is never left enabled ("mm"
// shows the state).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzScratch.h"
#include "common/FileUtils.h"
#include "common/JsonUtil.h"
#include "linkmon/MonitorFeature.h"

namespace {

MonitorFeaturePluggableImpl* feature = nullptr;
std::string scratchDir;

// Below 10 both as a number and as its leading whole number: the manager
// reads the period the second way ("10e-5" is a period of 10 s), and the
// value itself may be far outside 32 bits.
bool belowTen(const std::string& text)
{
    return std::strtod(text.c_str(), nullptr) < 10 && std::strtoll(text.c_str(), nullptr, 10) < 10;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    scratchDir = fuzzscratch::makeFolder("/tmp/monfuzz.XXXXXX");
    setenv("QVR_STATE_DIR", (scratchDir + "/").c_str(), 1);
    feature = new MonitorFeaturePluggableImpl();
    KeyValueMap settings {{"mm.debug", "true"}, {"max_monitor_threads", "0"}};
    // No scheduler: only the configuration paths are under test.
    feature->registerMonitorType("fuzz", nullptr, new MonitorFactory([](const std::string& id, const JsonHash& c) {
                                     return new Monitor(id, c);
                                 }));
    feature->initialize(settings, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Each input starts from no monitors, so that a finding replays alone.
    feature->removeMonitorsByPrefix("");
    const size_t newline = input.find('\n');
    std::unique_ptr<JsonNode> monitors(JsonUtil::parse(input.substr(0, newline)));
    if (monitors && monitors->asHash()) {
        // Ids with line breaks could spell another monitor's line in "mm".
        bool plainIds = true;
        for (const auto& [id, node] : monitors->asHash()->entries())
            plainIds = plainIds && id.find('\n') == std::string::npos;
        for (const auto& [id, node] : monitors->asHash()->entries()) {
            if (node == nullptr || node->asHash() == nullptr)
                continue;
            feature->configureMonitor(id, *node->asHash());
            const JsonNode* freq = node->getPath("params/freq_s");
            if (plainIds && freq && freq->asNumConst() && belowTen(freq->asNumConst()->text())) {
                std::string state;
                FileUtils::readFile(state, scratchDir + "/mm");
                fuzzscratch::check(state.find("\n" + id + ".enabled=true\n") == std::string::npos);
            }
        }
    }
    if (newline != std::string::npos) {
        std::unique_ptr<JsonNode> keep(JsonUtil::parse(input.substr(newline + 1)));
        if (keep && keep->asArray())
            feature->removeMonitors(*keep->asArray());
    }
    return 0;
}
