#pragma once

// Stands in for everything the support feature reaches outside itself while
// it lives: replies are recorded as "<key> <json>" (capture statuses as
// "<key> <status>[ <message>]"), program runs as their
// argument vectors (answered with a chosen status, or run for real), and
// upload options come from a function the test chooses.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/JsonNode.h"
#include "services/SupportEnvironment.h"

namespace testsupport {

class SupportRecorder {
public:
    // status: what a recorded run answers; runReal: run the programs for real.
    explicit SupportRecorder(int status = 0, bool runReal = false) : status_(status), runReal_(runReal)
    {
        SupportEnvironment environment;
        environment.run = [this](const std::string& program, const std::vector<std::string>& argv,
                                 std::string* output, const RunLimits& limits) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                runs_.push_back(argv);
                programs_.push_back(program);
            }
            return runReal_ ? runSupportProgram(program, argv, output, limits) : status_;
        };
        environment.publish = [this](const std::string& key, const JsonNode& reply) {
            std::lock_guard<std::mutex> guard(mutex_);
            replies_.push_back(key + " " + reply.toJson());
            changed_.notify_all();
        };
        environment.publishPcap = [this](const std::string& key, const std::string& status,
                                         const std::string& message) {
            std::lock_guard<std::mutex> guard(mutex_);
            replies_.push_back(key + " " + status + (message.empty() ? "" : " " + message));
            changed_.notify_all();
        };
        environment.makeCurlConfig = [this](const std::string& path) -> std::unique_ptr<JsonHash> {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                uploadPaths_.push_back(path);
            }
            return curlConfig ? curlConfig(path) : nullptr;
        };
        environment.programs = programs;
        setSupportEnvironment(environment);
        environment_ = environment;
    }
    ~SupportRecorder() { setSupportEnvironment(SupportEnvironment()); }
    SupportRecorder(const SupportRecorder&) = delete;
    SupportRecorder& operator=(const SupportRecorder&) = delete;

    void setPrograms(const SupportPrograms& chosen)
    {
        environment_.programs = chosen;
        setSupportEnvironment(environment_);
    }
    // The progress rule of uploads: at least `bytes` moved within each `seconds`.
    void setUploadProgress(int32_t bytes, int32_t seconds)
    {
        environment_.uploadProgressBytes = bytes;
        environment_.uploadProgressSeconds = seconds;
        setSupportEnvironment(environment_);
    }
    void setScriptDeadline(std::chrono::milliseconds deadline, std::chrono::milliseconds termGrace)
    {
        environment_.scriptDeadline = deadline;
        environment_.scriptTermGrace = termGrace;
        setSupportEnvironment(environment_);
    }

    // Waits (20 s at most) until `count` replies arrived; the replies then.
    std::vector<std::string> replies(size_t count = 0)
    {
        std::unique_lock<std::mutex> held(mutex_);
        changed_.wait_for(held, std::chrono::seconds(20), [&] { return replies_.size() >= count; });
        return replies_;
    }
    std::vector<std::vector<std::string>> runs()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return runs_;
    }
    std::vector<std::string> programsRun()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return programs_;
    }
    std::vector<std::string> uploadPaths()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return uploadPaths_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        replies_.clear();
        runs_.clear();
        programs_.clear();
    }

    SupportPrograms programs;
    std::function<std::unique_ptr<JsonHash>(const std::string& path)> curlConfig;

private:
    int status_;
    bool runReal_;
    SupportEnvironment environment_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> replies_;
    std::vector<std::vector<std::string>> runs_;
    std::vector<std::string> programs_;
    std::vector<std::string> uploadPaths_;
};

} // namespace testsupport
