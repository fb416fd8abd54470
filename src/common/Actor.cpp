/*
 * Default behaviour for actors: every setting is refused as an unknown key, configuration always
 * verifies, no interface is offered, and polling turns a stopping task into a stopped one.
 */
#include "common/Actor.h"

namespace qvrsvc {

Actor::Actor(const ActorConfig* config) : AsyncTask(config->name()), config_(config) {}

Actor::~Actor() = default;

int Actor::setConfig(const StringArg&, const StringArg&)
{
    return ACTOR_CONFIG_UNKNOWN_KEY;
}

int Actor::setConfig(const StringArg&, const StringList&)
{
    return ACTOR_CONFIG_UNKNOWN_KEY;
}

bool Actor::verifyConfig()
{
    return true;
}

ActorInterface* Actor::getInterface(const StringArg&)
{
    return nullptr;
}

void Actor::shutdown(ScopedLock&) {}

void Actor::poll(ScopedLock&)
{
    if (stateIs(ASYNC_TASK_STOPPING))
        setState(ASYNC_TASK_STOPPED);
}

} // namespace qvrsvc
