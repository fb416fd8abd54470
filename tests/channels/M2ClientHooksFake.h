#pragma once

// A management client for the channel cache and the tracker: records the
// subscribe requests and answers from fixed settings. Installed for the
// object's lifetime.

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "channels/M2ClientHooks.h"

namespace testsupport {

class FakeM2Client {
public:
    FakeM2Client()
    {
        M2ClientHooks hooks;
        hooks.subscribe = [this](const std::string& channel, const std::string& marker) {
            std::lock_guard<std::mutex> guard(mutex_);
            subscribes_.emplace_back(channel, marker);
            return acceptSubscribe;
        };
        hooks.hasServerCapability = [this](const std::string& path) {
            std::lock_guard<std::mutex> guard(mutex_);
            return capabilities.count(path) != 0;
        };
        hooks.isManaged = [this] {
            std::lock_guard<std::mutex> guard(mutex_);
            return managed;
        };
        hooks.requestReconnect = [this] {
            std::lock_guard<std::mutex> guard(mutex_);
            ++reconnects_;
        };
        installM2ClientHooks(std::move(hooks));
    }
    ~FakeM2Client() { installM2ClientHooks(M2ClientHooks()); }
    FakeM2Client(const FakeM2Client&) = delete;
    FakeM2Client& operator=(const FakeM2Client&) = delete;

    std::vector<std::pair<std::string, std::string>> subscribes() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return subscribes_;
    }

    int reconnects() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return reconnects_;
    }

    // Settings; change them only while no other thread uses the hooks.
    bool acceptSubscribe = true;
    std::set<std::string> capabilities;
    bool managed = true;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> subscribes_;
    int reconnects_ = 0;
};

} // namespace testsupport
