// The socket pair from the datapath to hipd: the bytes of an expire message,
// one pair per process, and a full hipd queue or a missing pair costing a
// counted message, never a blocked datapath thread.

#include "hip/espsp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/ChildProcess.h"
#include "support/NkLogRecorder.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes receive(int fd)
{
    unsigned char buf[ESPSP_MAX_READ];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? Bytes {} : Bytes(buf, buf + n);
}

class Espsp : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, create_hipd_socketpair()); }
    void TearDown() override { close_hipd_socketpair(); }
};

TEST_F(Espsp, ExpireMessageIsTypeTwoThenTheSpiAsGiven)
{
    ASSERT_EQ(0, esp_start_expire(htonl(0x01020304)));
    EXPECT_EQ((Bytes {0x02, 0, 0, 0, 0x01, 0x02, 0x03, 0x04}), receive(espsp[1]));
    EXPECT_EQ(Bytes {}, receive(espsp[1]));
}

TEST_F(Espsp, ASecondCreateKeepsTheFirstPair)
{
    int first[2] = {espsp[0], espsp[1]};
    EXPECT_EQ(0, create_hipd_socketpair());
    EXPECT_EQ(first[0], espsp[0]);
    EXPECT_EQ(first[1], espsp[1]);
}

TEST_F(Espsp, AFullHipdQueueCostsACountedMessageAndNoWait)
{
    // In a child with a deadline: a write that blocked would hang it, not the suite.
    auto result = testsupport::runInChild(
        [] {
            testsupport::NkLogRecorder log;
            uint64_t before = espsp_drop_count();
            int written = 0;
            while (espsp_drop_count() == before && written < 1000000) {
                if (esp_start_expire(htonl(7)) == 0)
                    written++;
            }
            int again = esp_start_expire(htonl(8));
            Bytes first = receive(espsp[1]);
            printf("written>0 %d, again %d, drops %llu, lines %zu, first %zu\n", written > 0, again,
                   static_cast<unsigned long long>(espsp_drop_count() - before), log.lines().size(), first.size());
        },
        20);
    EXPECT_TRUE(result.exited) << result.err;
    EXPECT_EQ("written>0 1, again -1, drops 2, lines 0, first 8\n", result.out);
}

TEST_F(Espsp, AWriteWithoutAPairIsLoggedWithTheCallersName)
{
    close_hipd_socketpair();
    testsupport::NkLogRecorder log;
    uint64_t before = espsp_drop_count();
    EXPECT_EQ(-1, esp_start_expire(htonl(1)));
    EXPECT_EQ(before + 1, espsp_drop_count());
    EXPECT_EQ(std::vector<std::string> {"WARNING esp_start_expire() write error: Bad file descriptor"}, log.lines());
}

TEST_F(Espsp, AFailedCreateLeavesBothEndsUnset)
{
    close_hipd_socketpair();
    auto result = testsupport::runInChild([] {
        testsupport::NkLogRecorder log;
        // No descriptor left for the pair.
        int lowest = dup(0);
        close(lowest);
        rlimit limit {};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest);
        setrlimit(RLIMIT_NOFILE, &limit);
        int rc = create_hipd_socketpair();
        printf("%d %d %d %s\n", rc, espsp[0], espsp[1], log.lines().empty() ? "" : log.lines()[0].c_str());
    });
    EXPECT_EQ("-1 -1 -1 WARNING socketpair() failed\n", result.out) << result.err;
}

} // namespace
