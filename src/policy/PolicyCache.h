#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hipcfg/PolicyCacheControl.h"
#include "policy/PolicyCacheKey.h"
#include "policy/PolicyDecision.h"

struct PolicyCacheEntry {
    PolicyCheckResult action = POLICY_CHECK_RESULT_DROP;
    uint32_t lsi = 0; // TX_LSI: the peer LSI, network byte order
    int32_t portGroup = 0; // TX_PG: the port-group id
    std::list<PolicyCacheKey>::iterator lruPosition;

    // "{ACTION}", "{TX_LSI, 1.2.3.4}" or "{TX_PG, 2}".
    std::string toString() const;
};

// The bounded verdict cache of the per-frame policy check: a hash map of
// flow keys with a recency list, most recently used first; the least
// recently used entry makes room. Every operation on the shared map holds one
// mutex for its whole length; the cache never takes the plug-in's model lock.
//
// Every datapath thread checks every frame, so a hit must not pass through
// that mutex: each thread keeps a small copy of the verdicts it has looked
// up (four ways of 512 sets), valid while the cache's epoch is the one the
// copy was made in. clear() and any change of a stored verdict move the
// epoch on, which drops every thread's copies at once; so does an eviction,
// since the evicted key may come back with another verdict. A hit on a
// thread's copy does not refresh the shared recency list.
//
// A verdict is computed from the model outside the cache's mutex, so a
// configuration change may clear the cache while a verdict of the old model
// is on its way in. The generation counter closes that gap: `lookup` hands
// out the generation of its miss, `clear` moves it on, and an add or update
// that carries an older generation is refused.
class PolicyCache : public PolicyCacheControl {
public:
    // Passed by callers that carry no snapshot: always current.
    static constexpr uint64_t kCurrentGeneration = UINT64_MAX;
    static constexpr uint64_t kDefaultEntries = 50;
    // A configured capacity above this is taken as this.
    static constexpr uint64_t kMaxConfiguredEntries = 1'000'000;

    // meminfoPath: where the memory rule of setMaxEntries reads MemAvailable.
    explicit PolicyCache(std::string meminfoPath = "/proc/meminfo");
    ~PolicyCache() override = default;
    PolicyCache(const PolicyCache&) = delete;
    PolicyCache& operator=(const PolicyCache&) = delete;

    // Fixes the capacity once; later calls change nothing. n = 0: a strictly
    // decimal "max_policy_cache" of 1 or more in nodrik.conf (clamped to
    // kMaxConfiguredEntries), else 10 entries per MiB available, at least 50.
    void setMaxEntries(uint64_t n) override;
    // The capacity rule of setMaxEntries(0) on the texts it reads.
    static uint64_t capacityFor(const std::string& configured, const std::string& meminfo);

    // -1 absent; else refreshes the entry, fills the decision (fromCache set,
    // value for TX_LSI and TX_PG) and returns 0 for DROP, 1 for the rest.
    // generation, when given, receives the generation the answer belongs to.
    int16_t lookup(const PolicyCacheKey& key, PolicyDecision& decision, uint64_t* generation = nullptr);
    // Whether the calling thread keeps and answers from its own copies (it
    // does unless told otherwise). Off, every look-up goes to the shared map:
    // for checks of the shared map against a model of it.
    static void useThreadCopies(bool on);

    // Stores at the front, replacing an entry under the same key, and evicts
    // the least recently used entry when over capacity. False when the
    // generation is no longer current (nothing stored).
    bool add(const PolicyCacheKey& key, const PolicyCacheEntry& entry, uint64_t generation = kCurrentGeneration);
    bool addAction(const PolicyCacheKey& key, PolicyCheckResult action, uint64_t generation = kCurrentGeneration);
    bool addLsi(const PolicyCacheKey& key, PolicyCheckResult action, uint32_t lsi,
                uint64_t generation = kCurrentGeneration);
    bool addPortGroup(const PolicyCacheKey& key, PolicyCheckResult action, int32_t portGroup,
                      uint64_t generation = kCurrentGeneration);

    // A present entry takes the new verdict and keeps its recency (true); an
    // absent one is added when `create` (true), else nothing changes (false).
    bool update(const PolicyCacheKey& key, const PolicyCacheEntry& entry, bool create,
                uint64_t generation = kCurrentGeneration);
    bool updatePortGroup(const PolicyCacheKey& key, PolicyCheckResult action, int32_t portGroup, bool create,
                         uint64_t generation = kCurrentGeneration);

    void clear() override;
    void dump() override;
    // The dump's text: two header lines, then one line per entry.
    std::string dumpText();
    void setDebug(bool on) override { debug = on; }

    uint64_t getMaxEntries();
    size_t size();
    uint64_t currentGeneration();

private:
    // The caller holds the mutex.
    void insertLocked(const PolicyCacheKey& key, const PolicyCacheEntry& entry);
    bool staleLocked(uint64_t generation) const
    {
        return generation != kCurrentGeneration && generation != generation_;
    }
    bool debugEnabled() const;
    // The caller holds the mutex: a new epoch, unique in the process, so
    // that no thread's copy of this or any other cache matches it again.
    void newEpochLocked();
    // Keeps the verdict as this thread's copy of the current epoch.
    void keepLocalCopyLocked(const PolicyCacheKey& key, size_t hash, const PolicyCacheEntry& entry);

    // Set by the loader while datapath threads may already read it.
    std::atomic<bool> debug {false};
    uint64_t maxEntries = 0;
    std::unordered_map<PolicyCacheKey, PolicyCacheEntry, PolicyCacheKeyHash> entries;
    std::list<PolicyCacheKey> recency;
    std::mutex mutex;
    uint64_t generation_ = 0;
    std::string meminfoPath;
    // Read on every look-up by every thread, written only under the mutex:
    // a cache line of its own (the last member, so the class's alignment
    // pads the rest of the line).
    alignas(64) std::atomic<uint64_t> epoch_ {0};
};
