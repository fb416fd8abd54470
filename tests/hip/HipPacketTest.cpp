/*
 * Checks the HIP packet helpers: size arithmetic for parameters and headers, the parameter walker
 * and the lookup built on it, and the byte layout of parameter structs. It also covers the
 * per-packet-type parameter order table and the header check before sending. Packets are
 * hand-built byte vectors, a header from header() followed by raw parameters, so each test sets
 * every byte the walker reads.
 */
#include "hip/hip_packet.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// A 40-byte header: type, the header length for total bytes, both HITs.
Bytes header(uint8_t type, int total)
{
    // Byte 1 is the header length field derived from total; the two HITs differ only in their last
    // byte.
    Bytes out = {59, hip_hdr_len_for(total), type, 0x11, 0, 0, 0, 0};
    for (int end = 0; end < 2; ++end) {
        Bytes hit = {0x20, 0x01, 0x00, 0x1a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(end + 1)};
        out.insert(out.end(), hit.begin(), hit.end());
    }
    return out;
}

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Walked {
    std::vector<int> types;
    std::vector<int> offsets;
    int end; // last result of the walk: 0 or -1
};

Walked walkPacket(const Bytes& packet)
{
    Walked out;
    int offset = HIP_HDR_LEN;
    hip_param param;
    int rc;
    // hip_param_next advances offset itself and returns 1 per parameter. It is bounded by the
    // vector's size, not by the header's length field, which in some cases states fewer bytes.
    while ((rc = hip_param_next(packet.data(), packet.size(), &offset, &param)) == 1) {
        out.types.push_back(param.type);
        out.offsets.push_back(param.offset);
        // The value lies inside the packet.
        EXPECT_LE(param.value + param.length, packet.data() + packet.size());
    }
    out.end = rc;
    return out;
}

TEST(HipPacket, Lengths)
{
    // A parameter takes its 4-byte type-and-length head plus the value, rounded up to 8: a value
    // of 5 gives 9, so 16; a value of 13 gives 17, so 24.
    EXPECT_EQ(tlv_padded_len(0), 8);
    EXPECT_EQ(tlv_padded_len(4), 8);
    EXPECT_EQ(tlv_padded_len(5), 16);
    EXPECT_EQ(tlv_padded_len(12), 16);
    EXPECT_EQ(tlv_padded_len(13), 24);
    // The header field counts 8-byte units after the first: 144 bytes is 18 units, so 17; 40 bytes
    // gives 4.
    EXPECT_EQ(hip_hdr_len_for(HIP_HDR_LEN + 104), 17);
    EXPECT_EQ(hip_hdr_len_for(HIP_HDR_LEN), 4);

    Bytes packet = header(HIP_I1, 144);
    packet.resize(144);
    EXPECT_EQ(hip_packet_len(reinterpret_cast<const hiphdr*>(packet.data())), 144);
    EXPECT_EQ(hip_packet_length(packet.data(), 144), 144);
    EXPECT_EQ(hip_packet_length(packet.data(), 143), -1) << "header describes more than arrived";
    EXPECT_EQ(hip_packet_length(packet.data(), 39), -1);
    // (3 + 1) * 8 = 32.
    packet[1] = 3; // 32 bytes: shorter than a header
    EXPECT_EQ(hip_packet_length(packet.data(), 144), -1);
}

TEST(HipPacket, WalkFindsEachParameterInOrder)
{
    // Type 65 with a 12-byte value padded to 16, then type 0x0181 with a 4-byte value: offsets 40
    // and 56, total 64.
    Bytes esp_info = {0, 65, 0, 12, 0, 0, 0, 3, 0, 0, 1, 0, 0, 0, 2, 0};
    Bytes seq = {0x01, 0x81, 0, 4, 0, 0, 0, 9};
    Bytes packet = concat(concat(header(UPDATE, 64), esp_info), seq);
    Walked result = walkPacket(packet);
    EXPECT_EQ(result.types, (std::vector<int> {PARAM_ESP_INFO, PARAM_SEQ}));
    EXPECT_EQ(result.offsets, (std::vector<int> {40, 56}));
    EXPECT_EQ(result.end, 0);

    hip_param found;
    ASSERT_TRUE(hip_param_find(packet.data(), packet.size(), PARAM_SEQ, &found));
    EXPECT_EQ(found.length, 4);
    EXPECT_EQ(found.value[3], 9);
    EXPECT_FALSE(hip_param_find(packet.data(), packet.size(), PARAM_ACK, &found));
}

TEST(HipPacket, WalkNeverReadsPastThePacket)
{
    struct Case {
        const char* name;
        Bytes params; // after the header; the packet ends with them
        std::vector<int> types;
        int end;
    };
    // In head not counted, the 12-byte value at offset 40 would end at 52, inside the 54-byte
    // packet, but with its 4-byte head it reaches 56. Last padding missing shows that the final
    // parameter's padding may be absent. Second truncated yields the first parameter before
    // failing.
    const Case cases[] = {
        {"head cut", {0, 65}, {}, -1},
        {"value one byte short", concat({0, 65, 0, 13}, Bytes(12, 0)), {}, -1},
        // offset + length fits, offset + 4 + length does not.
        {"head not counted", concat({0, 65, 0, 12}, Bytes(10, 0)), {}, -1},
        {"last padding missing", concat({0, 65, 0, 13}, Bytes(13, 0)), {65}, 0},
        {"overlong", concat({0, 65, 0xFF, 0xFF}, Bytes(20, 0)), {}, -1},
        {"second truncated", concat(Bytes {0, 65, 0, 4, 1, 2, 3, 4}, Bytes {1, 0x81, 0, 8, 0}), {65}, -1},
        {"empty", {}, {}, 0},
    };
    for (const Case& c : cases) {
        Bytes packet = concat(header(UPDATE, 40), c.params);
        Walked result = walkPacket(packet);
        EXPECT_EQ(result.types, c.types) << c.name;
        EXPECT_EQ(result.end, c.end) << c.name;
    }
    // A negative starting offset is refused.
    int offset = -8;
    hip_param param;
    Bytes packet = header(UPDATE, 48);
    packet.resize(48);
    EXPECT_EQ(hip_param_next(packet.data(), packet.size(), &offset, &param), -1);
}

TEST(HipPacket, LayoutsMatchTheWire)
{
    // Fields initialised in declaration order give exactly the wire bytes of the ESP_INFO
    // parameter used in the walk test.
    tlv_esp_info info {htons(PARAM_ESP_INFO), htons(12), 0, htons(3), htonl(0x100), htonl(0x200)};
    Bytes expected = {0, 65, 0, 12, 0, 0, 0, 3, 0, 0, 1, 0, 0, 0, 2, 0};
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&info), reinterpret_cast<uint8_t*>(&info) + sizeof info), expected);

    // The reverse direction: wire bytes cast onto the struct, with multi-byte fields still in
    // network order.
    uint8_t dh_bytes[8] = {0x02, 0x01, 0, 9, 3, 0, 192, 0xAB};
    const auto* dh = reinterpret_cast<const tlv_diffie_hellman*>(dh_bytes);
    EXPECT_EQ(ntohs(dh->type), PARAM_DIFFIE_HELLMAN);
    EXPECT_EQ(dh->group_id, 3);
    EXPECT_EQ(ntohs(dh->pub_len), 192);
    EXPECT_EQ(dh->pub[0], 0xAB);

    tlv_solution solution {};
    solution.k = 10;
    solution.reserved = 39;
    solution.opaque = htons(0x1234);
    const auto* raw = reinterpret_cast<const uint8_t*>(&solution);
    EXPECT_EQ(raw[4], 10);
    EXPECT_EQ(raw[5], 39);
    EXPECT_EQ(raw[6], 0x12);
    EXPECT_EQ(offsetof(tlv_solution, j), 16u);
    EXPECT_EQ(offsetof(tlv_host_id, key), 12u);
    EXPECT_EQ(offsetof(hip_locator, address), 12u);
    EXPECT_EQ(offsetof(hiphdr, hit_rcvr), 24u);
}

TEST(HipPacket, ParameterOrderOfEachPacket)
{
    // A list of parameter types is accepted only when each type is allowed for that packet type
    // and they appear in the table's order. Swapped, repeated or foreign types fail.
    const uint16_t i2[] = {PARAM_ESP_INFO,  PARAM_SOLUTION,      PARAM_DIFFIE_HELLMAN, PARAM_HIP_TRANSFORM,
                           PARAM_ENCRYPTED, PARAM_ESP_TRANSFORM, PARAM_HMAC,           PARAM_HIP_SIGNATURE};
    EXPECT_TRUE(hip_params_in_order(HIP_I2, i2, 8));
    const uint16_t update[] = {PARAM_SEQ, PARAM_HMAC, PARAM_HIP_SIGNATURE, PARAM_ECHO_REQUEST_UNSIGNED,
                               PARAM_ECHO_RESPONSE_UNSIGNED};
    EXPECT_TRUE(hip_params_in_order(UPDATE, update, 5));
    const uint16_t swapped[] = {PARAM_HMAC, PARAM_SEQ};
    EXPECT_FALSE(hip_params_in_order(UPDATE, swapped, 2));
    const uint16_t twice[] = {PARAM_HMAC, PARAM_HMAC};
    EXPECT_FALSE(hip_params_in_order(CLOSE, twice, 2));
    const uint16_t foreign[] = {PARAM_PUZZLE};
    EXPECT_FALSE(hip_params_in_order(HIP_R2, foreign, 1));
    EXPECT_TRUE(hip_params_in_order(HIP_I1, nullptr, 0));
    // An unknown packet type fails even with an empty list.
    EXPECT_FALSE(hip_params_in_order(99, nullptr, 0));
}

TEST(HipPacket, SendableHeaders)
{
    Bytes packet = header(HIP_I1, 40);
    auto* hdr = reinterpret_cast<hiphdr*>(packet.data());
    EXPECT_TRUE(hip_header_sendable(hdr));
    // A changed version byte or a changed receiver HIT byte each makes the header unsendable.
    hdr->version_res = 0x21;
    EXPECT_FALSE(hip_header_sendable(hdr));
    hdr->version_res = HIP_VERSION_RES;
    hdr->hit_rcvr[3] = 0x20;
    EXPECT_FALSE(hip_header_sendable(hdr));
}

} // namespace
