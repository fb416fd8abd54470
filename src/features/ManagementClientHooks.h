#pragma once

// What the service host asks of the management client, which sits above
// this library: the client installs these hooks when it starts. Until then
// (and for an entry left empty) configure does nothing and markFactoryReset
// answers false, as a publish that failed.

#include <functional>

#include "common/KeyValueFile.h"

struct ManagementClientHooks {
    // Reconfigures the client from the main configuration file's entries.
    std::function<void(const KeyValueMap& config)> configure;
    // Publishes the factory reset to the server and, when that succeeded,
    // writes the "factory_reset" marker; true on success.
    std::function<bool(bool blocking)> markFactoryReset;
    // Sets the managed mark of the client's channel cache.
    std::function<void(bool managed)> setManaged;
};

// Replaces the installed hooks; an empty set uninstalls them.
void installManagementClientHooks(ManagementClientHooks hooks);

void managementClientConfigure(const KeyValueMap& config);
bool managementClientMarkFactoryReset(bool blocking);
void managementClientSetManaged(bool managed);
