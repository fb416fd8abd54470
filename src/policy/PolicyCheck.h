#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hip/hip_types.h"
#include "netlink/SockAddr.h"
#include "policy/PolicyCache.h"
#include "policy/PolicyModel.h"

class NodrikConfig;

// The verdict of every frame that enters a local port group's TAP device or
// leaves a tunnel. Called concurrently by every datapath thread.
//
// A frame's key is looked up in the cache first; a hit costs the cache's
// mutex and nothing else. A miss evaluates the model: HA standby, the owners
// (HITs) of both addresses, broadcast handling, then the own device's block
// and overlay policies against the peer's policies and the overlay's VLAN
// rule. The verdict is cached under the generation of the miss, so a
// configuration change that clears the cache meanwhile keeps it out.
//
// Lock order: the model lock (shared) before the cache's mutex, never the
// other way; the cache never takes the model lock.
class PolicyCheck {
public:
    PolicyCheck(PolicyModel& model, PolicyCache& cache) : model(model), cache(cache) {}

    // portGroup: the ingress port group's id, negative for a frame from the
    // overlay. A frame too short for its headers is dropped, not cached.
    PolicyDecision packetPolicyCheck(int32_t portGroup, const uint8_t* frame, size_t length);

    // The policy evaluation of a unicast frame between two mapped addresses:
    // fills and caches the decision; true when an overlay policy matched.
    bool verifyOverlayForLegacyNodes(const PolicyCacheKey& key, bool fromOverlay, const hip_hit& srcHit,
                                     const hip_hit& dstHit, PolicyDecision& decision,
                                     uint64_t generation = PolicyCache::kCurrentGeneration);

    // Bits of findPolicyMatch.
    static constexpr int kMatched = 1;
    static constexpr int kSrcIsOwnLsi = 2;
    static constexpr int kDstIsPeerLsi = 4;

    // Walks the own device's block (block) or overlay policies; the caller
    // holds the model lock shared.
    int findPolicyMatch(const NodrikConfig& own, const std::string& peerHit, const SockAddr& src, const SockAddr& dst,
                        const uint16_t* vlan, bool eastWest, bool block);

    void logPolicyCheckResult(const PolicyCacheKey& key, const PolicyDecision& decision);

private:
    // Steps 3 to 10 of a miss; the caller logs the result.
    void evaluate(const PolicyCacheKey& key, PolicyDecision& decision, uint64_t generation);
    // Broadcast and multicast from a local port group.
    PolicyCheckResult floodVerdict(const PolicyCacheKey& key);
    // Replies of a matched flow go straight to its ingress port group.
    void learnReturnPath(const PolicyCacheKey& key, bool eastWest, int32_t target, PolicyDecision& decision,
                         uint64_t generation);
    bool diagnostics() const;

    PolicyModel& model;
    PolicyCache& cache;
};
