#pragma once

// One channel set as daemon start-up opens it, for tests of the datapath
// threads in the sandbox: the IPv4 and IPv6 sockets bound to the wildcard
// address with packet info, and a queue of a TAP device named like the
// daemon's, up with an address. Closed (and the device gone) with the object.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "hip/io_channel.h"
#include "support/ChildProcess.h"

namespace testsupport {

class TestIoChannels {
public:
    // port: the sockets' port; tapAddress: the TAP device's IPv4 address with
    // its prefix length.
    TestIoChannels(uint16_t port, const char* tapName = "hip0", const char* tapAddress = "10.233.0.1/24")
    {
        channels[0] = udp(AF_INET, port, "IPv4 UDP");
        channels[1] = udp(AF_INET6, port, "IPv6 UDP");
        channels[2] = tap(tapName, tapAddress);
    }
    ~TestIoChannels()
    {
        for (io_channel& c : channels)
            if (c.fd >= 0)
                close(c.fd);
    }
    TestIoChannels(const TestIoChannels&) = delete;
    TestIoChannels& operator=(const TestIoChannels&) = delete;

    io_channel channels[3] {};

    static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

private:
    static io_channel udp(int family, uint16_t port, const char* name)
    {
        io_channel c {};
        c.type = family == AF_INET ? IO_CHANNEL_UDP4 : IO_CHANNEL_UDP6;
        c.name = const_cast<char*>(name);
        c.fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        EXPECT_GE(c.fd, 0);
        int one = 1;
        if (family == AF_INET) {
            setsockopt(c.fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
            auto* in = reinterpret_cast<sockaddr_in*>(&c.bound);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
        } else {
            setsockopt(c.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            setsockopt(c.fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&c.bound);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
        }
        socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        EXPECT_EQ(0, bind(c.fd, reinterpret_cast<sockaddr*>(&c.bound), length)) << strerror(errno);
        return c;
    }

    static io_channel tap(const char* name, const char* address)
    {
        io_channel c {};
        c.type = IO_CHANNEL_TAP;
        c.name = const_cast<char*>(name);
        c.fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(c.fd, 0);
        ifreq request {};
        request.ifr_flags = IFF_TAP | IFF_NO_PI;
        snprintf(request.ifr_name, IFNAMSIZ, "%s", name);
        EXPECT_EQ(0, ioctl(c.fd, TUNSETIFF, &request)) << strerror(errno);
        // No IPv6 on the device: its own solicitations would mix with the
        // frames a test waits for.
        std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + name + "/disable_ipv6") << "1\n";
        for (const auto& args : {std::vector<std::string> {"ip", "addr", "add", address, "dev", name},
                                 std::vector<std::string> {"ip", "link", "set", name, "up"}}) {
            const ChildResult result = runProgram(args);
            EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
        }
        return c;
    }
};

} // namespace testsupport
