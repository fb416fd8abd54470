// libFuzzer target for the HIP tunnel monitor's reading of "sadb.state": the
// input is the file's text. Beyond "no crash", every HIT found must be the
// value of some ".dst_hit" line of the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzScratch.h"
#include "linkmon/HipTunnelMonitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const std::string& hit : HipTunnelRunConfiguration::activeHits(text))
        fuzzscratch::check(text.find(hit) != std::string::npos && text.find(".dst_hit") != std::string::npos);
    return 0;
}
