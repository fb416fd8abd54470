#pragma once

#include <string>

#include "common/AsyncTask.h"
#include "common/Emitter.h"
#include "common/StringArg.h"

namespace qvrsvc {

// What an actor is built from: supplied, and kept alive, by whoever creates
// actors; the actor only points at it.
class ActorConfig {
public:
    virtual ~ActorConfig() = default;
    virtual std::string name() const = 0;
    virtual std::string type() const = 0;
};

// Results of Actor::setConfig.
enum ActorConfigResult : int {
    ACTOR_CONFIG_TAKEN = 1,
    ACTOR_CONFIG_UNKNOWN_KEY = 3,
};

// A task built by type name and configured key by key. The driver: create it
// through a factory, setConfig per setting, use it only when verifyConfig
// holds, asyncStartup, take its parts with getInterface, and at the end
// asyncShutdown and asyncPoll until stopped.
class Actor : public AsyncTask {
public:
    explicit Actor(const ActorConfig* config);
    virtual ~Actor();

    // ACTOR_CONFIG_TAKEN, or ACTOR_CONFIG_UNKNOWN_KEY with nothing changed.
    virtual int setConfig(const StringArg& key, const StringArg& value);
    // A setting with several values; no actor here has one.
    virtual int setConfig(const StringArg& key, const StringList& values);
    // True when the configuration is complete.
    virtual bool verifyConfig();
    // The part that implements the named interface, or null. Names compare
    // exactly.
    virtual ActorInterface* getInterface(const StringArg& name);

    std::string configName() const { return config_->name(); }

protected:
    void shutdown(ScopedLock& guard) override;
    // Stopping becomes stopped: the actors here have no work to wind down.
    void poll(ScopedLock& guard) override;

private:
    const ActorConfig* config_;
};

class ActorFactory {
public:
    virtual ~ActorFactory() = default;
    // A new actor owned by the caller, or null for a type it does not know.
    virtual Actor* create(const ActorConfig* config) = 0;
    // Appends the type names it knows.
    virtual void typeNames(StringList& out) = 0;
};

} // namespace qvrsvc
