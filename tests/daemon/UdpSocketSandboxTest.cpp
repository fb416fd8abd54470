// The underlay UDP sockets' buffers: the kernel's default of about 208 KiB
// overflows under one TCP flow across the overlay, so the daemon, as root,
// takes larger ones past the system limit, and without that permission falls
// back to what the limit allows, saying so once.

#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon/hip_daemon.h"
#include "support/NkLogRecorder.h"

namespace {

constexpr int kWanted = 4 << 20;

int bufferSize(int fd, int option)
{
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(fd, SOL_SOCKET, option, &size, &length);
    return size;
}

int systemLimit(const char* name)
{
    std::ifstream in(std::string("/proc/sys/net/core/") + name);
    int value = 0;
    in >> value;
    return value;
}

// Drops CAP_NET_ADMIN from the calling thread's effective set.
bool dropNetAdmin()
{
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(UdpSocketBuffers, RootTakesFourMegabytesEachWayAndLogsTheSizes)
{
    for (int family : {AF_INET, AF_INET6}) {
        testsupport::NkLogRecorder log;
        io_channel channel = create_udp_socket(family, 0, "udp test");
        ASSERT_GE(channel.fd, 0) << family;
        // The kernel reports twice the size asked for (its bookkeeping share).
        const int rcv = bufferSize(channel.fd, SO_RCVBUF);
        const int snd = bufferSize(channel.fd, SO_SNDBUF);
        EXPECT_EQ(rcv, 2 * kWanted) << family;
        EXPECT_EQ(snd, 2 * kWanted) << family;
        const std::string fd = std::to_string(channel.fd);
        EXPECT_TRUE(log.has("INFO rcvbuf_size buffer size of fd " + fd + " = " + std::to_string(rcv))) << family;
        EXPECT_TRUE(log.has("INFO sndbuf_size buffer size of fd " + fd + " = " + std::to_string(snd))) << family;
        close_io_channels(&channel, 1);
    }
}

TEST(UdpSocketBuffers, WithoutPermissionTheSystemLimitHoldsAndTheFallbackIsLoggedOnce)
{
    const int rmemMax = systemLimit("rmem_max");
    const int wmemMax = systemLimit("wmem_max");
    ASSERT_GT(rmemMax, 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit status: which check failed (0 when none).
        if (!dropNetAdmin())
            _exit(10);
        testsupport::NkLogRecorder log;
        io_channel first = create_udp_socket(AF_INET, 0, "udp test");
        io_channel second = create_udp_socket(AF_INET6, 0, "udp test");
        if (first.fd < 0 || second.fd < 0)
            _exit(11);
        for (const io_channel* channel : {&first, &second}) {
            if (bufferSize(channel->fd, SO_RCVBUF) != 2 * std::min(kWanted, rmemMax))
                _exit(12);
            if (bufferSize(channel->fd, SO_SNDBUF) != 2 * std::min(kWanted, wmemMax))
                _exit(13);
        }
        int fallbacks = 0;
        for (const std::string& line : log.lines())
            if (line.find("larger socket buffers refused") != std::string::npos)
                ++fallbacks;
        _exit(fallbacks == 1 ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 cannot drop CAP_NET_ADMIN, 11 no socket, 12 receive size, 13 send size, "
                                         "14 the fallback not logged exactly once";
}

} // namespace
