/*
 * Unit tests of the HIP utility helpers: address texts and parsing, notify and packet type names,
 * trace-level hex dumps, bounded random numbers, the HIP and HIT-pair checksums, outer-header
 * offsets, the rwlock wrappers, hex parsing, interface names and unaligned big-endian fields.
 * Tests that check log output read it through an NkLogRecorder created in the test body. The hex
 * dump test changes the global hip_options debug level and calls hip_options_defaults again before
 * it compares, so later tests start from default options.
 */
#include "hip/hip_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HipTestAddr.h"

#include "hip/hip_globals.h"
#include "support/NkLogRecorder.h"

namespace {

using hiptest::address;
using hiptest::sa;

using Bytes = std::vector<uint8_t>;

TEST(HipUtil, AddressTexts)
{
    char buffer[64];
    // IPv6 addresses are bracketed so the colon before the port stays unambiguous; IPv4 gets a
    // bare colon.
    EXPECT_STREQ(sockaddr_to_str(sa(address("2001:db8::1", 10500)), buffer, sizeof buffer), "[2001:db8::1]:10500");
    EXPECT_STREQ(sockaddr_to_str(sa(address("192.0.2.7", 53)), buffer, sizeof buffer), "192.0.2.7:53");
    sockaddr_storage unix_addr {};
    unix_addr.ss_family = AF_UNIX;
    // A family the formatter does not handle still yields text, naming the numeric family.
    EXPECT_STREQ(sockaddr_to_str(sa(unix_addr), buffer, sizeof buffer), "(unknown AF=1)");
    EXPECT_STREQ(sockaddr_to_str(nullptr, buffer, sizeof buffer), "(null)");
    // With no output buffer there is nothing to write into, so the result is a null pointer rather
    // than a string.
    EXPECT_EQ(sockaddr_to_str(nullptr, nullptr, 0), nullptr);

    // A zero port is left out of the text entirely.
    EXPECT_STREQ(hip_addr_port_to_str(sa(address("192.0.2.7", 0))), "192.0.2.7");
    EXPECT_STREQ(hip_addr_port_to_str(sa(address("192.0.2.7", 10500))), "192.0.2.7:10500");
    EXPECT_STREQ(hip_addr_to_str(sa(address("fe80::2", 9))), "fe80::2");
    EXPECT_STREQ(hip_addr_to_str(nullptr), "<null>");

    sockaddr_storage parsed {};
    // text_to_addr parses by the family already stored in the target, so the same IPv6 text
    // succeeds as AF_INET6 and returns -1 once the family is AF_INET.
    parsed.ss_family = AF_INET6;
    EXPECT_EQ(text_to_addr("2001:db8::5", reinterpret_cast<sockaddr*>(&parsed)), 0);
    EXPECT_STREQ(hip_addr_to_str(sa(parsed)), "2001:db8::5");
    parsed.ss_family = AF_INET;
    EXPECT_EQ(text_to_addr("2001:db8::5", reinterpret_cast<sockaddr*>(&parsed)), -1);

    sockaddr_storage port = address("192.0.2.1");
    // Only a zero port is replaced, so the first call sets 10500 and the second call with 99
    // leaves it alone.
    set_port_if_zero(reinterpret_cast<sockaddr*>(&port), 10500);
    set_port_if_zero(reinterpret_cast<sockaddr*>(&port), 99);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&port)->sin_port), 10500);
}

TEST(HipUtil, NotifyAndPacketTexts)
{
    char text[64];
    // The expected texts match the notify table byte for byte, including the trailing newline on
    // the unknown-code text.
    EXPECT_STREQ(notify_code_text(99, text, sizeof text), "Unknown notify code: 99\n");
    EXPECT_STREQ(notify_code_text(1, text, sizeof text), "Unsupported critcial parameter type");
    EXPECT_STREQ(notify_code_text(16386, text, sizeof text), "Keep-alive");
    EXPECT_STREQ(packet_type_name(HIP_R2), "HIP_R2");
    EXPECT_STREQ(packet_type_name(CLOSE_ACK), "CLOSE_ACK");
    // Type 5 has no name in the table and falls back to "UNKNOWN".
    EXPECT_STREQ(packet_type_name(5), "UNKNOWN");
}

TEST(HipUtil, HexDumpOnlyAtTrace)
{
    testsupport::NkLogRecorder log;
    Bytes data(31);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    // At the default debug level the dump writes nothing at all.
    hip_options_defaults();
    log_hex_dump(data.data(), 30);
    EXPECT_TRUE(log.lines().empty());

    hip_options.debug = BasicLog::TRACE;
    // At TRACE, 30 bytes come out as one line of 4-byte groups; 31 bytes break after the first 16;
    // 500 bytes are reported only by their length, at TRACE level.
    log_hex_dump(data.data(), 30);
    log_hex_dump(data.data(), 31);
    log_hex_dump(data.data(), 500);
    hip_options_defaults();
    EXPECT_EQ(log.lines(), (std::vector<std::string> {
                               "INFO  00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d",
                               "INFO  00010203 04050607 08090a0b 0c0d0e0f\n10111213 14151617 18191a1b 1c1d1e",
                               "TRACE (hex len=500)",
                           }));
}

TEST(HipUtil, RandomIntStaysInRange)
{
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        int r = random_int(-5, 5);
        ASSERT_GE(r, -5);
        ASSERT_LE(r, 5);
        seen.insert(r);
    }
    // 2000 draws over the 11 values from -5 to 5 must hit each value, so both ends of the range
    // are reachable.
    EXPECT_EQ(seen.size(), 11u);
    for (int i = 0; i < 100; ++i) {
        // The full int range must not fault even though its span does not fit in an int; the value
        // itself is not checked.
        int r = random_int(INT_MIN, INT_MAX);
        (void)r;
        ASSERT_EQ(random_int(7, 7), 7);
    }
}

TEST(HipUtil, Checksums)
{
    // A header-only packet checked against the sum done by hand: the words of
    // the pseudo header and the packet add up, the result is its complement.
    Bytes packet(40, 0);
    // Byte 0 is the next header, byte 1 the length field (4 means 40 bytes), byte 2 the type, byte
    // 3 the version; bytes 8 and 24 start the two HITs.
    packet[0] = 59;
    packet[1] = 4;
    packet[2] = 1;
    packet[3] = 0x11;
    packet[8] = 0x20;
    packet[24] = 0x20;
    sockaddr_storage src = address("192.0.2.1"), dst = address("192.0.2.2");
    // 0xc000 + 0x0201 + 0xc000 + 0x0202 + 139 + 40 + 0x3b04 + 0x0111 + 0x2000 + 0x2000
    uint32_t sum = 0xc000 + 0x0201 + 0xc000 + 0x0202 + 139 + 40 + 0x3b04 + 0x0111 + 0x2000 + 0x2000;
    // Carries are folded back into the low 16 bits: the sum is 0x200cb, which folds to 0x00cd, so
    // the expected checksum is 0xff32 before the byte swap.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    uint16_t expected = htons(static_cast<uint16_t>(~sum));
    const auto* hdr = reinterpret_cast<const hiphdr*>(packet.data());
    EXPECT_EQ(hip_checksum(hdr, sa(src), sa(dst)), expected);

    // Written into the packet, the whole sums to 0xffff: check by summing again.
    uint16_t v6 = hip_checksum(hdr, sa(address("2001:db8::1")), sa(address("2001:db8::2")));
    // The checksum is stored as returned, already in network order, at the checksum field's offset
    // 4.
    memcpy(packet.data() + 4, &v6, 2);
    // The IPv6 pseudo header adds only the nonzero words of both addresses plus the length 40 and
    // next header 139.
    uint32_t again = 0x2001 + 0x0db8 + 1 + 0x2001 + 0x0db8 + 2 + 40 + 139;
    for (size_t i = 0; i < packet.size(); i += 2)
        again += (packet[i] << 8) | packet[i + 1];
    while (again >> 16)
        again = (again & 0xFFFF) + (again >> 16);
    EXPECT_EQ(again, 0xFFFFu);

    hip_hit a {}, b {};
    a.fill(0xFF);
    b[0] = 0x00;
    b[1] = 0x01;
    // Sixteen 0xffff words and one 0x0100 (memory order on little endian).
    uint32_t words = 8 * 0xFFFF;
    uint16_t one;
    // b's first word is read in memory order, as hit_pair_checksum sums it; on little endian that
    // is 0x0100, and 8 * 0xffff + 0x0100 = 0x800f8 folds to 0x0100, compared without a complement.
    memcpy(&one, b.data(), 2);
    words += one;
    while (words >> 16)
        words = (words & 0xFFFF) + (words >> 16);
    EXPECT_EQ(hit_pair_checksum(a, b), words);
}

TEST(HipUtil, HeaderOffsets)
{
    Bytes v4(28, 0);
    v4[0] = 0x45;
    v4[9] = 17;
    // IHL 5 gives a 20-byte IPv4 header; with UDP the HIP header sits after 8 bytes of UDP and a
    // 4-byte marker, at 32.
    EXPECT_EQ(hip_hdr_offset(v4.data(), v4.size(), AF_INET), 32);
    v4[0] = 0x46;
    v4[9] = 139;
    // IHL 6 gives 24 bytes, and protocol 139 puts the HIP header right after it.
    EXPECT_EQ(hip_hdr_offset(v4.data(), v4.size(), AF_INET), 24);
    v4[0] = 0x44;
    // IHL 4 would be a 16-byte header, shorter than any IPv4 header, so it is refused.
    EXPECT_EQ(hip_hdr_offset(v4.data(), v4.size(), AF_INET), -1);
    Bytes v6(40, 0);
    v6[6] = 17;
    // The IPv6 next header byte decides the offset: UDP gives 40 + 8 + 4, protocol 139 gives 40.
    EXPECT_EQ(hip_hdr_offset(v6.data(), v6.size(), AF_INET6), 52);
    v6[6] = 139;
    EXPECT_EQ(hip_hdr_offset(v6.data(), v6.size(), AF_INET6), 40);
    // A buffer one byte short of the fixed IPv6 header is refused.
    EXPECT_EQ(hip_hdr_offset(v6.data(), 39, AF_INET6), -1);
}

TEST(HipUtil, LockWrappersReportMisuse)
{
    testsupport::NkLogRecorder log;
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    EXPECT_EQ(hip_wrlock(&lock, "caller"), 0);
    // Taking a read lock while this thread holds the write lock fails with EDEADLK, which the
    // wrapper returns and logs as an error tagged with the caller's name.
    EXPECT_EQ(hip_rdlock(&lock, "caller"), EDEADLK);
    EXPECT_EQ(hip_unlock(&lock, "caller"), 0);
    EXPECT_EQ(hip_rdlock(&lock, "caller"), 0);
    EXPECT_EQ(hip_unlock(&lock, "caller"), 0);
    EXPECT_EQ(log.lines(),
              std::vector<std::string> {"ERROR caller: pthread_rwlock_rdlock(): EDEADLK [QVR locking bug]"});
}

TEST(HipUtil, SmallHelpers)
{
    uint8_t out[4];
    // A 0x prefix and either letter case are accepted; the result is the number of bytes written.
    EXPECT_EQ(hex_to_bin("0x0aFf", out, sizeof out), 2);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(hex_to_bin("0g", out, sizeof out), -1);
    // Five bytes do not fit the 4-byte buffer, so the whole parse is refused.
    EXPECT_EQ(hex_to_bin("0102030405", out, sizeof out), -1) << "no room";

    const int values[] = {3, -1, 9, 2};
    EXPECT_EQ(max_of(values, 4), 9);

    in_addr a;
    inet_pton(AF_INET, "224.0.0.1", &a);
    // The address is passed in network order as inet_pton stores it; a last octet of 255 is
    // counted as broadcast here.
    EXPECT_TRUE(is_multicast_or_broadcast(a.s_addr));
    inet_pton(AF_INET, "10.0.0.255", &a);
    EXPECT_TRUE(is_multicast_or_broadcast(a.s_addr));
    inet_pton(AF_INET, "10.0.0.1", &a);
    EXPECT_FALSE(is_multicast_or_broadcast(a.s_addr));

    // This assumes the host's loopback interface is lo at index 1.
    EXPECT_EQ(if_name_to_index("lo"), 1);
    char* name = if_index_to_name(1);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "lo");
    // The returned name is heap memory the caller frees.
    free(name);
}

// Fields sit at odd offsets inside packets and frames.
TEST(HipUtil, BigEndianFieldsAtAnyOffset)
{
    // The 0xee bytes on both ends show the writes stay inside their fields.
    uint8_t bytes[7] = {0xee, 0, 0, 0, 0, 0, 0xee};
    write_be32(bytes + 1, 0x81020304);
    write_be16(bytes + 5, 0xa0b0);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 7), (std::vector<uint8_t> {0xee, 0x81, 2, 3, 4, 0xa0, 0xb0}));
    EXPECT_EQ(read_be32(bytes + 1), 0x81020304u);
    EXPECT_EQ(read_be16(bytes + 5), 0xa0b0);
    // A read straddling both fields shows no alignment is assumed: the last byte of one and the
    // first of the other give 0x04a0.
    EXPECT_EQ(read_be16(bytes + 4), 0x04a0);
}

} // namespace
