/*
 * Checks how PacketView splits a byte buffer into header pointers. Each pointer is set only when
 * its header fits in the given length, and a payload pointer needs at least one byte. Bad or
 * missing input yields a view with every pointer null. Test packets are zero-filled, with only the
 * version/header-length byte and the IPv4 protocol byte set, and results are compared as byte
 * offsets from the buffer start.
 */
#include "netlink/PacketView.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Offsets of every pointer of a view from its first byte; -1 for null.
struct Offsets {
    int ipv4, transport, ipv6, icmp, icmpPayload, tcp, tcpPayload, udp, udpPayload, other;
    bool operator==(const Offsets&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Offsets& o)
{
    return out << "ipv4=" << o.ipv4 << " transport=" << o.transport << " ipv6=" << o.ipv6 << " icmp=" << o.icmp << "/"
               << o.icmpPayload << " tcp=" << o.tcp << "/" << o.tcpPayload << " udp=" << o.udp << "/" << o.udpPayload
               << " other=" << o.other;
}

Offsets offsetsOf(const PacketView& v, const uint8_t* base)
{
    // A null pointer maps to -1, so a missing header never compares equal to offset 0.
    auto off = [base](const uint8_t* p) { return p ? int(p - base) : -1; };
    return {off(v.ipv4), off(v.transport),  off(v.ipv6), off(v.icmp),       off(v.icmpPayload),
            off(v.tcp),  off(v.tcpPayload), off(v.udp),  off(v.udpPayload), off(v.other)};
}

std::vector<uint8_t> packet(uint8_t firstByte, uint8_t protocol, size_t size)
{
    std::vector<uint8_t> p(size, 0);
    p[0] = firstByte;
    // Byte 9 is the IPv4 protocol field; a buffer too short to have it keeps only its first byte.
    if (size > 9)
        p[9] = protocol;
    return p;
}

TEST(PacketViewTest, PointsOnlyAtHeadersThatFit)
{
    constexpr int N = -1;
    // In the first byte, the high nibble is the IP version and the low nibble is the IPv4 header
    // length in 4-byte words. 0x45 gives 20 bytes, so transport starts at 20, and 0x46 gives 24.
    // 0x4F asks for 60 bytes, more than the 40 given, so nothing is set.
    struct Case {
        const char* name;
        uint8_t firstByte, protocol;
        size_t size;
        Offsets expected;
    } cases[] = {
        {"tcp with payload", 0x45, 6, 60, {0, 20, N, N, N, 20, 40, N, N, N}},
        {"tcp without payload", 0x45, 6, 40, {0, 20, N, N, N, 20, N, N, N, N}},
        {"tcp header cut short", 0x45, 6, 39, {0, 20, N, N, N, N, N, N, N, N}},
        {"icmp too short for its header", 0x45, 1, 24, {0, 20, N, N, N, N, N, N, N, N}},
        {"icmp with quoted packet", 0x45, 1, 56, {0, 20, N, 20, 48, N, N, N, N, N}},
        {"icmp header only", 0x45, 1, 48, {0, 20, N, 20, N, N, N, N, N, N}},
        {"udp without payload", 0x45, 17, 28, {0, 20, N, N, N, N, N, 20, N, N}},
        {"udp with payload", 0x45, 17, 29, {0, 20, N, N, N, N, N, 20, 28, N}},
        {"raw protocol 255", 0x46, 255, 25, {0, 24, N, N, N, N, N, N, N, 24}},
        {"other protocol", 0x45, 47, 60, {0, 20, N, N, N, N, N, N, N, N}},
        {"header only", 0x45, 6, 20, {0, N, N, N, N, N, N, N, N, N}},
        {"shorter than the ipv4 header", 0x45, 6, 16, {N, N, N, N, N, N, N, N, N, N}},
        {"options cut short", 0x4F, 6, 40, {N, N, N, N, N, N, N, N, N, N}},
        {"ipv6", 0x60, 6, 60, {N, N, 0, N, N, N, N, N, N, N}},
        {"ipv6 cut short", 0x60, 6, 39, {N, N, N, N, N, N, N, N, N, N}},
        {"unknown version", 0x55, 6, 60, {N, N, N, N, N, N, N, N, N, N}},
    };
    // Protocols 6, 1 and 17 are TCP, ICMP and UDP. TCP needs 20 header bytes, so 39 in total
    // fails, and UDP needs 8, so its payload starts at 28. The ICMP payload starts 28 bytes into
    // the ICMP header, at 48.
    for (const auto& c : cases) {
        std::vector<uint8_t> p = packet(c.firstByte, c.protocol, c.size);
        PacketView v(p.data(), int32_t(p.size()));
        EXPECT_EQ(v.data, p.data()) << c.name;
        EXPECT_EQ(v.length, int32_t(c.size)) << c.name;
        EXPECT_EQ(offsetsOf(v, p.data()), c.expected) << c.name;
    }
}

TEST(PacketViewTest, HeaderLengthBelowFiveIsInvalid)
{
    testsupport::LogCapture cap(BasicLog::TRACE);
    for (uint8_t firstByte : {0x40, 0x44}) {
        std::vector<uint8_t> p = packet(firstByte, 6, 60);
        PacketView v(p.data(), 60);
        EXPECT_EQ(offsetsOf(v, p.data()), (Offsets {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}));
    }
    // Capturing at TRACE lets DEBUG lines through; the header lengths 0 and 4 each log once.
    EXPECT_EQ(cap.count("DEBUG", "invalid packet header length"), 2);
}

TEST(PacketViewTest, EmptyOrMissingBytesGiveEmptyView)
{
    testsupport::LogCapture cap(BasicLog::TRACE);
    uint8_t byte = 0x45;
    for (auto [bytes, length] :
         {std::pair<const uint8_t*, int32_t> {nullptr, 0}, {&byte, 0}, {&byte, -4}, {nullptr, 10}}) {
        PacketView v(bytes, length);
        EXPECT_EQ(v.data, nullptr);
        EXPECT_EQ(v.length, 0);
        EXPECT_EQ(offsetsOf(v, nullptr), (Offsets {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}));
    }
    EXPECT_EQ(cap.lines(), std::vector<std::string> {"DEBUG packet bytes missing: length=10"});
}

} // namespace
