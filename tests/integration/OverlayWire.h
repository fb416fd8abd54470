#pragma once

// What an end-to-end test reads back from the wire: the UDP datagrams of a
// tcpdump capture, and a captured datagram sent again as a replayer would.
// (The daemons' state files: OverlayHarness.h.)

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// The HIP packets of one type and sender (and receiver, when one is given)
// in a capture, as captured (the UDP marker first).
inline std::vector<std::string> hipPackets(const std::string& capture, uint8_t type, const std::string& senderHit,
                                           const std::string& receiverHit = "")
{
    auto hitBytes = [](const std::string& text) {
        in6_addr hit {};
        inet_pton(AF_INET6, text.c_str(), &hit);
        return std::string(reinterpret_cast<const char*>(&hit), sizeof hit);
    };
    const std::string sender = hitBytes(senderHit);
    const std::string receiver = receiverHit.empty() ? "" : hitBytes(receiverHit);
    std::vector<std::string> out;
    for (const Datagram& d : udpDatagrams(readFile(capture)))
        if (d.isHip() && d.payload.size() >= 44 && static_cast<uint8_t>(d.payload[6]) == type &&
            d.payload.compare(12, 16, sender) == 0 && (receiver.empty() || d.payload.compare(28, 16, receiver) == 0))
            out.push_back(d.payload);
    return out;
}

// Sends a captured datagram again to port 10500 of the address, from port
// 40000 of the node's namespace, as a replayer on the path would.
inline void replay(const OverlayNode& from, const std::string& to, const std::string& payload)
{
    static const char* const kSend = "import socket, sys\n"
                                     "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                     "s.bind(('', 40000))\n"
                                     "s.sendto(bytes.fromhex(sys.argv[1]), (sys.argv[2], 10500))\n";
    std::string hex;
    for (unsigned char c : payload) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    const testsupport::ChildResult sent = from.exec({"python3", "-c", kSend, hex, to});
    EXPECT_EQ(sent.exitStatus, 0) << sent.err;
}

} // namespace overlaytest
