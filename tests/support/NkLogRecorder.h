#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/BasicLog.h"
#include "device/nk_bridge.h"

namespace testsupport {

// Records every text the engine and the datapath log through the nk_clog
// bridge, whole, as "LEVEL text" with the trailing blanks (the bridge's
// rewrite of a final newline) removed, with when each was logged. Only one
// lives at a time: the bridge has a single sink. It lowers the log threshold
// to TRACE for its lifetime.
class NkLogRecorder {
public:
    NkLogRecorder()
    {
        current() = this;
        setDefaultLogLevel(BasicLog::TRACE);
        nk_set_log_sink(&NkLogRecorder::record);
    }
    ~NkLogRecorder()
    {
        nk_set_log_sink(nullptr);
        setDefaultLogLevel(BasicLog::INFO);
        current() = nullptr;
    }
    NkLogRecorder(const NkLogRecorder&) = delete;
    NkLogRecorder& operator=(const NkLogRecorder&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

    bool has(const std::string& line) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

    // When the line was first logged: a test measures the product's own
    // times with it, however late its wait saw the line.
    std::optional<std::chrono::steady_clock::time_point> firstAt(const std::string& line) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = std::find(lines_.begin(), lines_.end(), line);
        if (found == lines_.end())
            return std::nullopt;
        return stamps_[found - lines_.begin()];
    }

    // Lines of that level, without the level.
    std::vector<std::string> at(const std::string& level) const
    {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            if (line.rfind(level + " ", 0) == 0)
                out.push_back(line.substr(level.size() + 1));
        }
        return out;
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
        stamps_.clear();
    }

private:
    static NkLogRecorder*& current()
    {
        static NkLogRecorder* recorder = nullptr;
        return recorder;
    }

    static void record(const BasicLog::LogLevel* level, const char* text, const char*)
    {
        const auto at = std::chrono::steady_clock::now();
        NkLogRecorder* self = current();
        if (self == nullptr)
            return;
        std::string line = std::string(level->fullName) + " " + text;
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->lines_.push_back(line);
        self->stamps_.push_back(at);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::chrono::steady_clock::time_point> stamps_; // one a line
};

} // namespace testsupport
