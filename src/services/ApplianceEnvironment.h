#pragma once

// What the appliance features (customer PKI, factory reset, diagnostic mode)
// reach outside themselves: the management client they publish through and
// whose connection they end and make again, its channel cache, the programs
// they run and their pauses. The daemon uses the defaults; tests replace
// entries.

#include <functional>
#include <string>
#include <vector>

#include "services/SupportEnvironment.h"

class JsonNode;

struct ApplianceEnvironment {
    // {"csr": text} on "oru_publish", asking for a status; true when sent.
    std::function<bool(const std::string& csr)> publishCsr;
    // The data (taken over) on the device's own channel with the suffix,
    // asking for a status.
    std::function<bool(const std::string& suffix, JsonNode* data)> publish;
    // {"factory_reset": {}} on "oru_publish"; blocking: true only when the
    // server confirmed it within 3 seconds.
    std::function<bool(bool blocking)> publishFactoryReset;
    std::function<void(bool endSession)> disconnect;
    std::function<void()> connect;
    std::function<void(bool endSession, bool skipDelay)> reConnect;
    // Drops the management client's cached channel data.
    std::function<void()> clearCache;
    // Argument vector only (SupportEnvironment::Runner).
    SupportEnvironment::Runner run;
    std::function<void(unsigned seconds)> sleepSeconds;
};

// The environment with every empty entry filled by the daemon's own.
ApplianceEnvironment applianceEnvironment();
// Replaces the environment; a default-constructed one restores the daemon's.
void setApplianceEnvironment(ApplianceEnvironment environment);

// Runs an installation script with its arguments and returns its exit status
// (-1 when it could not run). A name with a "/" is a fixed appliance path
// (under $QVR_APPLIANCE_ROOT), any other is looked up on PATH. The command is
// logged; the callers pass no secrets.
int runApplianceScript(const std::string& name, const std::vector<std::string>& args);

// One heartbeat of the calling thread, when it has a heartbeat client.
void applianceHeartbeat();
