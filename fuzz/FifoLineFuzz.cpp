// libFuzzer target for the line splitter of the named-pipe reader. The input
// is cut into reads at points taken from its first bytes; whatever the cuts,
// the lines and dropped lengths must equal those of a plain reference split
// of the whole input (NULs removed, lines over the bound dropped).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/FifoLineBuffer.h"

namespace {

constexpr size_t kBound = 16;

struct Result {
    std::vector<std::string> lines;
    std::vector<size_t> dropped;
    bool operator==(const Result&) const = default;
};

Result reference(const uint8_t* data, size_t size)
{
    Result out;
    std::string line;
    size_t length = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            if (length > kBound)
                out.dropped.push_back(length);
            else
                out.lines.push_back(line);
            line.clear();
            length = 0;
        } else if (data[i] != 0) {
            line += static_cast<char>(data[i]);
            ++length;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t step = data[0] % 7 + 1;
    ++data;
    --size;
    Result got;
    FifoLineBuffer buffer(kBound);
    for (size_t at = 0; at < size; at += step) {
        const size_t n = at + step <= size ? step : size - at;
        buffer.feed(
            reinterpret_cast<const char*>(data + at), n, [&](const std::string& line) { got.lines.push_back(line); },
            [&](size_t length) { got.dropped.push_back(length); });
        if (buffer.pending() > kBound)
            std::abort();
    }
    if (!(got == reference(data, size)))
        std::abort();
    return 0;
}
