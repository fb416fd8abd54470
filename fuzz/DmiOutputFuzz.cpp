// libFuzzer target for the reader of dmidecode's output. Whatever the text,
// a field that is set holds one trimmed line, the product name is set only
// from a "Product Name" key, and the chassis reading never touches it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/PlatformUtils.h"

namespace {

bool isOneTrimmedLine(const std::string& value)
{
    if (value.find('\n') != std::string::npos)
        return false;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    return value.empty() || (!blank(value.front()) && !blank(value.back()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string output(reinterpret_cast<const char*>(data), size);
    const std::string unset = "\x01unset";

    std::string manufacturer = unset;
    std::string product = unset;
    PlatformUtils::readDmiOutput(output, false, manufacturer, product);
    if (manufacturer != unset && !isOneTrimmedLine(manufacturer))
        std::abort();
    if (product != unset && (!isOneTrimmedLine(product) || output.find("Product Name") == std::string::npos))
        std::abort();

    std::string chassis = unset;
    std::string untouched = unset;
    PlatformUtils::readDmiOutput(output, true, chassis, untouched);
    if (untouched != unset || (chassis != unset && !isOneTrimmedLine(chassis)))
        std::abort();
    return 0;
}
