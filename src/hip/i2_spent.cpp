#include "hip/i2_spent.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "hip/hip_build.h"
#include "hip/hip_packet.h"
#include "hip/r1_cache.h"

namespace {

struct SpentI2 {
    hip_hit own;
    hip_hit initiator;
    uint64_t puzzle_i;
    i2_digest digest;
    uint64_t order; // larger: recorded later
};

std::vector<SpentI2> g_spent;
uint64_t g_order = 0;

// Drops the digests whose puzzle no slot of their own identity holds any
// more: no I2 can solve it now.
void dropUnsolvable()
{
    std::erase_if(g_spent, [](const SpentI2& spent) {
        const hi_node* own = find_hi_node(my_hi_head, spent.own);
        return own == nullptr || !r1_cache_holds_puzzle(own, spent.puzzle_i);
    });
}

} // namespace

bool i2_spent_digest(const uint8_t* packet, int len, i2_digest* out)
{
    if (packet == nullptr || len < HIP_HDR_LEN)
        return false;
    int total = std::min(hip_packet_len(reinterpret_cast<const hiphdr*>(packet)), len);
    hip_param signature;
    if (!hip_param_find(packet, total, PARAM_HIP_SIGNATURE, &signature))
        return false;
    // The signed content itself, not the signature value: a replayer can
    // change no byte of it, while any new I2 (new SPI, DH value or
    // solution) changes it.
    std::vector<uint8_t> signedImage(packet, packet + signature.offset);
    set_hip_length(signedImage.data(), signature.offset);
    unsigned size = 0;
    return EVP_Digest(signedImage.data(), signedImage.size(), out->data(), &size, EVP_sha256(), nullptr) == 1 &&
           size == out->size();
}

bool i2_spent_find(const hip_hit& own, const hip_hit& initiator, const i2_digest& digest)
{
    dropUnsolvable();
    return std::any_of(g_spent.begin(), g_spent.end(), [&](const SpentI2& spent) {
        return spent.digest == digest && hit_equal(spent.initiator, initiator) && hit_equal(spent.own, own);
    });
}

void i2_spent_record(const hi_node* own, const hip_hit& initiator, uint64_t puzzle_i, const i2_digest& digest)
{
    dropUnsolvable();
    auto oldestOf = [](auto first, auto last) {
        return std::min_element(first, last, [](const SpentI2& a, const SpentI2& b) { return a.order < b.order; });
    };
    // The pair's digests go to the front; its oldest makes room when full.
    auto pair = std::partition(g_spent.begin(), g_spent.end(), [&](const SpentI2& spent) {
        return hit_equal(spent.own, own->hit) && hit_equal(spent.initiator, initiator);
    });
    if (pair - g_spent.begin() >= kI2SpentPerPeer)
        g_spent.erase(oldestOf(g_spent.begin(), pair));
    else if (g_spent.size() >= kI2SpentMax)
        g_spent.erase(oldestOf(g_spent.begin(), g_spent.end()));
    g_spent.push_back({own->hit, initiator, puzzle_i, digest, ++g_order});
}

size_t i2_spent_count()
{
    return g_spent.size();
}

void i2_spent_clear()
{
    g_spent.clear();
}
