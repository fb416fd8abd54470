#pragma once

// The feature framework: the base every device feature derives from, the
// process-wide registry features enter while the program's static objects are
// built, and the typed lookup and call through which the rest of the daemon
// reaches a feature without ever holding a pointer to it.
//
//   static WifiFeaturePluggableImpl wifi;                 // registers "Wifi"
//   FeatureCall {&WifiFeatureInterface::wifiScanAsync}(ifname);
//
// (Braces: a statement that begins FeatureCall(...)(...) reads as a declaration.)
//
// A call to a feature that is absent, not enabled by the service kind, or of
// another interface does nothing and yields the value-initialised result.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/KeyValueFile.h"
#include "netlink/IpPrefix.h"

class JsonArray;
class JsonHash;

// One selected underlay link of a link group, as the link manager reports it.
struct ActiveLink {
    int32_t trafficClasses = 0;
    std::string interfaceName;
    IpPrefix address; // unset when the link has no address of the family
};
using ActiveLinks = std::vector<ActiveLink>;

// No virtual destructor: features are static objects that are never deleted
// through this base. The declaration order of the operations is fixed.
class FeatureBase {
public:
    // A feature leaves the registry with its life: a test builds features of
    // its own, and no later lookup may meet one that is gone.
    ~FeatureBase();

    virtual void initialize(KeyValueMap& config, JsonHash* reply) { (void)config, (void)reply; }
    virtual void stop() {}
    virtual void release() {}
    virtual void tick() {}
    virtual void resetConfiguration() {}
    virtual void reload(KeyValueMap& config, JsonHash* reply) { (void)config, (void)reply; }
    virtual void bridgeUp() {}
    virtual void connected() {}
    virtual void disconnected() {}
    virtual void setFeatureFlags(const JsonArray* flags) { (void)flags; }
    virtual void systemChanged(uint32_t mask, void* detail) { (void)mask, (void)detail; }
    virtual void runModeChanged(uint32_t oldMode, uint32_t newMode) { (void)oldMode, (void)newMode; }
    virtual void activeLinksChanged(ActiveLinks& links) { (void)links; }
    virtual void start() {}

    bool isEnabled() const { return enabled; }
    // Written only by the service host at start-up, before other threads run.
    void setEnabled(bool value) { enabled = value; }

protected:
    FeatureBase() = default;
    FeatureBase(const FeatureBase&) = delete;
    FeatureBase& operator=(const FeatureBase&) = delete;

private:
    friend void ensureStarted(FeatureBase* feature);
    friend void registerFeature(const std::string& name, FeatureBase* feature);

    // Set by registerFeature: only a registered feature has the registry to
    // leave (one built before any registration outlives the registry).
    bool registered = false;

    bool enabled = false;
    std::atomic<bool> started {false};
    // Guarded by the start lock: a start that looks its own feature up again
    // must not run a second time.
    bool starting = false;
};

using FeatureRegistry = std::map<std::string, FeatureBase*>;

// The first registration of each name, created on first use so that it exists
// whichever static feature object is built first. Lookups go through
// findFeature, which also knows the registrations this map refused.
FeatureRegistry& featureRegistry();

// Enters the feature under the name; a later registration of a taken name is
// refused silently (but remembered, see findFeature). A feature destroyed
// leaves the registry; the first refused registration of its name, if any,
// takes its place.
void registerFeature(const std::string& name, FeatureBase* feature);

// The feature registered under the name, or null; never adds an entry. When
// several objects registered one name, the object that registered under no
// other name wins: a feature class that also derives from another feature's
// pluggable class (statistics reporting also being a "System") must not hide
// that feature's own implementation, whichever static object the linker
// happened to build first.
FeatureBase* findFeature(const std::string& name);

// Runs the feature's start once in the life of the process. One lock for all
// features; it is recursive so that a start which makes typed calls to other
// features (and so starts them) cannot deadlock.
void ensureStarted(FeatureBase* feature);

// The enabled feature registered under the interface's name, as that
// interface, or null. A registered feature is started by its first lookup
// even when it is not enabled.
template <typename Interface>
Interface* getFeature()
{
    FeatureBase* feature = findFeature(Interface::featureName());
    if (feature == nullptr)
        return nullptr;
    ensureStarted(feature);
    if (!feature->isEnabled())
        return nullptr;
    return dynamic_cast<Interface*>(feature);
}

// Builds the FeatureBase part and registers the object under the name of its
// pluggable class's interface.
template <typename Pluggable>
class PluggableFeature : public FeatureBase {
public:
    void release() override {}

protected:
    PluggableFeature() { registerFeature(Pluggable::featureName(), this); }
};

// One typed call of one interface operation. The feature is looked up once,
// when the call object is built; each call site builds a new one, so every
// call looks the feature up again.
template <typename Interface, typename Result, typename... Args>
class FeatureCall {
public:
    using Operation = Result (Interface::*)(Args...);

    explicit FeatureCall(Operation operation) : FeatureCall(getFeature<Interface>(), operation) {}
    FeatureCall(Interface* feature, Operation operation) : feature(feature), operation(operation) {}

    // The arguments are forwarded untouched: without a feature nothing is
    // copied, not even an argument the operation takes by value.
    template <typename... CallArgs>
    Result operator()(CallArgs&&... args) const
    {
        if (feature == nullptr)
            return Result();
        return (feature->*operation)(std::forward<CallArgs>(args)...);
    }

private:
    Interface* feature;
    Operation operation;
};

// The periodic callback of a feature with a timer (FeatureTimers.h).
class TimedFeatureInterface {
public:
    virtual void doPeriodic() = 0;

protected:
    ~TimedFeatureInterface() = default;
};

// A base of the pluggable classes of features that watch system changes;
// nothing in the daemon implements or calls it.
class SystemChangesNotifierInterface {
protected:
    ~SystemChangesNotifierInterface() = default;
};
