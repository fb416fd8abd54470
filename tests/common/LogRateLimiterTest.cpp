// The limiter of log lines that the network can provoke: one line per kind
// and source every few seconds, the next one with the count, and a bounded
// table whose overflow still reports.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "common/LogRateLimiter.h"
#include "support/FakeClock.h"
#include "support/SocketAddresses.h"

namespace {

const char kReplay[] = "sequence number %x is behind the anti-replay window";
const char kAuth[] = "auth err: SHA1 auth failure SPI=0x%08x";

using testsupport::v4;

const sockaddr* sa(const sockaddr_in& a)
{
    return reinterpret_cast<const sockaddr*>(&a);
}

class LogRateLimiterTest : public ::testing::Test {
protected:
    testsupport::FakeClock clock;
    LogRateLimiter limiter;
};

TEST_F(LogRateLimiterTest, RepeatsAreCountedAndToldOnceTheIntervalIsOver)
{
    const sockaddr_in from = v4("192.0.2.7", 10500);
    LogRateLimiter::Line first = limiter.admit(kReplay, sa(from));
    ASSERT_TRUE(first);
    EXPECT_EQ(first.count(), 1u);
    EXPECT_STREQ(first.suffix(), "");
    for (int i = 0; i < 249; i++) {
        clock.advance(10'000);
        EXPECT_FALSE(limiter.admit(kReplay, sa(from))) << i;
    }
    clock.set(clock.monotonicMicros() + LogRateLimiter::kIntervalMicros - 2'490'000 - 1);
    EXPECT_FALSE(limiter.admit(kReplay, sa(from))) << "still inside the interval";
    clock.advance(1);
    LogRateLimiter::Line told = limiter.admit(kReplay, sa(from));
    ASSERT_TRUE(told);
    EXPECT_EQ(told.count(), 251u);
    EXPECT_STREQ(told.suffix(), " (251 times in the last 5 s)");
    // The counting starts again from that line.
    EXPECT_FALSE(limiter.admit(kReplay, sa(from)));
    clock.advance(7'500'000);
    EXPECT_STREQ(limiter.admit(kReplay, sa(from)).suffix(), " (2 times in the last 8 s)");
    // A single occurrence after a quiet spell stands for itself.
    clock.advance(60'000'000);
    LogRateLimiter::Line alone = limiter.admit(kReplay, sa(from));
    ASSERT_TRUE(alone);
    EXPECT_STREQ(alone.suffix(), "");
}

TEST_F(LogRateLimiterTest, EachKindAndSourceHasItsOwnLine)
{
    const sockaddr_in a = v4("192.0.2.7", 10500);
    const sockaddr_in otherPort = v4("192.0.2.7", 10501);
    const sockaddr_in b = v4("198.51.100.1", 10500);
    sockaddr_in6 six {};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(10500);
    const uint32_t spi = 0x1234;
    EXPECT_TRUE(limiter.admit(kReplay, sa(a)));
    EXPECT_TRUE(limiter.admit(kReplay, sa(otherPort)));
    EXPECT_TRUE(limiter.admit(kReplay, sa(b)));
    EXPECT_TRUE(limiter.admit(kReplay, reinterpret_cast<const sockaddr*>(&six)));
    EXPECT_TRUE(limiter.admit(kAuth, sa(a)));
    EXPECT_TRUE(limiter.admit(kAuth, &spi, sizeof spi));
    for (const sockaddr_in* from : {&a, &otherPort, &b})
        EXPECT_FALSE(limiter.admit(kReplay, sa(*from)));
    EXPECT_FALSE(limiter.admit(kAuth, sa(a)));
    EXPECT_FALSE(limiter.admit(kAuth, &spi, sizeof spi));
    limiter.clear();
    EXPECT_TRUE(limiter.admit(kAuth, &spi, sizeof spi)) << "cleared";
}

// Many senders at once (spoofed sources): the table stays bounded, the
// senders beyond it share one line that says so, and the counts of keys that
// gave up their place are told there too.
TEST_F(LogRateLimiterTest, SendersBeyondTheTableShareTheOverflowLine)
{
    int lines = 0;
    for (uint32_t n = 0; n < 1000; n++) {
        if (limiter.admit(kReplay, &n, sizeof n))
            lines++;
    }
    EXPECT_GE(lines, LogRateLimiter::kSlots / 2);
    EXPECT_LE(lines, LogRateLimiter::kSlots + 1);
    for (uint32_t n = 0; n < 1000; n++)
        limiter.admit(kReplay, &n, sizeof n);

    clock.advance(LogRateLimiter::kIntervalMicros);
    // Places go to whoever comes first once the interval is over; the quiet
    // counts of the keys pushed out, and what the overflow counted, come out
    // in the overflow line.
    uint32_t counted = 0;
    int lines2 = 0;
    bool sharedSeen = false;
    for (uint32_t n = 0; n < 1000; n++) {
        for (int repeat = 0; repeat < 2; repeat++) {
            LogRateLimiter::Line line = limiter.admit(kReplay, &n, sizeof n);
            if (!line)
                continue;
            lines2++;
            counted += line.count();
            sharedSeen = sharedSeen || std::string(line.suffix()).find("also from other sources") != std::string::npos;
        }
    }
    EXPECT_LE(lines2, 2 * (LogRateLimiter::kSlots + 1));
    EXPECT_TRUE(sharedSeen);
    EXPECT_GE(counted, 1000u) << "the repeats of the first rounds are told";
}

} // namespace
