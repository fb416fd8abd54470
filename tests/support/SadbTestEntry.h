/*
 * SadbTestEntry fills every argument of hip_sadb_add from an SPI and a peer number. add() passes
 * them through and returns the call's result unchanged. Its static helpers build the HIT and IPv4
 * addresses and the keys, and keyMatches checks an entry read back against the keys that fillKeys
 * makes for its SPI.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "datapath/sadb.h"

namespace testsupport {

// What hip_sadb_add needs for one entry, with test defaults: an outgoing
// tunnel entry to LSI 1.0.0.n / HIT 2001:10::n, keys filled from the SPI so a
// reader can tell whose memory it is looking at.
struct SadbTestEntry {
    int mode = 3; // SADB_MODE_UDP_TUNNEL
    int direction = SADB_ENTRY_DIR_OUT;
    uint32_t spi = 0;
    sockaddr_in6 src_hit {};
    sockaddr_in6 dst_hit {};
    sockaddr_in src {};
    sockaddr_in dst {};
    sockaddr_in inner_src {};
    sockaddr_in inner_dst {};
    uint8_t a_key[32] {};
    uint8_t e_key[16] {};
    int64_t lifetime = 600'000'000;
    int slot = 0;

    SadbTestEntry(uint32_t spi_, int peer, int direction_ = SADB_ENTRY_DIR_OUT) : direction(direction_), spi(spi_)
    {
        src_hit = hit(0xffff);
        dst_hit = hit(peer);
        src = v4(0x0a000001, 40000);
        dst = v4(0x0a000002, 10500);
        inner_src = v4(0x01000000 | 0xffff, 0);
        inner_dst = v4(0x01000000 | static_cast<uint32_t>(peer), 0);
        fillKeys(a_key, sizeof a_key, spi);
        fillKeys(e_key, sizeof e_key, spi);
        slot = peer;
    }

    int add() const
    {
        return hip_sadb_add(mode, direction, sa(src_hit), sa(dst_hit), sa(src), sa(dst), sa(inner_src), sa(inner_dst),
                            spi, e_key, 12, sizeof e_key, a_key, 5, sizeof a_key, lifetime, slot, 0, 1, nullptr,
                            nullptr, "test");
    }

    static void fillKeys(uint8_t* key, size_t n, uint32_t spi)
    {
        // Byte i is spi * 7 + i, truncated to 8 bits: for SPI 1 that gives 7, 8, 9 and so on.
        // e_key is therefore the first 16 bytes of a_key's sequence.
        for (size_t i = 0; i < n; i++)
            key[i] = static_cast<uint8_t>(spi * 7 + i);
    }
    // True when the entry's authentication key is the one made for its SPI.
    static bool keyMatches(const hip_sadb_entry* e)
    {
        uint8_t expect[32];
        fillKeys(expect, sizeof expect, e->spi);
        // The stored length must also be 32, not only the bytes.
        return e->a_keylen == sizeof expect && std::memcmp(e->a_key, expect, sizeof expect) == 0;
    }
    static sockaddr_in6 hit(int n)
    {
        sockaddr_in6 h {};
        h.sin6_family = AF_INET6;
        h.sin6_addr.s6_addr[0] = 0x20;
        h.sin6_addr.s6_addr[1] = 0x01;
        h.sin6_addr.s6_addr[3] = 0x10;
        // The low 16 bits of n become the last two bytes. With byte 3 set to 0x10, the address is
        // 2001:10::n.
        h.sin6_addr.s6_addr[14] = static_cast<uint8_t>(n >> 8);
        h.sin6_addr.s6_addr[15] = static_cast<uint8_t>(n);
        return h;
    }
    static sockaddr_in v4(uint32_t host_order, uint16_t port)
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        // Address and port are given in host order and stored in network order.
        a.sin_addr.s_addr = htonl(host_order);
        a.sin_port = htons(port);
        return a;
    }
    // Gives the same address as inner_dst for that peer.
    static sockaddr_in lsi(int peer) { return v4(0x01000000 | static_cast<uint32_t>(peer), 0); }
    template <typename T>
    static const sockaddr* sa(const T& a)
    {
        return reinterpret_cast<const sockaddr*>(&a);
    }
};

} // namespace testsupport
