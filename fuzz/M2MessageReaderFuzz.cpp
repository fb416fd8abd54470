// libFuzzer target for the management message reader. The input is cut into
// reads at points taken from its first bytes. Whatever the cuts, the reader
// must hold no more than its cap, and, when it refused nothing, give the same
// messages as for the whole input in one read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "mgmt/M2MessageReader.h"

namespace {

constexpr size_t kCap = 256;

using Seen = std::tuple<uint32_t, std::string, std::string, int32_t, std::string>;

struct Run {
    std::vector<Seen> messages;
    bool refused = false;
};

void drain(M2MessageReader& reader, Run& run)
{
    while (std::unique_ptr<M2Message> m = reader.nextMessage())
        run.messages.emplace_back(m->getType(), m->getId(), m->getSession(), m->getCode(), m->toString(true));
}

Run feed(const uint8_t* data, size_t size, const std::vector<size_t>& cuts)
{
    M2MessageReader reader(kCap);
    Run run;
    size_t start = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        size_t end = i < cuts.size() ? cuts[i] : size;
        if (end <= start)
            continue;
        std::vector<char> piece(data + start, data + end);
        if (!reader.processData(piece.data(), piece.size()))
            run.refused = true;
        // A held header and its partial body, each within the cap.
        if (reader.pendingBytes() > 2 * kCap)
            std::abort();
        drain(reader, run);
        start = end;
    }
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte: how many cut points follow, each one byte wide.
    size_t count = data[0] % 8;
    if (size < 1 + count)
        return 0;
    const uint8_t* text = data + 1 + count;
    size_t length = size - 1 - count;
    std::vector<size_t> cuts;
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        at += data[1 + i];
        if (at < length)
            cuts.push_back(at);
    }
    Run whole = feed(text, length, {});
    Run cut = feed(text, length, cuts);
    if (!whole.refused && !cut.refused && whole.messages != cut.messages)
        std::abort();
    return 0;
}
