#include "policy/PolicyCache.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <sstream>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/KeyValueFile.h"
#include "device/DeviceUtils.h"

QVR_FILE_LOGGER("plugin")

namespace {

constexpr uint64_t kEntriesPerMiB = 10;

// The whole text as a decimal number (digits only, an overflow reads as the
// largest value); 0 for any other text.
uint64_t strictCount(const std::string& text)
{
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [next, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || next != end)
        return 0;
    if (error == std::errc::result_out_of_range)
        return UINT64_MAX;
    return error == std::errc() ? value : 0;
}

// MemAvailable of a /proc/meminfo text in kB; 0 when absent.
uint64_t memAvailableKb(const std::string& meminfo)
{
    std::istringstream in(meminfo);
    std::string name;
    std::string rest;
    while (in >> name) {
        if (name == "MemAvailable:") {
            std::string number;
            in >> number;
            return strictCount(number);
        }
        std::getline(in, rest);
    }
    return 0;
}

// Epochs of every cache in the process come from one counter, so a thread's
// copy made for one cache never matches another; 0 marks an empty slot.
std::atomic<uint64_t> nextEpoch {1};

// A thread's copy of one verdict.
struct LocalVerdict {
    uint64_t epoch = 0;
    uint64_t generation = 0;
    PolicyCacheKey key;
    PolicyCheckResult action = POLICY_CHECK_RESULT_DROP;
    uint32_t lsi = 0;
    int32_t portGroup = 0;
};

// 2048 verdicts a thread, four to a set: 256 flows cycling on one thread
// still all hit (the birthday collisions of two ways would evict some of
// them on every round).
constexpr size_t kLocalSets = 512;
constexpr size_t kLocalWays = 4;

// The more recently filled first in each set. Allocated on a thread's first
// look-up, so threads that never check a frame pay nothing.
struct LocalVerdicts {
    LocalVerdict slots[kLocalSets][kLocalWays];
};

thread_local std::unique_ptr<LocalVerdicts> localVerdicts;
thread_local bool threadCopiesOff = false;

LocalVerdict* localSet(size_t hash)
{
    if (!localVerdicts)
        localVerdicts = std::make_unique<LocalVerdicts>();
    // The key hash leaves IPv4 addresses nearly unmixed: spread it first.
    uint64_t x = hash;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return localVerdicts->slots[(x ^ (x >> 31)) % kLocalSets];
}

void fillDecision(PolicyCheckResult action, uint32_t lsi, int32_t portGroup, PolicyDecision& decision)
{
    decision.action = action;
    decision.fromCache = true;
    if (action == POLICY_CHECK_RESULT_TX_LSI)
        decision.value = lsi;
    else if (action == POLICY_CHECK_RESULT_TX_PG)
        decision.value = static_cast<uint32_t>(portGroup);
}

bool sameVerdict(const PolicyCacheEntry& a, const PolicyCacheEntry& b)
{
    return a.action == b.action && a.lsi == b.lsi && a.portGroup == b.portGroup;
}

} // namespace

std::string PolicyCacheEntry::toString() const
{
    std::string out = "{";
    out += policyCheckResultShortName(action);
    if (action == POLICY_CHECK_RESULT_TX_LSI) {
        char text[INET_ADDRSTRLEN] = {};
        in_addr address {lsi};
        inet_ntop(AF_INET, &address, text, sizeof text);
        out += ", ";
        out += text;
    } else if (action == POLICY_CHECK_RESULT_TX_PG) {
        out += ", " + std::to_string(portGroup);
    }
    return out + "}";
}

PolicyCache::PolicyCache(std::string meminfoPath) : meminfoPath(std::move(meminfoPath))
{
    epoch_.store(nextEpoch.fetch_add(1), std::memory_order_relaxed);
}

void PolicyCache::newEpochLocked()
{
    epoch_.store(nextEpoch.fetch_add(1), std::memory_order_release);
}

void PolicyCache::keepLocalCopyLocked(const PolicyCacheKey& key, size_t hash, const PolicyCacheEntry& entry)
{
    if (threadCopiesOff)
        return;
    LocalVerdict* set = localSet(hash);
    const uint64_t epoch = epoch_.load(std::memory_order_relaxed);
    // The way that holds the key already, else the last: the ways before it
    // move one down and the new copy goes first.
    size_t way = 0;
    while (way + 1 < kLocalWays && !(set[way].epoch == epoch && set[way].key == key))
        ++way;
    if (!(set[way].epoch == epoch && set[way].key == key)) {
        for (; way > 0; --way)
            set[way] = set[way - 1];
    }
    LocalVerdict* slot = &set[way];
    *slot = LocalVerdict {epoch, generation_, key, entry.action, entry.lsi, entry.portGroup};
}

uint64_t PolicyCache::capacityFor(const std::string& configured, const std::string& meminfo)
{
    // Only a plain positive number counts: a typo must neither switch the
    // cache off (0) nor make it unbounded (a negative number).
    uint64_t count = strictCount(configured);
    if (count != 0)
        return std::min(count, kMaxConfiguredEntries);
    uint64_t kb = memAvailableKb(meminfo);
    // Saturating: a bogus huge figure must not wrap to a small capacity.
    uint64_t mib = kb / 1024;
    uint64_t byMemory = mib > UINT64_MAX / kEntriesPerMiB ? UINT64_MAX : mib * kEntriesPerMiB;
    return std::max(kDefaultEntries, byMemory);
}

void PolicyCache::setMaxEntries(uint64_t n)
{
    std::lock_guard hold(mutex);
    if (maxEntries != 0)
        return;
    if (n != 0) {
        maxEntries = n;
        return;
    }
    std::string configured = getKeyValue(DeviceUtils::getConfigPath("nodrik.conf"), "max_policy_cache");
    std::string meminfo;
    if (strictCount(configured) == 0)
        (void)FileUtils::readFile(meminfo, meminfoPath);
    maxEntries = capacityFor(configured, meminfo);
    if (strictCount(configured) == 0 && !configured.empty())
        QVR_LOG_WARNING(logger(), "max_policy_cache is not a positive number; sized by the memory available")
            .addParam("value", configured)
            .addLong("max_entries", static_cast<long>(maxEntries));
}

uint64_t PolicyCache::getMaxEntries()
{
    std::lock_guard hold(mutex);
    return maxEntries;
}

size_t PolicyCache::size()
{
    std::lock_guard hold(mutex);
    return entries.size();
}

uint64_t PolicyCache::currentGeneration()
{
    std::lock_guard hold(mutex);
    return generation_;
}

bool PolicyCache::debugEnabled() const
{
    return debug.load(std::memory_order_relaxed) && logger()->isEnabled(BasicLog::DEBUG);
}

void PolicyCache::useThreadCopies(bool on)
{
    threadCopiesOff = !on;
}

int16_t PolicyCache::lookup(const PolicyCacheKey& key, PolicyDecision& decision, uint64_t* generation)
{
    const size_t hash = PolicyCacheKeyHash()(key);
    // This thread's copy first: no lock, and no line written that another
    // thread reads.
    const uint64_t epoch = epoch_.load(std::memory_order_acquire);
    const LocalVerdict* set = threadCopiesOff ? nullptr : localSet(hash);
    for (const LocalVerdict* slot = set; set != nullptr && slot != set + kLocalWays; ++slot) {
        if (slot->epoch != epoch || !(slot->key == key))
            continue;
        if (generation != nullptr)
            *generation = slot->generation;
        fillDecision(slot->action, slot->lsi, slot->portGroup, decision);
        return slot->action == POLICY_CHECK_RESULT_DROP ? 0 : 1;
    }
    std::lock_guard hold(mutex);
    if (generation != nullptr)
        *generation = generation_;
    auto it = entries.find(key);
    if (it == entries.end())
        return -1;
    PolicyCacheEntry& entry = it->second;
    recency.splice(recency.begin(), recency, entry.lruPosition);
    keepLocalCopyLocked(key, hash, entry);
    fillDecision(entry.action, entry.lsi, entry.portGroup, decision);
    return entry.action == POLICY_CHECK_RESULT_DROP ? 0 : 1;
}

void PolicyCache::insertLocked(const PolicyCacheKey& key, const PolicyCacheEntry& entry)
{
    auto [it, inserted] = entries.try_emplace(key, entry);
    if (inserted) {
        recency.push_front(key);
    } else {
        // Two threads missed on the same key: keep one recency node. A
        // different verdict must reach the threads' copies.
        if (!sameVerdict(it->second, entry))
            newEpochLocked();
        recency.splice(recency.begin(), recency, it->second.lruPosition);
        it->second = entry;
    }
    it->second.lruPosition = recency.begin();
    if (entries.size() > maxEntries) {
        entries.erase(recency.back());
        recency.pop_back();
        // A thread's copy of the evicted verdict must not outlive it: the key
        // may come back with another verdict (a host moved to another port
        // group) without any change of the model.
        newEpochLocked();
    }
}

bool PolicyCache::add(const PolicyCacheKey& key, const PolicyCacheEntry& entry, uint64_t generation)
{
    std::lock_guard hold(mutex);
    if (staleLocked(generation))
        return false;
    if (debugEnabled())
        QVR_LOG_DEBUG(logger(), "PolicyCache")
            .addParam("add", "cache add: key = " + key.toString() + ", entry = " + entry.toString());
    insertLocked(key, entry);
    return true;
}

bool PolicyCache::addAction(const PolicyCacheKey& key, PolicyCheckResult action, uint64_t generation)
{
    return add(key, PolicyCacheEntry {action, 0, 0, {}}, generation);
}

bool PolicyCache::addLsi(const PolicyCacheKey& key, PolicyCheckResult action, uint32_t lsi, uint64_t generation)
{
    return add(key, PolicyCacheEntry {action, lsi, 0, {}}, generation);
}

bool PolicyCache::addPortGroup(const PolicyCacheKey& key, PolicyCheckResult action, int32_t portGroup,
                               uint64_t generation)
{
    return add(key, PolicyCacheEntry {action, 0, portGroup, {}}, generation);
}

bool PolicyCache::update(const PolicyCacheKey& key, const PolicyCacheEntry& entry, bool create, uint64_t generation)
{
    if (debugEnabled())
        QVR_LOG_DEBUG(logger(), "PolicyCache::update() called")
            .addParam("key", key.toString())
            .addParam("new_entry", entry.toString())
            .addBool("create", create);
    std::lock_guard hold(mutex);
    if (staleLocked(generation))
        return false;
    auto it = entries.find(key);
    if (it != entries.end()) {
        if (debugEnabled())
            QVR_LOG_DEBUG(logger(), " Cache entry found - updating").addParam("old_entry", it->second.toString());
        if (!sameVerdict(it->second, entry))
            newEpochLocked();
        it->second.action = entry.action;
        it->second.lsi = entry.lsi;
        it->second.portGroup = entry.portGroup;
        return true;
    }
    if (!create) {
        if (debugEnabled())
            QVR_LOG_DEBUG(logger(), " Cache entry not found - nothing changed");
        return false;
    }
    if (debugEnabled())
        QVR_LOG_DEBUG(logger(), " Cache entry not found - creating");
    insertLocked(key, entry);
    return true;
}

bool PolicyCache::updatePortGroup(const PolicyCacheKey& key, PolicyCheckResult action, int32_t portGroup, bool create,
                                  uint64_t generation)
{
    return update(key, PolicyCacheEntry {action, 0, portGroup, {}}, create, generation);
}

void PolicyCache::clear()
{
    std::lock_guard hold(mutex);
    ++generation_;
    newEpochLocked();
    entries.clear();
    recency.clear();
}

std::string PolicyCache::dumpText()
{
    std::lock_guard hold(mutex);
    std::ostringstream out;
    out << "Cache entries: " << entries.size() << " (Max entries: " << maxEntries << ")\n";
    out << "[PGID, MACSRC, MACDST, VLANID, IPSRC, IPDST] = {ACTION}\n";
    for (const auto& [key, entry] : entries) {
        key.print(out);
        out << " = " << entry.toString() << "\n";
    }
    return out.str();
}

void PolicyCache::dump()
{
    // The text is taken under the mutex; the file is written after it, so
    // that datapath threads never wait for the disk.
    std::string text = dumpText();
    (void)FileUtils::writeFileAtomic(DeviceUtils::getStatePath("policy_cache"), text, 0640, false,
                                     FileUtils::AtomicRefuseLink);
}
