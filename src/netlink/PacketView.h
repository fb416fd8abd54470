#pragma once

#include <cstdint>

// Pointers into the headers of one IP packet held by the caller. A pointer is
// set only when the header it names lies wholly inside the packet, and a payload
// pointer only when at least one payload byte is inside; every other pointer is
// null. The view owns nothing.
struct PacketView {
    PacketView(const uint8_t* bytes, int32_t length);
    ~PacketView() = default;

    const uint8_t* data = nullptr; // null when the length was 0 or less
    int32_t length = 0;
    const uint8_t* ipv4 = nullptr; // the whole IPv4 header, options included
    const uint8_t* transport = nullptr; // after the IPv4 header
    const uint8_t* ipv6 = nullptr; // the fixed IPv6 header; no further header is located
    const uint8_t* icmp = nullptr;
    const uint8_t* icmpPayload = nullptr; // icmp + 28
    const uint8_t* tcp = nullptr;
    const uint8_t* tcpPayload = nullptr; // tcp + 20; the data-offset field is not consulted
    const uint8_t* udp = nullptr;
    const uint8_t* udpPayload = nullptr;
    const uint8_t* other = nullptr; // transport when the IPv4 protocol is 255
};
