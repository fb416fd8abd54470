/*
 * Builds socket addresses for tests from address text and a host-order port, and views them as the
 * generic sockaddr that socket-style calls take.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace hiptest {

// A socket address from IPv4 or IPv6 text, with the port (host order).
inline sockaddr_storage address(const char* text, uint16_t port = 0)
{
    sockaddr_storage out {};
    if (strchr(text, ':') != nullptr) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        inet_pton(AF_INET6, text, &v6->sin6_addr);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        inet_pton(AF_INET, text, &v4->sin_addr);
    }
    return out;
}

inline const sockaddr* sa(const sockaddr_storage& s)
{
    return reinterpret_cast<const sockaddr*>(&s);
}

} // namespace hiptest
