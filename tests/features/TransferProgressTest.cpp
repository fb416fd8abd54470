// The progress rule with the support uploads' real figures (4096 bytes within
// each minute), against transfers described second by second: what a slow
// link, a paced upload, a trickling or a silent server move.
#include "features/TransferProgress.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int64_t kBytes = 4096;
constexpr int64_t kWindowMicros = 60'000'000;

// Bytes moved in each second, in order.
using Seconds = std::vector<int64_t>;

Seconds steady(int seconds, int64_t perSecond)
{
    return Seconds(static_cast<size_t>(seconds), perSecond);
}

Seconds operator+(Seconds first, const Seconds& then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// The second at whose end the rule failed the transfer, or -1 when it never did.
int failsAt(const Seconds& transfer, int64_t bytes = kBytes)
{
    TransferProgress rule(bytes, kWindowMicros);
    uint64_t moved = 0;
    rule.start(0, moved);
    for (size_t second = 0; second < transfer.size(); ++second) {
        moved += static_cast<uint64_t>(transfer[second]);
        if (!rule.keptUp(static_cast<int64_t>(second + 1) * 1'000'000, moved))
            return static_cast<int>(second + 1);
    }
    return -1;
}

TEST(TransferProgress, SlowSteadyTransfersPassAndStallsEndOneWindowAfterTheLastProgress)
{
    // A capped upload of 1000 bytes a second moves a 16 KiB buffer, then waits.
    Seconds paced;
    for (int step = 0; step < 20; ++step)
        paced = paced + steady(1, 16384) + steady(15, 0);
    struct Case {
        const char* what;
        Seconds transfer;
        int failsAt;
    } cases[] = {
        {"800 kB over 32 kbit/s, then a server that takes 50 s to answer", steady(200, 4000) + steady(50, 0), -1},
        {"a capped upload at 1000 bytes a second", paced, -1},
        {"a link that stops for 58 s in the middle", steady(10, 4000) + steady(58, 0) + steady(10, 4000), -1},
        {"just above the rule's 68.3 bytes a second", steady(600, 69), -1},
        {"a server that trickles two bytes a second after the upload", steady(2, 4000) + steady(300, 2), 62},
        {"a server that goes silent after the upload", steady(2, 4000) + steady(300, 0), 62},
        {"a link that stops for a minute", steady(10, 4000) + steady(60, 0) + steady(10, 4000), 70},
        {"just below the rule's rate", steady(600, 68), 60},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.failsAt, failsAt(c.transfer)) << c.what;
}

TEST(TransferProgress, RuleWithoutBytesOrWindowNeverEnds)
{
    EXPECT_EQ(-1, failsAt(steady(600, 0), 0));
    TransferProgress noWindow(kBytes, 0);
    noWindow.start(0, 0);
    EXPECT_TRUE(noWindow.keptUp(600'000'000, 0));
}

} // namespace
