/*
 * Records SHA-256 digests of spent I2s in two bounded tables, one for the responder and one for a
 * relay, each keyed by responder and initiator HIT. i2_spent_digest hashes the signed part of an
 * I2, and the find and record calls check or store that digest. Every find and record first runs
 * the table's expiry hook, which only the responder's table has. Eviction holds each HIT pair to
 * kI2SpentPerPeer entries and the whole table to kI2SpentMax.
 */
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
    hip_hit responder;
    hip_hit initiator;
    uint64_t puzzle_i; // 0 where nothing expires by puzzle
    i2_digest digest;
    uint64_t order; // larger: recorded later
};

// Drops the digests whose puzzle no slot of the responder's identity holds
// any more: no I2 can solve it now.
void dropUnsolvable(std::vector<SpentI2>& spent)
{
    // Also drops every digest whose own identity is no longer found.
    std::erase_if(spent, [](const SpentI2& one) {
        const hi_node* own = find_hi_node(my_hi_head, one.responder);
        return own == nullptr || !r1_cache_holds_puzzle(own, one.puzzle_i);
    });
}

class SpentTable {
public:
    constexpr explicit SpentTable(void (*expire)(std::vector<SpentI2>&)) : expire_(expire) {}

    bool find(const hip_hit& responder, const hip_hit& initiator, const i2_digest& digest)
    {
        if (expire_ != nullptr)
            expire_(spent_);
        return std::any_of(spent_.begin(), spent_.end(), [&](const SpentI2& one) {
            return one.digest == digest && hit_equal(one.initiator, initiator) && hit_equal(one.responder, responder);
        });
    }

    void record(const hip_hit& responder, const hip_hit& initiator, uint64_t puzzle_i, const i2_digest& digest)
    {
        if (expire_ != nullptr)
            expire_(spent_);
        auto oldestOf = [](auto first, auto last) {
            return std::min_element(first, last, [](const SpentI2& a, const SpentI2& b) { return a.order < b.order; });
        };
        // The pair's digests go to the front; its oldest makes room when full.
        auto pair = std::partition(spent_.begin(), spent_.end(), [&](const SpentI2& one) {
            return hit_equal(one.responder, responder) && hit_equal(one.initiator, initiator);
        });
        // Partition leaves entries in no set order, so age comes from order: if the pair holds
        // orders 3, 7, 9 and 12, the one with 3 goes. Only a pair with room can trigger the global
        // cap, which evicts the oldest entry of all.
        if (pair - spent_.begin() >= kI2SpentPerPeer)
            spent_.erase(oldestOf(spent_.begin(), pair));
        else if (spent_.size() >= kI2SpentMax)
            spent_.erase(oldestOf(spent_.begin(), spent_.end()));
        // order_ only grows, so every entry's order is unique; the first record gets 1.
        spent_.push_back({responder, initiator, puzzle_i, digest, ++order_});
    }

    size_t count() const { return spent_.size(); }
    void clear() { spent_.clear(); }

private:
    void (*expire_)(std::vector<SpentI2>&);
    std::vector<SpentI2> spent_;
    uint64_t order_ = 0;
};

// constinit builds both tables at compile time, so they are usable before dynamic initialisation.
// The relay's table has no expiry hook, so only the count bounds it.
constinit SpentTable g_responder(dropUnsolvable);
constinit SpentTable g_relay(nullptr);

} // namespace

bool i2_spent_digest(const uint8_t* packet, int len, i2_digest* out)
{
    if (packet == nullptr || len < HIP_HDR_LEN)
        return false;
    // Uses the header's length, capped at the bytes received.
    int total = std::min(hip_packet_len(reinterpret_cast<const hiphdr*>(packet)), len);
    hip_param signature;
    if (!hip_param_find(packet, total, PARAM_HIP_SIGNATURE, &signature))
        return false;
    // The signed content itself, not the signature value: a replayer can
    // change no byte of it, while any new I2 (new SPI, DH value or
    // solution) changes it.
    std::vector<uint8_t> signedImage(packet, packet + signature.offset);
    // The copy's header length is made to end at the signature, as the signed image has it.
    set_hip_length(signedImage.data(), signature.offset);
    unsigned size = 0;
    // Also false when hashing fails or gives other than 32 bytes.
    return EVP_Digest(signedImage.data(), signedImage.size(), out->data(), &size, EVP_sha256(), nullptr) == 1 &&
           size == out->size();
}

bool i2_spent_find(const hip_hit& own, const hip_hit& initiator, const i2_digest& digest)
{
    return g_responder.find(own, initiator, digest);
}

void i2_spent_record(const hi_node* own, const hip_hit& initiator, uint64_t puzzle_i, const i2_digest& digest)
{
    g_responder.record(own->hit, initiator, puzzle_i, digest);
}

size_t i2_spent_count()
{
    return g_responder.count();
}

bool i2_spent_relay_find(const hip_hit& responder, const hip_hit& initiator, const i2_digest& digest)
{
    return g_relay.find(responder, initiator, digest);
}

void i2_spent_relay_record(const hip_hit& responder, const hip_hit& initiator, const i2_digest& digest)
{
    g_relay.record(responder, initiator, 0, digest);
}

size_t i2_spent_relay_count()
{
    return g_relay.count();
}

void i2_spent_clear()
{
    g_responder.clear();
    g_relay.clear();
}
