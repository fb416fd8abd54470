#pragma once

// Identifiers shared by the engine and the datapath: HITs, LSIs and SPIs are
// plain fixed-size values, so they can sit in wire layouts, hash keys and
// records that are copied and zeroed as bytes.

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

constexpr int HIT_SIZE = 16;

// A Host Identity Tag: 128 bits, an ORCHID under 2001:10::/28.
using hip_hit = std::array<uint8_t, HIT_SIZE>;

// A Local Scope Identifier: an IPv4 address in network order (0 = none).
using hip_lsi = in_addr;

// A Security Parameter Index in host order.
using hip_spi = uint32_t;

static_assert(sizeof(hip_hit) == 16 && alignof(hip_hit) == 1 && std::is_trivially_copyable_v<hip_hit>);
static_assert(sizeof(hip_lsi) == 4 && std::is_trivially_copyable_v<hip_lsi>);

// The ORCHID prefix 2001:10::/28 of every HIT.
constexpr uint8_t HIT_PREFIX_0 = 0x20;
constexpr uint8_t HIT_PREFIX_1 = 0x01;
constexpr uint8_t HIT_PREFIX_2 = 0x00;
constexpr uint8_t HIT_PREFIX_3 = 0x10; // high nibble of byte 3

// True when the 16 bytes start with the 28-bit HIT prefix.
inline bool hit_has_prefix(const uint8_t* bytes)
{
    return bytes[0] == HIT_PREFIX_0 && bytes[1] == HIT_PREFIX_1 && bytes[2] == HIT_PREFIX_2 &&
           (bytes[3] & 0xF0) == HIT_PREFIX_3;
}

inline bool hit_equal(const hip_hit& a, const hip_hit& b)
{
    return a == b;
}

inline int hit_cmp(const hip_hit& a, const hip_hit& b)
{
    return std::memcmp(a.data(), b.data(), HIT_SIZE);
}

inline bool hit_is_zero(const hip_hit& hit)
{
    return hit == hip_hit {};
}
