#include "features/ManagementClientHooks.h"

#include <utility>

#include "common/Installed.h"

namespace {

Installed<ManagementClientHooks>& installed()
{
    static Installed<ManagementClientHooks> value;
    return value;
}

// A copy, so that a hook runs without the lock held (it may block on the
// server's answer).
ManagementClientHooks current()
{
    return installed().get();
}

} // namespace

void installManagementClientHooks(ManagementClientHooks hooks)
{
    installed().set(std::move(hooks));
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
