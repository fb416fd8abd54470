/*
 * Checks the ICMP echo helpers. The builder writes an echo request into a caller's buffer and
 * returns the number of bytes written, or 0 when the buffer is too small. The parser accepts a
 * received packet only when it is a well-formed echo reply of the expected family. It can first
 * skip an IPv4 header, returns 0 on success and fills an icmp_echo_reply with the identifier and
 * sequence.
 */
#include "netlink/IcmpEcho.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(IcmpEchoTest, RequestBytes)
{
    const uint8_t payload[] = {'a', 'b', 'c'};
    uint8_t out[16] = {};
    ASSERT_EQ(icmp_echo_build_request(out, sizeof out, false, 0x1234, 0x0001, payload, 3), 11u);
    // 0800 + 0000 + 1234 + 0001 + 6162 + 6300 = 0xDE97; its complement 0x2168.
    EXPECT_EQ(Bytes(out, out + 11), (Bytes {8, 0, 0x21, 0x68, 0x12, 0x34, 0x00, 0x01, 'a', 'b', 'c'}));
    // A buffer that already holds its own correct checksum sums to zero, which is how a receiver
    // verifies it.
    EXPECT_EQ(icmp_checksum(out, 11), 0);

    // With the IPv6 flag the type is 128 and the checksum bytes stay zero in the built packet;
    // with no payload only the 8-byte header is returned.
    ASSERT_EQ(icmp_echo_build_request(out, sizeof out, true, 0xBEEF, 0x0203, nullptr, 0), 8u);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes {128, 0, 0, 0, 0xBE, 0xEF, 0x02, 0x03}));

    // Eight header bytes plus three payload bytes need 11, so a 10-byte buffer makes the builder
    // return 0.
    EXPECT_EQ(icmp_echo_build_request(out, 10, false, 1, 1, payload, 3), 0u);
}

// An IPv4 header of 20 bytes (or 24 with options) carrying ICMP.
Bytes withIpHeader(const Bytes& icmp, uint8_t ihl = 5, uint8_t protocol = 1)
{
    // IHL counts 32-bit words, so ihl 5 gives 20 bytes and 6 gives 24; byte 9 is the IPv4 protocol
    // field, where 1 means ICMP.
    Bytes packet(static_cast<size_t>(ihl) * 4, 0);
    packet[0] = static_cast<uint8_t>(0x40 | ihl);
    packet[9] = protocol;
    packet.insert(packet.end(), icmp.begin(), icmp.end());
    return packet;
}

TEST(IcmpEchoTest, ParsesOnlyWellFormedEchoReplies)
{
    // An IPv4 echo reply, id 0x1234, seq 7, with a correct sum.
    const Bytes reply4 {0, 0, 0xED, 0xC4, 0x12, 0x34, 0x00, 0x07};
    const Bytes reply6 {129, 0, 0, 0, 0x12, 0x34, 0x00, 0x07};
    Bytes badSum = reply4;
    badSum[3] ^= 1;
    const Bytes request4 {8, 0, 0xE5, 0xC4, 0x12, 0x34, 0x00, 0x07};
    const Bytes timeExceeded {11, 0, 0xF4, 0xFF, 0, 0, 0, 0};

    struct Case {
        const char* name;
        Bytes packet;
        bool ipv6;
        bool header;
        bool ok;
    };
    // With the header flag an IPv4 header is skipped first: ihl 15 claims 60 bytes with nothing
    // behind, ihl 4 claims less than the 20-byte minimum, and protocol 17 is not ICMP, so each is
    // refused.
    const Case cases[] = {
        {"v4 reply", reply4, false, false, true},
        {"v4 reply behind header", withIpHeader(reply4), false, true, true},
        {"v4 reply behind header with options", withIpHeader(reply4, 6), false, true, true},
        {"v6 reply", reply6, true, false, true},
        {"bad sum", badSum, false, false, false},
        {"request", request4, false, false, false},
        {"time exceeded", timeExceeded, false, false, false},
        {"v4 type on v6", reply4, true, false, false},
        {"truncated", Bytes(reply4.begin(), reply4.begin() + 7), false, false, false},
        {"header longer than packet", withIpHeader(Bytes {}, 15), false, true, false},
        {"header below 20 bytes", withIpHeader(reply4, 4), false, true, false},
        {"not ICMP", withIpHeader(reply4, 5, 17), false, true, false},
        {"missing header", reply4, false, true, false},
    };
    for (const Case& c : cases) {
        icmp_echo_reply reply {};
        EXPECT_EQ(icmp_echo_parse_reply(c.packet.data(), c.packet.size(), c.ipv6, c.header, &reply) == 0, c.ok)
            << c.name;
        if (c.ok) {
            EXPECT_EQ(reply.id, 0x1234) << c.name;
            EXPECT_EQ(reply.seq, 7) << c.name;
        }
    }
}

} // namespace
