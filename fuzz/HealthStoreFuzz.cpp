// libFuzzer target for the health report's text: arbitrary "health-map.json"
// lines (the input's lines but the last) and an arbitrary record (the last
// line, when it parses) must always give one JSON array. The project's parser
// takes a raw zero byte in a string but refuses its escape "\u0000", which
// JSON allows; the check reads that escape as another character.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "services/HealthReportingFeature.h"
#include "FuzzScratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = input.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(input.substr(start, end - start));
    std::unique_ptr<JsonNode> record(JsonUtil::parse(input.substr(start)));
    if (!record)
        record = std::make_unique<JsonHash>();

    std::string text = healthReportText(lines, *record);
    for (size_t at = 0; (at = text.find("\\u0000", at)) != std::string::npos; at += 6)
        text.replace(at, 6, "\\u0020");
    std::unique_ptr<JsonNode> report(JsonUtil::parse(text));
    fuzzscratch::check(report && report->asArray() != nullptr && !report->asArray()->isEmpty());
    return 0;
}
