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

// The second at whose end the rule failed the transfer, or -1 when it never
// did. retransmitMillis: the connection's retransmission timeout in each
// second (0 past its end).
int failsAt(const Seconds& transfer, int64_t bytes = kBytes, const Seconds& retransmitMillis = {})
{
    TransferProgress rule(bytes, kWindowMicros);
    uint64_t moved = 0;
    rule.start(0, moved);
    for (size_t second = 0; second < transfer.size(); ++second) {
        moved += static_cast<uint64_t>(transfer[second]);
        const int64_t timeout = second < retransmitMillis.size() ? retransmitMillis[second] * 1000 : 0;
        if (!rule.keptUp(static_cast<int64_t>(second + 1) * 1'000'000, moved, timeout))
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

// TCP waiting out its retransmission timeout acknowledges nothing: the window
// stretches to twice the longest timeout since the last progress, and never
// past four windows (240 s), whatever the timeout.
TEST(TransferProgress, StallsAsLongAsTcpsOwnWaitPassUpToFourWindows)
{
    struct Case {
        const char* what;
        Seconds transfer;
        Seconds retransmitMillis;
        int failsAt;
    } cases[] = {
        {"a 70 s stall with a 50 s timeout (a deep queue dropped a packet)",
         steady(10, 4000) + steady(70, 0) + steady(10, 4000), steady(100, 50'000), -1},
        {"a 61 s stall with a 0.2 s timeout", steady(10, 4000) + steady(61, 0) + steady(10, 4000), steady(100, 200),
         70},
        {"a server that stops acknowledging, the timeout at the kernel's 120 s", steady(2, 4000) + steady(600, 0),
         steady(602, 120'000), 242},
        {"a server that stops acknowledging, a timeout past any the kernel sets", steady(2, 4000) + steady(600, 0),
         steady(602, 600'000), 242},
        {"a timeout backing off from 0.2 s while nothing is acknowledged", steady(2, 4000) + steady(600, 0),
         steady(3, 200) + steady(10, 3'200) + steady(20, 12'800) + steady(60, 51'200) + steady(509, 102'400), 207},
        {"a link back after 150 s, its timeout down again before 4096 bytes are through",
         steady(10, 4000) + steady(150, 0) + steady(8, 1000) + steady(10, 4000),
         steady(10, 200) + steady(150, 102'400) + steady(18, 300), -1},
        {"the timeout down again, and no bytes after all", steady(10, 4000) + steady(150, 0) + steady(300, 0),
         steady(10, 200) + steady(150, 102'400) + steady(300, 300), 215},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.failsAt, failsAt(c.transfer, kBytes, c.retransmitMillis)) << c.what;
}

TEST(TransferProgress, RuleWithoutBytesOrWindowNeverEnds)
{
    EXPECT_EQ(-1, failsAt(steady(600, 0), 0));
    TransferProgress noWindow(kBytes, 0);
    noWindow.start(0, 0);
    EXPECT_TRUE(noWindow.keptUp(600'000'000, 0));
}

} // namespace
