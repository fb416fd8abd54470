#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Ethernet frames built byte by byte, as a TAP device or ESP decryption
// delivers them: destination MAC first, an optional 802.1Q tag, then the
// EtherType and a payload whose headers hold only what a reader of
// addresses needs (everything else zero).
struct EthernetFrames {
    static constexpr uint8_t kSrcMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    static constexpr uint8_t kDstMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    static constexpr uint8_t kBroadcastMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

    // tci: the whole tag control word; none: untagged.
    static std::vector<uint8_t> header(uint16_t etherType, std::optional<uint16_t> tci = std::nullopt,
                                       const uint8_t* srcMac = kSrcMac, const uint8_t* dstMac = kDstMac)
    {
        std::vector<uint8_t> frame(12);
        std::memcpy(frame.data(), dstMac, 6);
        std::memcpy(frame.data() + 6, srcMac, 6);
        if (tci) {
            put16(frame, 0x8100);
            put16(frame, *tci);
        }
        put16(frame, etherType);
        return frame;
    }

    static std::vector<uint8_t> ipv4(const std::string& src, const std::string& dst,
                                     std::optional<uint16_t> tci = std::nullopt, const uint8_t* srcMac = kSrcMac,
                                     const uint8_t* dstMac = kDstMac)
    {
        std::vector<uint8_t> frame = header(0x0800, tci, srcMac, dstMac);
        size_t at = frame.size();
        frame.resize(at + 20);
        frame[at] = 0x45;
        inet_pton(AF_INET, src.c_str(), &frame[at + 12]);
        inet_pton(AF_INET, dst.c_str(), &frame[at + 16]);
        return frame;
    }

    static std::vector<uint8_t> ipv6(const std::string& src, const std::string& dst)
    {
        std::vector<uint8_t> frame = header(0x86dd);
        size_t at = frame.size();
        frame.resize(at + 40);
        frame[at] = 0x60;
        inet_pton(AF_INET6, src.c_str(), &frame[at + 8]);
        inet_pton(AF_INET6, dst.c_str(), &frame[at + 24]);
        return frame;
    }

    // An ARP request for Ethernet and IPv4, sent to the broadcast MAC.
    static std::vector<uint8_t> arpRequest(const std::string& sender, const std::string& target,
                                           const uint8_t* srcMac = kSrcMac)
    {
        std::vector<uint8_t> frame = header(0x0806, std::nullopt, srcMac, kBroadcastMac);
        size_t at = frame.size();
        frame.resize(at + 28);
        const uint8_t fixed[8] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
        std::memcpy(&frame[at], fixed, sizeof fixed);
        std::memcpy(&frame[at + 8], srcMac, 6);
        inet_pton(AF_INET, sender.c_str(), &frame[at + 14]);
        inet_pton(AF_INET, target.c_str(), &frame[at + 24]);
        return frame;
    }

private:
    static void put16(std::vector<uint8_t>& frame, uint16_t v)
    {
        frame.push_back(static_cast<uint8_t>(v >> 8));
        frame.push_back(static_cast<uint8_t>(v));
    }
};

} // namespace testsupport
