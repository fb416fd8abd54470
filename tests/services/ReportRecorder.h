#pragma once

// Stands in for everything the reporting features reach outside themselves
// while it lives: "health_data" requests and channel publications are
// recorded, the session and managed flags are the test's, program runs are
// recorded as their argument vectors (answered with a chosen status, or run
// for real), sleeps are counted, and the wireless survey reads what the
// test put in `aps` and `station`.

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/JsonNode.h"
#include "services/ReportEnvironment.h"
#include "support/BuildTree.h"
#include "support/WaitFor.h"

namespace testsupport {

struct PublishedRequest {
    std::string type;
    std::string json;
};

class ReportRecorder {
public:
    explicit ReportRecorder(bool runReal = false, int status = 0) : runReal_(runReal), status_(status)
    {
        ReportEnvironment environment;
        environment.publishRequest = [this](const std::string& json, const std::string& type) {
            std::lock_guard<std::mutex> guard(mutex_);
            requests_.push_back({type, json});
            return sendSucceeds;
        };
        environment.publish = [this](const std::string& suffix, JsonNode* data) {
            std::unique_ptr<JsonNode> owned(data);
            std::lock_guard<std::mutex> guard(mutex_);
            publications_.push_back(suffix + " " + owned->toJson());
            return true;
        };
        environment.hasSession = [this] { return session; };
        environment.isManaged = [this] { return managed; };
        environment.cachedValue = [this](const std::string& channel, const std::string& key) {
            std::lock_guard<std::mutex> guard(mutex_);
            auto found = cache_.find(channel + "/" + key);
            return found == cache_.end() ? nullptr : std::unique_ptr<JsonNode>(found->second->clone());
        };
        environment.run = [this](const std::string& program, const std::vector<std::string>& argv,
                                 std::string* output, const RunLimits& limits) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                runs_.push_back(argv);
            }
            return runReal_ ? runSupportProgram(program, argv, output, limits) : status_;
        };
        environment.sleepSeconds = [this](unsigned seconds) {
            std::lock_guard<std::mutex> guard(mutex_);
            sleeps_.push_back(seconds);
        };
        environment.scanAccessPoints = [this](WirelessAPMap& found, const std::string& ifname) {
            if (!fakeSurvey)
                return realScan(found, ifname);
            found = aps;
            return true;
        };
        environment.readStation = [this](const WirelessAPMap&, WirelessClientInfo& info, const std::string&) {
            if (!haveStation)
                return false;
            info = station;
            return true;
        };
        setReportEnvironment(environment);
        // The stand-in scripts of the checkout come first on PATH.
        const char* path = std::getenv("PATH");
        previousPath_ = path != nullptr ? path : "";
        setenv("PATH", (sourceDir() + "/tools:" + previousPath_).c_str(), 1);
    }
    ~ReportRecorder()
    {
        setReportEnvironment(ReportEnvironment());
        setenv("PATH", previousPath_.c_str(), 1);
    }
    ReportRecorder(const ReportRecorder&) = delete;
    ReportRecorder& operator=(const ReportRecorder&) = delete;

    std::vector<PublishedRequest> requests()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_;
    }
    // Waits (20 s at most) until `count` publications arrived.
    std::vector<std::string> publications(size_t count = 0)
    {
        waitFor(
            [&] {
                std::lock_guard<std::mutex> guard(mutex_);
                return publications_.size() >= count;
            },
            std::chrono::seconds(20));
        std::lock_guard<std::mutex> guard(mutex_);
        return publications_;
    }
    std::vector<std::vector<std::string>> runs()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return runs_;
    }
    std::vector<unsigned> sleeps()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return sleeps_;
    }
    void cache(const std::string& channel, const std::string& key, JsonNode* value)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        cache_[channel + "/" + key].reset(value);
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.clear();
        publications_.clear();
        runs_.clear();
        sleeps_.clear();
    }

    // Read by the features' threads; set before the call under test.
    bool session = true;
    bool managed = true;
    bool sendSucceeds = true;
    bool fakeSurvey = true;
    WirelessAPMap aps;
    bool haveStation = false;
    WirelessClientInfo station;

private:
    // The daemon's own scan, for a survey of a real interface.
    static bool realScan(WirelessAPMap& found, const std::string& ifname)
    {
        Netlink netlink;
        return netlink.readWirelessAPs(found, ifname);
    }

    bool runReal_;
    int status_;
    std::string previousPath_;
    std::mutex mutex_;
    std::vector<PublishedRequest> requests_;
    std::vector<std::string> publications_;
    std::vector<std::vector<std::string>> runs_;
    std::vector<unsigned> sleeps_;
    std::map<std::string, std::unique_ptr<JsonNode>> cache_;
};

} // namespace testsupport
