#pragma once

// What the channel cache and the subscription tracker ask of the management
// client, which sits above this library: the client installs these hooks
// when it starts. Until then (and for an entry left empty) a subscribe
// request is not queued, the server announces no capability and the device
// counts as unmanaged, and no reconnection is asked for.

#include <functional>
#include <string>

struct M2ClientHooks {
    // Queues a subscribe request; an empty marker sends none. True when queued.
    std::function<bool(const std::string& channel, const std::string& marker)> subscribe;
    // A capability path the server announced at session start ("a/b").
    std::function<bool(const std::string& path)> hasServerCapability;
    // The managed mark of the client's channel cache.
    std::function<bool()> isManaged;
    // Asks the client thread to drop the connection and connect again.
    std::function<void()> requestReconnect;
};

// Replaces the installed hooks; an empty set uninstalls them.
void installM2ClientHooks(M2ClientHooks hooks);

bool m2ClientSubscribe(const std::string& channel, const std::string& marker);
bool m2ClientHasServerCapability(const std::string& path);
bool m2ClientIsManaged();
void m2ClientRequestReconnect();
