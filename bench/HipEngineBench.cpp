// The engine's per-packet look-ups: the parameter walk of a received packet,
// the association scans by SPI and by HIT pair over a full table, and the HIT
// of a host identity (computed for every HOST_ID received).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include <openssl/rsa.h>

#include "hip/hip_assoc.h"
#include "hip/hip_conf.h"
#include "hip/hip_hi.h"
#include "hip/hip_packet.h"

namespace {

hip_hit hitFor(int n)
{
    hip_hit hit {0x20, 0x01, 0x00, 0x10};
    // The int's bytes go into the last bytes of the HIT in host byte order, so hitFor(-1) ends in
    // 0xff bytes and differs from every peer hitFor(i) with i ≥ 0.
    memcpy(hit.data() + 12, &n, sizeof n);
    return hit;
}

// An UPDATE-sized packet: header and eight 16-byte parameters.
std::vector<uint8_t> updatePacket()
{
    // The header plus eight 16-byte parameter slots, all zero to begin with.
    std::vector<uint8_t> packet(HIP_HDR_LEN + 8 * 16, 0);
    packet[1] = hip_hdr_len_for(packet.size());
    for (int i = 0; i < 8; ++i) {
        uint8_t* p = packet.data() + HIP_HDR_LEN + 16 * i;
        p[0] = 0;
        // Type 65 + i in the low byte of the two-byte type field, so the types run from 65 to 72.
        p[1] = static_cast<uint8_t>(65 + i);
        // Length 12 plus the 4-byte type and length header fills each 16-byte slot exactly, with
        // no padding.
        p[3] = 12;
    }
    return packet;
}

void ParamWalk(benchmark::State& state)
{
    std::vector<uint8_t> packet = updatePacket();
    for (auto _ : state) {
        int offset = HIP_HDR_LEN;
        hip_param param;
        int count = 0;
        // The offset is advanced by hip_param_next; the walk ends on the first return other than
        // 1.
        while (hip_param_next(packet.data(), packet.size(), &offset, &param) == 1)
            ++count;
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ParamWalk);

// A table with range(0) associations in use.
struct FullTable {
    explicit FullTable(int count)
    {
        // Configuration defaults are set before the table is allocated and the associations are
        // created.
        hip_conf_defaults(&HCNF);
        hip_assoc_table_alloc(count, 0);
        // The own HIT must differ from every peer HIT; see hitFor.
        own.hit = hitFor(-1);
        for (int i = 0; i < count; ++i) {
            hip_hit peer = hitFor(i);
            hip_assoc* assoc = init_hip_assoc(&own, &peer);
            set_state(assoc, ESTABLISHED);
            // Inbound SPIs are even and outbound SPIs odd: association 3 gets 262 in and 263 out,
            // so no inbound SPI equals an outbound one.
            assoc->spi_in = 256 + 2 * i;
            assoc->spi_out = 257 + 2 * i;
        }
    }
    ~FullTable() { hip_assoc_table_free(); }
    hi_node own {};
};

void AssocBySpi(benchmark::State& state)
{
    int count = static_cast<int>(state.range(0));
    FullTable table(count);
    int next = 0;
    for (auto _ : state) {
        // Asks for the inbound SPI of association next, so every lookup names an existing
        // association.
        benchmark::DoNotOptimize(find_hip_assoc_by_spi(256 + 2 * next, 1));
        next = next + 1 == count ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AssocBySpi)->Arg(16)->Arg(1024);

void AssocByHits(benchmark::State& state)
{
    int count = static_cast<int>(state.range(0));
    FullTable table(count);
    hiphdr hdr {};
    // The receiver stays the own HIT while the sender cycles through the peers, matching the pairs
    // that FullTable set up.
    hdr.hit_rcvr = table.own.hit;
    int next = 0;
    for (auto _ : state) {
        hdr.hit_sndr = hitFor(next);
        benchmark::DoNotOptimize(find_hip_assoc_by_hits(&hdr));
        next = next + 1 == count ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AssocByHits)->Arg(16)->Arg(1024);

void HitOfRsaKey(benchmark::State& state)
{
    hi_node hi {};
    // The 2048-bit key is generated once, outside the timed loop.
    hi.rsa = EVP_RSA_gen(2048);
    hi.algorithm = HI_ALG_RSA;
    hi.size = EVP_PKEY_get_size(hi.rsa);
    hip_hit hit;
    for (auto _ : state)
        benchmark::DoNotOptimize(hi_to_hit(&hi, &hit));
    EVP_PKEY_free(hi.rsa);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(HitOfRsaKey);

} // namespace
