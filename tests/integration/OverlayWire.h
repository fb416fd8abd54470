#pragma once

// What an end-to-end test reads back from the daemons and the wire: the
// key=value records of the SADB state files, and the UDP datagrams of a
// tcpdump capture.

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "integration/OverlayHarness.h"

namespace overlaytest {

// One SA record of "sadb.state" or "relay.state" ("sa.N.key=value" lines), by key.
using SaRecord = std::map<std::string, std::string>;

inline std::vector<SaRecord> saRecords(const std::string& text)
{
    std::map<int, SaRecord> byIndex;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        size_t dot = line.find('.', 3);
        size_t eq = line.find('=');
        if (line.rfind("sa.", 0) != 0 || dot == std::string::npos || eq == std::string::npos || eq < dot)
            continue;
        byIndex[std::stoi(line.substr(3, dot - 3))][line.substr(dot + 1, eq - dot - 1)] = line.substr(eq + 1);
    }
    std::vector<SaRecord> records;
    for (auto& [index, record] : byIndex)
        records.push_back(record);
    return records;
}

// The daemon's file from its state directory (the profile folder unless set
// otherwise).
inline std::string stateFile(const OverlayNode& node, const std::string& name)
{
    for (const std::string& dir : {std::string(OverlayNode::kProfile), std::string("/var/state/")}) {
        std::string text = readFile(node.path(dir + name));
        if (!text.empty())
            return text;
    }
    return "";
}

// The node's first SA of direction dir ("in" or "out"); empty without.
inline SaRecord saOf(const OverlayNode& node, const std::string& dir)
{
    for (const SaRecord& record : saRecords(stateFile(node, "sadb.state")))
        if (record.count("dir") && record.at("dir") == dir)
            return record;
    return {};
}

inline size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// One UDP datagram of a capture on a veth.
struct Datagram {
    uint16_t sport = 0;
    uint16_t dport = 0;
    std::string payload;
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
        uint32_t caplen = 0;
        memcpy(&caplen, pcap.data() + at + 8, 4); // written in this host's byte order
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
        out.push_back({be16(frame, udp), be16(frame, udp + 2), frame.substr(udp + 8)});
    }
    return out;
}

} // namespace overlaytest
