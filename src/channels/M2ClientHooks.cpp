#include "channels/M2ClientHooks.h"

#include <mutex>
#include <utility>

namespace {

std::mutex& hooksLock()
{
    static std::mutex lock;
    return lock;
}

M2ClientHooks& installed()
{
    static M2ClientHooks hooks;
    return hooks;
}

// A copy, so that a hook runs without this lock held: the tracker calls
// subscribe with its own lock held, and the hook takes the connection's.
M2ClientHooks current()
{
    std::lock_guard<std::mutex> guard(hooksLock());
    return installed();
}

} // namespace

void installM2ClientHooks(M2ClientHooks hooks)
{
    std::lock_guard<std::mutex> guard(hooksLock());
    installed() = std::move(hooks);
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
