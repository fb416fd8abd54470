#pragma once

#include <string>

// Hands platform changes to a platform-specific mechanism other than uci.
// Every operation of the base answers that nothing was done.
class PlatformUpdater {
public:
    virtual ~PlatformUpdater() = default;

    virtual bool applyNetwork() { return false; }
    virtual bool applyFirewall() { return false; }
    virtual bool applyPorts(bool) { return false; }
    virtual bool reload() { return false; }
    // Sets the message to "Not implemented".
    virtual bool request(const std::string& request, std::string& message);
};

// The only updater of this system: it does nothing.
class NullUpdater : public PlatformUpdater {
public:
    ~NullUpdater() override = default;

    // The process-wide updater, made on the first call and never destroyed.
    static NullUpdater& instance();
};
