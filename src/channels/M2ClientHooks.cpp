#include "channels/M2ClientHooks.h"

#include <utility>

#include "common/Installed.h"

namespace {

Installed<M2ClientHooks>& installed()
{
    static Installed<M2ClientHooks> value;
    return value;
}

// A copy, so that a hook runs without this lock held: the tracker calls
// subscribe with its own lock held, and the hook takes the connection's.
M2ClientHooks current()
{
    return installed().get();
}

} // namespace

void installM2ClientHooks(M2ClientHooks hooks)
{
    installed().set(std::move(hooks));
}

bool m2ClientSubscribe(const std::string& channel, const std::string& marker)
{
    M2ClientHooks hooks = current();
    return hooks.subscribe ? hooks.subscribe(channel, marker) : false;
}

bool m2ClientHasServerCapability(const std::string& path)
{
    M2ClientHooks hooks = current();
    return hooks.hasServerCapability ? hooks.hasServerCapability(path) : false;
}

bool m2ClientIsManaged()
{
    M2ClientHooks hooks = current();
    return hooks.isManaged ? hooks.isManaged() : false;
}

void m2ClientRequestReconnect()
{
    M2ClientHooks hooks = current();
    if (hooks.requestReconnect)
        hooks.requestReconnect();
}
