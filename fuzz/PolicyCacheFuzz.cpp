// libFuzzer target running random sequences of cache operations against an
// obviously correct model of the cache (a recency-ordered list searched
// linearly): after every step both must hold the same keys with the same
// verdicts in the same recency order. A hit answered from the thread's own
// copy leaves the shared recency alone, so look-ups go to the shared map; a
// second look-up right after a hit, with copies on, is answered from the
// copy and must give the same verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <arpa/inet.h>
#include <list>
#include <utility>

#include "policy/PolicyCache.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Flow n: keys that differ in one field at a time, so that a comparison
// that leaves a field out shows up as a merged entry.
PolicyCacheKey flow(uint8_t n)
{
    PolicyCacheKey key;
    key.portGroup = (n & 1) ? -1 : 2;
    uint8_t mac[6] = {0x02, 0, 0, 0, 0, static_cast<uint8_t>((n >> 1) & 1)};
    key.srcMac.assign(mac);
    key.vlanId = (n >> 2) & 1;
    in_addr src {htonl(0x0a010000u + ((n >> 3) & 3))};
    key.srcIp = IpAddr(src);
    key.dstIp = IpAddr(in_addr {htonl(0x0a020000u + (n >> 5))});
    return key;
}

struct Reference {
    std::list<std::pair<uint8_t, int32_t>> recency; // most recent first

    std::list<std::pair<uint8_t, int32_t>>::iterator find(uint8_t n)
    {
        for (auto it = recency.begin(); it != recency.end(); ++it)
            if (it->first == n)
                return it;
        return recency.end();
    }
    void add(uint8_t n, int32_t value, size_t capacity)
    {
        auto it = find(n);
        if (it != recency.end())
            recency.erase(it);
        recency.emplace_front(n, value);
        if (recency.size() > capacity)
            recency.pop_back();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t capacity = data[0] % 8 + 1;
    PolicyCache::useThreadCopies(false);
    PolicyCache cache;
    cache.setMaxEntries(capacity);
    Reference reference;
    for (size_t i = 1; i + 1 < size; i += 2) {
        uint8_t n = data[i + 1] % 32;
        int32_t value = static_cast<int32_t>(i);
        PolicyDecision decision;
        switch (data[i] % 5) {
        case 0:
            cache.addPortGroup(flow(n), POLICY_CHECK_RESULT_TX_PG, value);
            reference.add(n, value, capacity);
            break;
        case 1: {
            int16_t found = cache.lookup(flow(n), decision);
            auto it = reference.find(n);
            check((found >= 0) == (it != reference.recency.end()));
            if (it != reference.recency.end()) {
                check(decision.fromCache && decision.value == static_cast<uint32_t>(it->second));
                reference.recency.splice(reference.recency.begin(), reference.recency, it);
                // The first fills the copy (n is already the most recent), the
                // second is answered from it.
                PolicyCache::useThreadCopies(true);
                for (int round = 0; round < 2; ++round) {
                    PolicyDecision again;
                    check(cache.lookup(flow(n), again) == found && again.value == decision.value);
                }
                PolicyCache::useThreadCopies(false);
            }
            break;
        }
        case 2:
        case 3: {
            bool create = data[i] % 5 == 3;
            bool changed = cache.updatePortGroup(flow(n), POLICY_CHECK_RESULT_TX_PG, value, create);
            auto it = reference.find(n);
            check(changed == (it != reference.recency.end() || create));
            if (it != reference.recency.end())
                it->second = value;
            else if (create)
                reference.add(n, value, capacity);
            break;
        }
        default:
            cache.clear();
            reference.recency.clear();
        }
        check(cache.size() == reference.recency.size());
    }
    // The recency order: fresh keys that push out the m least recent
    // entries must leave the same survivors in both.
    size_t held = reference.recency.size();
    size_t fresh = held == 0 ? 0 : capacity - held + data[0] / 8 % held;
    for (size_t j = 0; j < fresh; ++j) {
        auto n = static_cast<uint8_t>(32 + j);
        cache.addAction(flow(n), POLICY_CHECK_RESULT_DROP);
        reference.add(n, 0, capacity);
    }
    for (uint8_t n = 0; n < 32; ++n) {
        PolicyDecision decision;
        auto it = reference.find(n);
        check((cache.lookup(flow(n), decision) >= 0) == (it != reference.recency.end()));
    }
    return 0;
}
