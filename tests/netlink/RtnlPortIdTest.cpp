// Port ids of route-netlink handles. The first test needs a process that has
// opened no handle before it, and makes one.

#include "netlink/rtnl.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace {

uint32_t boundPort(int fd)
{
    sockaddr_nl local {};
    socklen_t length = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return local.nl_pid;
}

TEST(RtnlPortIdTest, FirstTwoHandlesBindPidAndPidWithCounterInBit16)
{
    // The counter is process-wide and other tests of the program open
    // handles too: a fresh process runs this test alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [] {
        const uint32_t pid = static_cast<uint32_t>(getpid());
        rtnl_handle* first = rtnl_open();
        rtnl_handle* second = rtnl_open();
        if (first == nullptr || second == nullptr)
            _exit(2);
        // A pid with bit 16 set gives the same id twice; the kernel picks another.
        const bool secondOk =
            ((1u << 16) | pid) != pid ? second->port_id == ((1u << 16) | pid) : second->port_id != pid;
        const bool ok = first->seq == 0u && first->port_id == pid && boundPort(first->fd) == pid && secondOk &&
                        boundPort(second->fd) == second->port_id;
        std::fprintf(stderr, "pid %u, first %u (bound %u), second %u (bound %u)\n", pid, first->port_id,
                     boundPort(first->fd), second->port_id, boundPort(second->fd));
        rtnl_close(first);
        rtnl_close(second);
        rtnl_close(nullptr);
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(RtnlPortIdTest, TakenPortIdFallsBackToOneChosenByKernel)
{
    // In a child, so that the counter of this process is not consumed.
    const auto result = testsupport::runInChild([] {
        const uint32_t pid = static_cast<uint32_t>(getpid());
        rtnl_handle* first = rtnl_open();
        if (!first || pid >= (1u << 16))
            _exit(77);
        const uint32_t next = static_cast<uint32_t>(((static_cast<uint64_t>(first->port_id >> 16) + 1) << 16) | pid);
        const int squatter = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
        sockaddr_nl local {};
        local.nl_family = AF_NETLINK;
        local.nl_pid = next;
        if (bind(squatter, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0)
            _exit(3);
        rtnl_handle* second = rtnl_open();
        if (!second)
            _exit(4);
        printf("%u %u %u\n", next, second->port_id, boundPort(second->fd));
    });
    ASSERT_TRUE(result.exited);
    if (result.exitStatus == 77)
        GTEST_SKIP() << "process id above 16 bits";
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    unsigned taken = 0, got = 0, bound = 0;
    ASSERT_EQ(sscanf(result.out.c_str(), "%u %u %u", &taken, &got, &bound), 3) << result.out;
    EXPECT_NE(got, taken);
    EXPECT_EQ(got, bound);
}

} // namespace
