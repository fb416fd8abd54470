// Spreading over workers and writers: the arithmetic of the thread choice, and
// that one SPI or one destination MAC always meets the same thread.

#include "datapath/io_spread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "datapath/pktbuf.h"

namespace {

// A stack packet of length 64 at the usual headroom; the bytes not given stay zero.
pkt_buf packet(uint32_t type, std::initializer_list<uint8_t> bytes)
{
    pkt_buf pkt {};
    pkt.type = type;
    pkt.offset = PKTBUF_HEADROOM;
    pkt.len = 64;
    std::copy(bytes.begin(), bytes.end(), pkt.data + pkt.offset);
    return pkt;
}

TEST(IoSpread, ChoosesTheThreadFromTheKeysTopBits)
{
    struct Case {
        uint32_t key;
        uint32_t k;
        uint32_t thread;
    };
    // The expected threads match the high 32 bits of key × k: 0x80000000 × 4 gives 2, 0xFFFFFFFF ×
    // 3 gives 2 rather than 3, and k 0 gives 0.
    for (const Case& c : {Case {1, 4, 0}, Case {0xFFFFFFFF, 4, 3}, Case {0x80000000, 4, 2}, Case {0xFFFFFFFF, 1, 0},
                          Case {0xFFFFFFFF, 3, 2}, Case {0xFFFFFFFF, 64, 63}, Case {0x12345678, 0, 0}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.thread, io_spread_index(c.key, c.k));
    }
}

TEST(IoSpread, StaysBelowTheThreadCountAndReachesEveryThread)
{
    for (uint32_t k = 1; k <= 64; ++k) {
        std::set<uint32_t> seen;
        for (uint32_t i = 0; i < 4096; ++i) {
            // Multiplying by a fixed odd constant scatters the 4096 keys across the 32-bit range,
            // so every thread count from 1 to 64 can be checked for full reach.
            uint32_t key = i * 0x9E3779B9u;
            uint32_t thread = io_spread_index(key, k);
            ASSERT_LT(thread, k);
            seen.insert(thread);
        }
        EXPECT_EQ(k, seen.size());
    }
}

TEST(IoSpread, DatagramsByTheirFirstWordLittleEndian)
{
    pkt_buf esp = packet(PKT_TYPE_UDP, {0x01, 0x00, 0x00, 0x00, 0xaa});
    // The first four bytes are read little-endian, 01 00 00 00 giving 1; the fifth byte has no
    // part in the key.
    EXPECT_EQ(1u, io_spread_key(&esp));
    EXPECT_EQ(0u, io_spread_index(io_spread_key(&esp), 4));
    pkt_buf high = packet(PKT_TYPE_UDP, {0xff, 0xff, 0xff, 0xff});
    EXPECT_EQ(3u, io_spread_index(io_spread_key(&high), 4));
    // HIP shares the port behind four zero bytes: always the first worker.
    pkt_buf hip = packet(PKT_TYPE_UDP, {0x00, 0x00, 0x00, 0x00, 0x3b, 0x04, 0x01, 0x11});
    // A key of 0 gives index 0 for every thread count.
    for (uint32_t k = 1; k <= 64; ++k)
        EXPECT_EQ(0u, io_spread_index(io_spread_key(&hip), k));
}

TEST(IoSpread, FramesByTheirDestinationMacAlone)
{
    pkt_buf a = packet(PKT_TYPE_FRAME, {0x4a, 0x06, 0x6a, 0x01, 0x02, 0x03, 0x11, 0x11});
    pkt_buf b = packet(PKT_TYPE_FRAME, {0x4a, 0x06, 0x6a, 0x01, 0x02, 0x03, 0x22, 0x22});
    // Only the six-byte destination MAC enters the key, so different later bytes and a shorter
    // length leave it unchanged.
    b.len = 14;
    EXPECT_EQ(io_spread_key(&a), io_spread_key(&b));

    std::set<uint32_t> workers;
    for (uint8_t last = 0; last < 64; ++last) {
        // Changing only the last MAC byte over 0 to 63 must still reach all four workers.
        pkt_buf frame = packet(PKT_TYPE_FRAME, {0x4a, 0x06, 0x6a, 0x0a, 0x00, last});
        workers.insert(io_spread_index(io_spread_key(&frame), 4));
    }
    EXPECT_EQ(4u, workers.size());
}

} // namespace
