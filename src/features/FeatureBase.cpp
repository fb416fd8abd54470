/*
 * Keeps one process-wide map from name to feature plus a list of registrations the map refused
 * because the name was taken. findFeature chooses among all objects that registered a name,
 * registerFeature and the destructor keep both lists in step, and ensureStarted runs each
 * feature's start once under one recursive lock.
 */
#include "features/FeatureBase.h"

#include <algorithm>
#include <mutex>

namespace {

struct Registration {
    std::string name;
    FeatureBase* feature;
};

// Registrations of a taken name, in the order they came.
std::vector<Registration>& refusedRegistrations()
{
    static std::vector<Registration> refused;
    return refused;
}

std::recursive_mutex& startLock()
{
    static std::recursive_mutex lock;
    return lock;
}

// The whole object a feature part belongs to.
const void* owner(FeatureBase* feature)
{
    // Casting to const void* gives the address of the most derived object, so two FeatureBase
    // parts of one object compare equal.
    return dynamic_cast<const void*>(feature);
}

// Whether the object that holds this feature part also registered under a
// name other than the given one.
bool registeredElsewhere(FeatureBase* feature, const std::string& name)
{
    const void* object = owner(feature);
    for (const auto& [other, entry] : featureRegistry()) {
        if (other != name && owner(entry) == object)
            return true;
    }
    for (const Registration& refused : refusedRegistrations()) {
        if (refused.name != name && owner(refused.feature) == object)
            return true;
    }
    return false;
}

} // namespace

FeatureRegistry& featureRegistry()
{
    static FeatureRegistry registry;
    return registry;
}

void registerFeature(const std::string& name, FeatureBase* feature)
{
    // Both lists are built before the first registration completes, so they
    // outlive every registered feature, also at exit.
    std::vector<Registration>& refused = refusedRegistrations();
    // emplace never overwrites: second is false when the name is taken, and the newcomer is kept
    // aside instead.
    if (!featureRegistry().emplace(name, feature).second)
        refused.push_back({name, feature});
    feature->registered = true;
}

FeatureBase::~FeatureBase()
{
    if (!registered)
        return;
    std::vector<Registration>& refused = refusedRegistrations();
    // This object's refused entries go first, so none of them can be promoted into the slot it is
    // leaving.
    std::erase_if(refused, [this](const Registration& entry) { return entry.feature == this; });
    FeatureRegistry& registry = featureRegistry();
    for (auto entry = registry.begin(); entry != registry.end();) {
        if (entry->second != this) {
            ++entry;
            continue;
        }
        const auto next = std::find_if(refused.begin(), refused.end(),
                                       [&entry](const Registration& other) { return other.name == entry->first; });
        if (next == refused.end()) {
            entry = registry.erase(entry);
            continue;
        }
        // The earliest refused registration of the name takes over the entry instead of the name
        // vanishing.
        entry->second = next->feature;
        refused.erase(next);
        ++entry;
    }
}

FeatureBase* findFeature(const std::string& name)
{
    FeatureRegistry& registry = featureRegistry();
    auto found = registry.find(name);
    if (found == registry.end())
        return nullptr;
    std::vector<FeatureBase*> candidates {found->second};
    for (const Registration& refused : refusedRegistrations()) {
        if (refused.name == name)
            candidates.push_back(refused.feature);
    }
    if (candidates.size() == 1)
        return found->second;
    // Example: object A registered "System" and "Stats", object B only "System"; A holds the map
    // entry, but B is registered nowhere else and wins. If every candidate is registered
    // elsewhere, the map entry is returned.
    for (FeatureBase* candidate : candidates) {
        if (!registeredElsewhere(candidate, name))
            return candidate;
    }
    return found->second;
}

void ensureStarted(FeatureBase* feature)
{
    if (feature->started.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::recursive_mutex> guard(startLock());
    // starting stops a start that reaches its own feature again, through the recursive lock on the
    // same thread, from starting it twice.
    if (feature->started.load(std::memory_order_relaxed) || feature->starting)
        return;
    feature->starting = true;
    feature->start();
    feature->starting = false;
    feature->started.store(true, std::memory_order_release);
}
