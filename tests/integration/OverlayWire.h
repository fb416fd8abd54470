#pragma once

// What an end-to-end test reads back from the wire: the UDP datagrams of a
// tcpdump capture. (The daemons' state files: OverlayHarness.h.)

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "integration/OverlayHarness.h"

namespace overlaytest {

// One UDP datagram of a capture on a veth.
struct Datagram {
    uint16_t sport = 0;
    uint16_t dport = 0;
    std::string payload;
    // When the capture took it, since the epoch (UTC).
    std::chrono::microseconds at {};
    // HIP over UDP carries a zero marker where ESP carries its SPI.
    bool isHip() const { return payload.compare(0, 4, std::string(4, '\0')) == 0; }
    // ESP on the HIP port: an SPI and a sequence number at least.
    bool isEsp() const { return (sport == 10500 || dport == 10500) && payload.size() >= 8 && !isHip(); }
};

inline uint16_t be16(const std::string& bytes, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) << 8 | static_cast<uint8_t>(bytes[at + 1]));
}

// The IPv4 UDP datagrams of a pcap file with Ethernet frames; other frames
// are left out.
inline std::vector<Datagram> udpDatagrams(const std::string& pcap)
{
    std::vector<Datagram> out;
    size_t at = 24; // the file header
    while (at + 16 <= pcap.size()) {
        // Written in this host's byte order: seconds, microseconds, length.
        uint32_t seconds = 0, micros = 0, caplen = 0;
        memcpy(&seconds, pcap.data() + at, 4);
        memcpy(&micros, pcap.data() + at + 4, 4);
        memcpy(&caplen, pcap.data() + at + 8, 4);
        at += 16;
        if (at + caplen > pcap.size())
            break;
        const std::string frame = pcap.substr(at, caplen);
        at += caplen;
        if (frame.size() < 14 + 20 || be16(frame, 12) != 0x0800)
            continue;
        const size_t ihl = (static_cast<uint8_t>(frame[14]) & 0x0f) * 4;
        if (static_cast<uint8_t>(frame[14 + 9]) != 17 || frame.size() < 14 + ihl + 8)
            continue;
        const size_t udp = 14 + ihl;
        out.push_back({be16(frame, udp), be16(frame, udp + 2), frame.substr(udp + 8),
                       std::chrono::seconds(seconds) + std::chrono::microseconds(micros)});
    }
    return out;
}

} // namespace overlaytest
