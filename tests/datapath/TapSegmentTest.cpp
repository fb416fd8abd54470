// TCP super-frames from hip0 cut into frames no larger than the MTU, and
// checksums the kernel left open completed. Every checksum is checked with a
// plain byte-by-byte sum of this file's own.

#include "datapath/tap_segment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/EthernetFrames.h"

namespace {

using Frame = std::vector<uint8_t>;
using testsupport::EthernetFrames;

// TCP flag bits as they sit in byte 13 of the TCP header.
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kCwr = 0x80;
// Room of every output buffer: passed to tap_segment_begin as the limit and used as the size of
// the buffer cut() writes into.
constexpr uint32_t kRoom = 9000;

// Reads a big-endian 16-bit field; be32 joins two of them for sequence numbers.
uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t be32(const uint8_t* p)
{
    return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2);
}

// The ones-complement sum of the bytes, word by word.
uint32_t plainSum(const uint8_t* p, size_t n, uint32_t sum = 0)
{
    // Bytes at even index are the high byte of a word, so an odd count works as if padded with a
    // zero byte. A running sum chains correctly only if the earlier blocks had even lengths.
    for (size_t i = 0; i < n; ++i)
        sum += i % 2 == 0 ? static_cast<uint32_t>(p[i]) << 8 : p[i];
    // Folds carries back into the low 16 bits, so the result never exceeds 0xffff.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// True when the TCP or UDP checksum of the IP packet at l3 verifies.
bool transportChecksumHolds(const Frame& f, size_t l3, bool ipv6, uint8_t protocol)
{
    // IPv4 takes its header length from the IHL nibble; IPv6 is taken as a bare 40-byte header
    // with TCP or UDP right after it.
    const size_t l4 = l3 + (ipv6 ? 40 : (f[l3] & 0x0f) * 4u);
    const size_t length = f.size() - l4;
    // Pseudo-header addresses: source and destination are 32 bytes from offset 8 in IPv6 and 8
    // bytes from offset 12 in IPv4.
    uint32_t sum = ipv6 ? plainSum(&f[l3 + 8], 32) : plainSum(&f[l3 + 12], 8);
    sum += protocol + static_cast<uint32_t>(length);
    // The sum includes the stored checksum field, so a correct packet sums to 0xffff.
    return plainSum(&f[l4], length, sum) == 0xffff;
}

// A TCP super-frame as hip0 hands it over: one header for all payload bytes
// (0, 1, 2, ... mod 251), flags as given, the checksum field holding only
// the pseudo-header sum.
Frame superFrame(bool ipv6, size_t payload, uint8_t flags, size_t tcpOptions = 12)
{
    // The TCP header is appended right after what the helper returns, so l4 is its size; later
    // checks take that as 14 + 20 or 14 + 40.
    Frame f = ipv6 ? EthernetFrames::ipv6("fd00::1", "fd00::2") : EthernetFrames::ipv4("10.1.0.1", "10.2.0.2");
    const size_t l3 = 14;
    if (ipv6) {
        f[l3 + 6] = 6;
        f[l3 + 7] = 64;
    } else {
        // The IPv4 identification is set so that the per-segment increment can be checked; 0x40
        // sets DF, then TTL 64 and protocol 6.
        f[l3 + 4] = 0x12; // IP id 0x12fe
        f[l3 + 5] = 0xfe;
        f[l3 + 6] = 0x40;
        f[l3 + 8] = 64;
        f[l3 + 9] = 6;
    }
    const size_t l4 = f.size();
    // Options are filled with 1, the TCP NOP kind.
    f.resize(l4 + 20 + tcpOptions, 1); // NOPs as options
    // Ports 4000 and 5201, sequence 0xffffff00 so that later segments wrap past 2^32, ack 0x1000,
    // window 0x01f5; offset, flags and checksum are set below.
    const uint8_t tcp[20] = {0x0f, 0xa0, 0x14, 0x51, 0xff, 0xff, 0xff, 0x00, 0, 0, 0x10, 0, 0, 0, 0x01, 0xf5};
    memcpy(&f[l4], tcp, 20);
    // Data offset in 32-bit words in the high nibble: with 12 option bytes, (20 + 12) / 4 = 8
    // gives 0x80.
    f[l4 + 12] = static_cast<uint8_t>((20 + tcpOptions) / 4 << 4);
    f[l4 + 13] = flags;
    // The payload pattern repeats every 251 bytes, which the segment sizes used here are not
    // multiples of, so a segment placed at the wrong offset changes the joined bytes.
    for (size_t i = 0; i < payload; ++i)
        f.push_back(static_cast<uint8_t>(i % 251));
    const size_t ipLength = f.size() - l3;
    if (ipv6) {
        // The IPv6 payload length leaves out the 40-byte header; the IPv4 total length includes
        // its own header.
        f[l3 + 4] = static_cast<uint8_t>((ipLength - 40) >> 8);
        f[l3 + 5] = static_cast<uint8_t>(ipLength - 40);
    } else {
        f[l3 + 2] = static_cast<uint8_t>(ipLength >> 8);
        f[l3 + 3] = static_cast<uint8_t>(ipLength);
    }
    // The seed 6 is the TCP protocol number; the length is not added, so the field holds addresses
    // plus protocol only.
    const uint32_t pseudo = ipv6 ? plainSum(&f[l3 + 8], 32, 6) : plainSum(&f[l3 + 12], 8, 6);
    f[l4 + 16] = static_cast<uint8_t>(pseudo >> 8);
    f[l4 + 17] = static_cast<uint8_t>(pseudo);
    return f;
}

tap_vnet_hdr gsoHeader(bool ipv6, uint16_t gsoSize, size_t headers)
{
    tap_vnet_hdr vnet {};
    vnet.flags = TAP_VNET_F_NEEDS_CSUM;
    vnet.gso_type = ipv6 ? TAP_VNET_GSO_TCPV6 : TAP_VNET_GSO_TCPV4;
    // hdr_len covers Ethernet, IP and the 32-byte TCP header, so csum_start = headers - 32 is the
    // TCP header and offset 16 its checksum field.
    vnet.hdr_len = static_cast<uint16_t>(headers);
    vnet.gso_size = gsoSize;
    vnet.csum_start = static_cast<uint16_t>(headers - 32);
    vnet.csum_offset = 16;
    return vnet;
}

std::vector<Frame> cut(const Frame& super, const tap_vnet_hdr& vnet, int mtu, uint32_t* count)
{
    tap_segmenter s;
    *count = tap_segment_begin(&s, vnet, super.data(), static_cast<uint32_t>(super.size()), mtu, kRoom);
    std::vector<Frame> out;
    Frame buffer(kRoom);
    while (uint32_t n = tap_segment_next(&s, buffer.data()))
        out.emplace_back(buffer.begin(), buffer.begin() + n);
    return out;
}

struct CutCase {
    const char* name;
    bool ipv6;
    size_t payload;
    uint16_t gsoSize;
    int mtu;
    uint8_t flags;
    // With mtu 0 this equals gsoSize; otherwise it is whichever is smaller, gsoSize or the MTU
    // less the IP and 32-byte TCP headers.
    uint32_t segmentPayload; // what each segment but the last carries
};

class TapSegmentCut : public testing::TestWithParam<CutCase> {};

TEST_P(TapSegmentCut, SegmentsAreTheFramesTheKernelWouldHaveSent)
{
    const CutCase& c = GetParam();
    const Frame super = superFrame(c.ipv6, c.payload, c.flags);
    const size_t l3 = 14;
    const size_t l4 = l3 + (c.ipv6 ? 40 : 20);
    // The 32 covers the 20-byte TCP header plus its 12 option bytes.
    const size_t headers = l4 + 32;
    uint32_t count = 0;
    const std::vector<Frame> segments = cut(super, gsoHeader(c.ipv6, c.gsoSize, headers), c.mtu, &count);
    // Rounds up, and an empty payload still makes one segment; for Ipv4OddRest, 4821 bytes give
    // (4821 + 1347) / 1348 = 4.
    const size_t expected = c.payload == 0 ? 1 : (c.payload + c.segmentPayload - 1) / c.segmentPayload;
    ASSERT_EQ(expected, count);
    ASSERT_EQ(expected, segments.size());

    Frame joined;
    for (size_t i = 0; i < segments.size(); ++i) {
        const Frame& f = segments[i];
        SCOPED_TRACE("segment " + std::to_string(i));
        const bool last = i + 1 == segments.size();
        ASSERT_GE(f.size(), headers);
        const size_t payload = f.size() - headers;
        // The last segment carries the rest, for example 4821 - 3 * 1348 = 777.
        EXPECT_EQ(last ? c.payload - i * c.segmentPayload : c.segmentPayload, payload);
        if (c.mtu > 0) {
            // The MTU bounds the IP packet, so the 14-byte Ethernet header is not counted; an mtu
            // of 0 sets no bound.
            EXPECT_LE(f.size() - l3, static_cast<size_t>(c.mtu));
        }
        EXPECT_TRUE(std::equal(super.begin(), super.begin() + l3, f.begin())); // Ethernet header
        if (c.ipv6) {
            EXPECT_EQ(f.size() - l4, be16(&f[l3 + 4]));
        } else {
            EXPECT_EQ(f.size() - l3, be16(&f[l3 + 2]));
            // Each segment takes the next IPv4 identification, and its header checksum must verify
            // to 0xffff.
            EXPECT_EQ(0x12fe + i, be16(&f[l3 + 4]));
            EXPECT_EQ(0xffff, plainSum(&f[l3], 20));
        }
        // This is unsigned arithmetic, so segment 1 of a 1348-byte cut is 0xffffff00 + 1348, which
        // wraps to 0x444.
        EXPECT_EQ(static_cast<uint32_t>(0xffffff00u + i * c.segmentPayload), be32(&f[l4 + 4]))
            << "sequence numbers wrap as they should";
        // FIN and PSH stay only on the last segment, and CWR only on the first.
        uint8_t flags = c.flags;
        if (!last)
            flags &= static_cast<uint8_t>(~(kFin | kPsh));
        if (i > 0)
            flags &= static_cast<uint8_t>(~kCwr);
        EXPECT_EQ(flags, f[l4 + 13]);
        EXPECT_TRUE(std::equal(super.begin() + l4 + 14, super.begin() + l4 + 16, f.begin() + l4 + 14)); // window
        EXPECT_TRUE(std::equal(super.begin() + l4 + 20, super.begin() + headers, f.begin() + l4 + 20)); // options
        EXPECT_TRUE(transportChecksumHolds(f, l3, c.ipv6, 6));
        // Joining all payloads in order must give back exactly the super-frame's payload.
        joined.insert(joined.end(), f.begin() + static_cast<long>(headers), f.end());
    }
    EXPECT_TRUE(std::equal(super.begin() + static_cast<long>(headers), super.end(), joined.begin(), joined.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TapSegmentCut,
    testing::Values(CutCase {"Ipv4Even", false, 4 * 1348, 1348, 1400, kAck | kPsh, 1348},
                    CutCase {"Ipv4OddRest", false, 3 * 1348 + 777, 1348, 1400, kAck | kPsh | kFin, 1348},
                    CutCase {"Ipv4OddSegmentSize", false, 5001, 333, 0, kAck | kCwr | kPsh, 333},
                    CutCase {"Ipv4LargestSuperFrame", false, 65535 - 20 - 32, 1348, 1400, kAck, 1348},
                    CutCase {"Ipv4CutBelowGsoSizeToTheMtu", false, 9000, 2000, 1280, kAck | kPsh, 1280 - 20 - 32},
                    CutCase {"Ipv4OneSegment", false, 17, 1348, 1400, kAck | kPsh | kFin | kCwr, 1348},
                    CutCase {"Ipv4NoPayload", false, 0, 1348, 1400, kAck | kFin, 1348},
                    CutCase {"Ipv6Even", true, 6 * 1328, 1328, 1400, kAck | kPsh, 1328},
                    CutCase {"Ipv6OddRest", true, 2 * 1328 + 1, 1328, 1400, kAck | kFin | kCwr, 1328},
                    CutCase {"Ipv6CutToTheMtu", true, 4000, 1500, 1280, kAck, 1280 - 40 - 32}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

TEST(TapSegment, FramesThatCannotBeCutAreRefused)
{
    const Frame v4 = superFrame(false, 3000, kAck);
    const Frame v6 = superFrame(true, 3000, kAck);
    tap_segmenter s;
    auto begin = [&s](const Frame& f, const tap_vnet_hdr& vnet, int mtu = 1400, uint32_t room = kRoom) {
        return tap_segment_begin(&s, vnet, f.data(), static_cast<uint32_t>(f.size()), mtu, room);
    };
    const tap_vnet_hdr good = gsoHeader(false, 1348, 14 + 20 + 32);
    // A baseline that is accepted: 3000 bytes at 1348 a segment round up to 3.
    ASSERT_EQ(3u, begin(v4, good));

    tap_vnet_hdr udp = good;
    udp.gso_type = 3; // UDP fragmentation offload: never switched on
    EXPECT_EQ(0u, begin(v4, udp));
    tap_vnet_hdr none = good;
    none.gso_type = TAP_VNET_GSO_NONE;
    EXPECT_EQ(0u, begin(v4, none));
    tap_vnet_hdr zero = good;
    zero.gso_size = 0;
    EXPECT_EQ(0u, begin(v4, zero));
    EXPECT_EQ(0u, begin(v4, gsoHeader(true, 1348, 14 + 40 + 32))) << "IPv6 type on an IPv4 frame";
    // An MTU of 52 holds only the IP and TCP headers.
    EXPECT_EQ(0u, begin(v4, good, 20 + 32)) << "an MTU that leaves no payload";
    // A full segment needs 14 + 52 + 1348 = 1414 bytes, but the room here is 1066.
    EXPECT_EQ(0u, begin(v4, good, 1400, 14 + 20 + 32 + 1000)) << "a segment larger than a buffer";

    Frame udpFrame = v4;
    udpFrame[14 + 9] = 17;
    EXPECT_EQ(0u, begin(udpFrame, good));
    Frame extension = v6;
    extension[14 + 6] = 0; // hop-by-hop options before TCP
    EXPECT_EQ(0u, begin(extension, gsoHeader(true, 1328, 14 + 40 + 32)));
    Frame shortTcp = v4;
    // A data offset of 4 words is below the 20-byte minimum TCP header.
    shortTcp[14 + 20 + 12] = 0x40; // a TCP header of 16 bytes
    EXPECT_EQ(0u, begin(shortTcp, good));
    // Each length is one byte short of a header boundary (Ethernet, IPv4, base TCP, TCP with
    // options) or is empty.
    for (size_t length : {size_t {0}, size_t {13}, size_t {14 + 19}, size_t {14 + 20 + 19}, size_t {14 + 20 + 31}}) {
        const Frame truncated(v4.begin(), v4.begin() + static_cast<long>(length));
        EXPECT_EQ(0u, begin(truncated, good)) << length << " bytes";
    }
}

TEST(TapSegment, AnOpenChecksumIsCompletedWhereTheHeaderSays)
{
    // TCP and UDP frames as the kernel hands them with NEEDS_CSUM: the field
    // holds the pseudo-header sum; odd lengths included.
    for (bool ipv6 : {false, true}) {
        for (uint8_t protocol : {uint8_t {6}, uint8_t {17}}) {
            for (size_t payload : {size_t {0}, size_t {1}, size_t {1001}}) {
                SCOPED_TRACE(std::to_string(ipv6) + " " + std::to_string(protocol) + " " + std::to_string(payload));
                Frame f = superFrame(ipv6, payload, kAck | kPsh);
                const size_t l3 = 14;
                const size_t l4 = l3 + (ipv6 ? 40 : 20);
                size_t field = l4 + 16;
                if (protocol == 17) {
                    // The same bytes as a UDP datagram: its length and checksum fields.
                    f[ipv6 ? l3 + 6 : l3 + 9] = 17;
                    f[l4 + 4] = static_cast<uint8_t>((f.size() - l4) >> 8);
                    f[l4 + 5] = static_cast<uint8_t>(f.size() - l4);
                    field = l4 + 6;
                }
                // Unlike superFrame, this pseudo-header sum includes the length, and plainSum with
                // no bytes only folds it.
                const uint32_t pseudo = (ipv6 ? plainSum(&f[l3 + 8], 32) : plainSum(&f[l3 + 12], 8)) + protocol +
                                        static_cast<uint32_t>(f.size() - l4);
                const uint32_t folded = plainSum(nullptr, 0, pseudo);
                f[field] = static_cast<uint8_t>(folded >> 8);
                f[field + 1] = static_cast<uint8_t>(folded);
                if (protocol == 6)
                    f[field + 2] = f[field + 3] = 0;
                tap_vnet_hdr vnet {};
                vnet.flags = TAP_VNET_F_NEEDS_CSUM;
                vnet.csum_start = static_cast<uint16_t>(l4);
                vnet.csum_offset = static_cast<uint16_t>(field - l4);
                ASSERT_TRUE(tap_complete_checksum(vnet, f.data(), static_cast<uint32_t>(f.size())));
                EXPECT_TRUE(transportChecksumHolds(f, l3, ipv6, protocol));
                EXPECT_NE(0, be16(&f[field])) << "0 means no checksum to UDP";
            }
        }
    }
    Frame f = superFrame(false, 10, kAck);
    tap_vnet_hdr vnet {};
    vnet.flags = TAP_VNET_F_NEEDS_CSUM;
    // Refusals: csum_start at the frame's end, a two-byte field whose second byte lies past the
    // end, and an offset far beyond the frame.
    vnet.csum_start = static_cast<uint16_t>(f.size());
    EXPECT_FALSE(tap_complete_checksum(vnet, f.data(), static_cast<uint32_t>(f.size())));
    vnet.csum_start = 34;
    vnet.csum_offset = static_cast<uint16_t>(f.size() - 34 - 1);
    EXPECT_FALSE(tap_complete_checksum(vnet, f.data(), static_cast<uint32_t>(f.size())));
    vnet.csum_offset = 0xffff;
    EXPECT_FALSE(tap_complete_checksum(vnet, f.data(), static_cast<uint32_t>(f.size())));
}

} // namespace
