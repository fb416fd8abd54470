// libFuzzer target for the options of a capture start request. The input is
// the "options" object's text as the server would send it. Beyond "no crash,
// no leak" it checks that every setting lands in its range, that the filter
// text is made only of the terms asked for, and that the filter compiles or
// is refused without harm on a handle that captures nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include <pcap/pcap.h>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "FuzzScratch.h"
#include "services/PacketCapture.h"

namespace {

using fuzzscratch::check;

pcap_t* deadHandle()
{
    static pcap_t* handle = pcap_open_dead(DLT_EN10MB, MacPacketCapture::kSnapLength);
    return handle;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    JsonHash options;
    const bool parsed = JsonUtil::parseInto(text, options);
    const CaptureParams params("k", parsed ? &options : nullptr);

    check(params.key == "k");
    check(params.port == 0 || (params.port >= 1 && params.port <= 65535));
    check(params.max_size >= 1 && params.max_size <= 50000);
    check(params.max_time % CaptureParams::kMinuteMicros == 0);
    check(params.max_time >= CaptureParams::kMinuteMicros && params.max_time <= 10080 * CaptureParams::kMinuteMicros);
    check(params.max_bandwidth >= 1 && params.max_bandwidth <= 1'000'000);
    check(!params.interfaceName().empty() && params.interfaceName() != "hipbr");

    const std::string filter = params.filterText();
    const bool protocolTerm = !params.protocol.empty() && params.protocol != "any";
    const bool anyTerm = protocolTerm || !params.ip_address.empty() || params.port > 0;
    check(filter.empty() == !anyTerm);
    if (protocolTerm)
        check(filter.compare(0, params.protocol.size(), params.protocol) == 0);
    if (params.port > 0) {
        const std::string portTerm = "port " + std::to_string(params.port);
        check(filter.size() >= portTerm.size() &&
              filter.compare(filter.size() - portTerm.size(), portTerm.size(), portTerm) == 0);
    }

    if (!filter.empty()) {
        bpf_program program {};
        if (pcap_compile(deadHandle(), &program, filter.c_str(), 0, PCAP_NETMASK_UNKNOWN) == 0)
            pcap_freecode(&program);
    }
    return 0;
}
