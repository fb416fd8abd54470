#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// A UDP listener that hands back every datagram whole, NUL bytes included:
// the core of the watchdog stand-in, also used in-process by tests.
class DatagramRecorder {
public:
    DatagramRecorder() = default;
    ~DatagramRecorder()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    DatagramRecorder(const DatagramRecorder&) = delete;
    DatagramRecorder& operator=(const DatagramRecorder&) = delete;

    // Port 0 lets the kernel choose; port() then tells which.
    bool bind(const std::string& address, int port)
    {
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
            return false;
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd_);
            fd_ = -1;
            return false;
        }
        return true;
    }

    int port() const
    {
        sockaddr_in local {};
        socklen_t length = sizeof local;
        if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return -1;
        return ntohs(local.sin_port);
    }

    // The next datagram, waiting at most timeoutMillis (-1: for ever); false
    // when none came.
    bool receive(std::string& datagram, int timeoutMillis)
    {
        pollfd ready = {fd_, POLLIN, 0};
        int rc;
        while ((rc = poll(&ready, 1, timeoutMillis)) < 0 && errno == EINTR) {}
        if (rc <= 0)
            return false;
        char buffer[65536];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0)
            return false;
        datagram.assign(buffer, static_cast<size_t>(n));
        return true;
    }

private:
    int fd_ = -1;
};
