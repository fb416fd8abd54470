// Runs of TCP segments joined into one super-frame for the TAP device: which
// frames make a run, and the headers the run is written with.

#include "datapath/tcp_coalesce.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "datapath/frame_rewrite.h"
#include "support/EthernetFrames.h"

namespace {

using Frame = std::vector<uint8_t>;
using testsupport::EthernetFrames;

// Bits of the TCP flags byte, which segment() writes at offset 13 of the TCP header; the table
// below also ORs in 0x01, the FIN bit.
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpPsh = 0x08;

// An IPv4 TCP segment of the flow 10.1.0.1:4000 -> 10.2.0.2:5201 with DF set,
// a timestamp option and `payload` bytes.
Frame segment(uint32_t seq, size_t payload, uint8_t flags = kTcpAck)
{
    // Ethernet header (14 bytes), then a 20-byte IP header and a 32-byte TCP header, so the
    // payload starts at offset 66.
    Frame f = EthernetFrames::header(0x0800);
    const uint8_t ip[20] = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, 6, 0, 0, 10, 1, 0, 1, 10, 2, 0, 2};
    f.insert(f.end(), ip, ip + 20);
    const uint8_t tcp[32] = {0x0f, 0xa0, 0x14, 0x51, 0, 0, 0, 0,  0, 0, 0x10, 0, 0x80, 0, 0x01, 0xf5,
                             0,    0,    0,    0,    1, 1, 8, 10, 0, 0, 0,    1, 0,    0, 0,    2};
    f.insert(f.end(), tcp, tcp + 32);
    const uint32_t s = htonl(seq);
    // The sequence number goes in network order at offset 4 of the TCP header; 14 + 20 skips the
    // Ethernet and IP headers.
    memcpy(f.data() + 14 + 20 + 4, &s, 4);
    f[14 + 20 + 13] = flags;
    // Each payload byte is the low byte of its stream position, so segments with contiguous
    // sequence numbers carry one unbroken byte pattern: segment(1100, …) starts with 1100 mod 256
    // = 76.
    for (size_t i = 0; i < payload; ++i)
        f.push_back(static_cast<uint8_t>(seq + i));
    // The IP total length counts everything after the Ethernet header, so a 100-byte segment gives
    // 20 + 32 + 100 = 152.
    const uint16_t total = htons(static_cast<uint16_t>(f.size() - 14));
    memcpy(f.data() + 14 + 2, &total, 2);
    return f;
}

// Passes parallel arrays of frame pointers and lengths, and returns how many leading frames
// tcp_coalesce_run takes into one run; the frames must stay alive for the call.
uint32_t runOf(const std::vector<Frame>& frames)
{
    std::vector<const uint8_t*> data;
    std::vector<int32_t> lengths;
    for (const Frame& f : frames) {
        data.push_back(f.data());
        lengths.push_back(static_cast<int32_t>(f.size()));
    }
    return tcp_coalesce_run(data.data(), lengths.data(), static_cast<uint32_t>(frames.size()));
}

// One table row: the test name, a change made to four contiguous 100-byte segments, and the run
// length expected from the first frame.
struct RunCase {
    const char* name;
    std::function<void(std::vector<Frame>&)> change; // applied to four segments of 100 bytes
    uint32_t expected;
};

class TcpCoalesceRun : public testing::TestWithParam<RunCase> {};

TEST_P(TcpCoalesceRun, TakesOnlyWhatFollowsTheFirst)
{
    std::vector<Frame> frames {segment(1000, 100), segment(1100, 100), segment(1200, 100), segment(1300, 100)};
    GetParam().change(frames);
    EXPECT_EQ(runOf(frames), GetParam().expected);
}

// A count n means frames 0 to n-1 form the run. A frame that closes a run by being shorter or
// carrying PSH is still counted in it. A frame that is longer, out of sequence, or differs in
// flow, ack, options, MAC or IP fields is left out: a longer frame 2 gives 2, and a FIN on frame 1
// gives 1. Offsets 14 + 20 + 1, + 11 and + 31 change the source port, the acknowledgment number
// and the last option byte. 14 + 6 and 14 + 7 change the DF and fragment bytes, and 0x46 at offset
// 14 declares IP options.
INSTANTIATE_TEST_SUITE_P(
    Table, TcpCoalesceRun,
    testing::Values(
        RunCase {"contiguous", [](std::vector<Frame>&) {}, 4},
        RunCase {"lastShorter", [](std::vector<Frame>& f) { f[3] = segment(1300, 40); }, 4},
        RunCase {"shorterInTheMiddleEndsTheRun", [](std::vector<Frame>& f) { f[1] = segment(1100, 40); }, 2},
        RunCase {"longerEndsTheRun", [](std::vector<Frame>& f) { f[2] = segment(1200, 101); }, 2},
        RunCase {"gapInSequence", [](std::vector<Frame>& f) { f[2] = segment(1201, 100); }, 2},
        RunCase {"pshEndsTheRunItIsIn", [](std::vector<Frame>& f) { f[1] = segment(1100, 100, kTcpAck | kTcpPsh); }, 2},
        RunCase {"pshOnTheFirst", [](std::vector<Frame>& f) { f[0] = segment(1000, 100, kTcpAck | kTcpPsh); }, 1},
        RunCase {"synOrFinNever", [](std::vector<Frame>& f) { f[1] = segment(1100, 100, kTcpAck | 0x01); }, 1},
        RunCase {"otherPort", [](std::vector<Frame>& f) { f[2][14 + 20 + 1] ^= 1; }, 2},
        RunCase {"otherAck", [](std::vector<Frame>& f) { f[1][14 + 20 + 11] ^= 1; }, 1},
        RunCase {"otherOptions", [](std::vector<Frame>& f) { f[3][14 + 20 + 31] ^= 1; }, 3},
        RunCase {"otherMac", [](std::vector<Frame>& f) { f[1][0] ^= 2; }, 1},
        RunCase {"withoutDf", [](std::vector<Frame>& f) { f[0][14 + 6] = 0; }, 1},
        RunCase {"aFragment", [](std::vector<Frame>& f) { f[1][14 + 7] = 1; }, 1},
        RunCase {"ipOptions", [](std::vector<Frame>& f) { f[0][14] = 0x46; }, 1},
        RunCase {"paddedBehindTheIpPacket", [](std::vector<Frame>& f) { f[1].push_back(0); }, 1},
        RunCase {"noPayload", [](std::vector<Frame>& f) { f[0] = segment(1000, 0); }, 1},
        RunCase {"tcpHeaderPastTheFrame", [](std::vector<Frame>& f) { f[1].resize(14 + 20 + 24); }, 1},
        RunCase {"shorterThanHeaders", [](std::vector<Frame>& f) { f[1].resize(20); }, 1}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

TEST(TcpCoalesce, ARunStopsAt64FramesAndAtWhatOneIpPacketHolds)
{
    std::vector<Frame> many;
    // 70 contiguous 100-byte segments stay far below the IP size limit, so only the frame cap ends
    // this run.
    for (uint32_t i = 0; i < 70; ++i)
        many.push_back(segment(i * 100, 100));
    EXPECT_EQ(runOf(many), TCP_COALESCE_MAX_FRAMES);

    std::vector<Frame> large;
    for (uint32_t i = 0; i < 10; ++i)
        large.push_back(segment(i * 9000, 9000));
    // 20 + 32 + 7 * 9000 fits in 65535 bytes, an eighth does not.
    EXPECT_EQ(runOf(large), 7u);
}

TEST(TcpCoalesce, TheHeadCarriesTheWholeRunAndAskedForChecksum)
{
    const Frame first = segment(1000, 100);
    const Frame last = segment(1200, 60, kTcpAck | kTcpPsh);
    uint8_t head[TCP_COALESCE_MAX_HEADER];
    tap_vnet_hdr vnet {};
    // The run's payload is 100 + 100 + 60 = 260 bytes; the head is the first frame's 66 header
    // bytes, and that length is returned.
    ASSERT_EQ(tcp_coalesce_head(first.data(), last.data(), 260, head, &vnet), 14u + 20 + 32);

    EXPECT_EQ(0, memcmp(head, first.data(), 14));
    // The IP total length is rewritten for the whole run: 20 + 32 + 260 = 312.
    EXPECT_EQ(head[14 + 2] << 8 | head[14 + 3], 20 + 32 + 260);
    EXPECT_EQ(inet_checksum(head + 14, 20), 0) << "the IP header checksum is valid";
    EXPECT_EQ(head[14 + 20 + 13], kTcpAck | kTcpPsh) << "the last segment's flags";
    EXPECT_EQ(0, memcmp(head + 14 + 20, first.data() + 14 + 20, 13)) << "ports, sequence, ack of the first";
    // The pseudo-header sum: addresses, protocol and TCP length, folded, not complemented.
    uint32_t sum = 0x0a01 + 0x0001 + 0x0a02 + 0x0002 + 6 + 32 + 260;
    // Worked: 0x0a01 + 0x0001 + 0x0a02 + 0x0002 + 6 + 32 + 260 = 5424 (0x1530), below 0x10000, so
    // folding leaves it unchanged; it sits in the TCP checksum field at offset 16.
    EXPECT_EQ(head[14 + 20 + 16] << 8 | head[14 + 20 + 17], static_cast<int>(sum));

    EXPECT_EQ(vnet.flags, TAP_VNET_F_NEEDS_CSUM);
    EXPECT_EQ(vnet.gso_type, TAP_VNET_GSO_TCPV4);
    EXPECT_EQ(vnet.hdr_len, 14 + 20 + 32);
    // gso_size is the first segment's payload, 100, so the 60-byte last one is the shorter tail;
    // csum_start 34 is where the TCP header begins and csum_offset 16 is its checksum field.
    EXPECT_EQ(vnet.gso_size, 100);
    EXPECT_EQ(vnet.csum_start, 14 + 20);
    EXPECT_EQ(vnet.csum_offset, 16);
}

} // namespace
