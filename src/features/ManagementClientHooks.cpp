#include "features/ManagementClientHooks.h"

#include <mutex>
#include <utility>

namespace {

std::mutex& hooksLock()
{
    static std::mutex lock;
    return lock;
}

ManagementClientHooks& installed()
{
    static ManagementClientHooks hooks;
    return hooks;
}

// A copy, so that a hook runs without the lock held (it may block on the
// server's answer).
ManagementClientHooks current()
{
    std::lock_guard<std::mutex> guard(hooksLock());
    return installed();
}

} // namespace

void installManagementClientHooks(ManagementClientHooks hooks)
{
    std::lock_guard<std::mutex> guard(hooksLock());
    installed() = std::move(hooks);
}

void managementClientConfigure(const KeyValueMap& config)
{
    ManagementClientHooks hooks = current();
    if (hooks.configure)
        hooks.configure(config);
}

bool managementClientMarkFactoryReset(bool blocking)
{
    ManagementClientHooks hooks = current();
    return hooks.markFactoryReset ? hooks.markFactoryReset(blocking) : false;
}

void managementClientSetManaged(bool managed)
{
    ManagementClientHooks hooks = current();
    if (hooks.setManaged)
        hooks.setManaged(managed);
}
