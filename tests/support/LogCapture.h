#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "common/BasicLog.h"
#include "common/LogInput.h"

namespace testsupport {

// One record as a test sees it.
struct CapturedLog {
    std::string level; // full level name, e.g. "ERROR"
    std::string logger; // logger name, e.g. "nkcommon"
    std::string function; // the logging function
    std::string text;
    std::vector<std::string> params; // "name=value", in order
    // When it was logged: a test measures the product's own times with it,
    // however late its wait saw the record.
    std::chrono::steady_clock::time_point at;

    // "LEVEL text: a=1 b=2", the emitter line without its timestamp.
    std::string line() const
    {
        std::string out = level + " " + text;
        if (!params.empty()) {
            out += ":";
            for (const std::string& p : params)
                out += " " + p;
        }
        return out;
    }
};

// Records every log record on the calling thread as it is logged, without the
// output thread. While it lives it replaces the synchronous emitter; the
// previous one and the previous default level come back at scope end.
//
//   testsupport::LogCapture cap;                  // INFO and above
//   testsupport::LogCapture cap(BasicLog::TRACE); // everything
//   ...
//   EXPECT_EQ(1, cap.count("ERROR", "error parsing message"));
//   EXPECT_EQ(cap.lines(), (std::vector<std::string>{"INFO connected: peer=10.0.0.1"}));
class LogCapture {
public:
    explicit LogCapture(const BasicLog::LogLevel* threshold = nullptr)
        : previousLevel_(getDefaultLogLevel()), changesLevel_(threshold != nullptr)
    {
        if (changesLevel_)
            setDefaultLogLevel(threshold);
        previous_ = LogSystem::instance().input().setSyncHandler([this](const BasicLog::LogMessage& m) { record(m); });
    }

    ~LogCapture()
    {
        LogSystem::instance().input().setSyncHandler(std::move(previous_));
        if (changesLevel_)
            setDefaultLogLevel(previousLevel_ ? previousLevel_ : BasicLog::INFO);
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLog> messages() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return records_;
    }

    // The first record of that level and exact text, if any.
    std::optional<CapturedLog> first(const std::string& level, const std::string& text) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const CapturedLog& r : records_)
            if (r.level == level && r.text == text)
                return r;
        return std::nullopt;
    }

    // When each record of that level and exact text was logged, in order.
    std::vector<std::chrono::steady_clock::time_point> times(const std::string& level, const std::string& text) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::chrono::steady_clock::time_point> out;
        for (const CapturedLog& r : records_)
            if (r.level == level && r.text == text)
                out.push_back(r.at);
        return out;
    }

    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const CapturedLog& r : messages())
            out.push_back(r.line());
        return out;
    }

    // Records of that level (full name) and exact text.
    int count(const std::string& level, const std::string& text) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return static_cast<int>(std::count_if(records_.begin(), records_.end(), [&](const CapturedLog& r) {
            return r.level == level && r.text == text;
        }));
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        records_.clear();
    }

private:
    void record(const BasicLog::LogMessage& m)
    {
        CapturedLog r;
        r.at = std::chrono::steady_clock::now();
        r.level = loglevelIsValid(m.level) ? m.level->fullName : "<log level>";
        r.logger = m.logger;
        r.function = m.function;
        r.text = m.text;
        for (int i = 0; i < m.keys.size(); ++i)
            r.params.push_back(m.keys.at(i) + "=" + m.values.at(i));
        std::lock_guard<std::mutex> guard(mutex_);
        records_.push_back(std::move(r));
    }

    const BasicLog::LogLevel* previousLevel_;
    bool changesLevel_;
    LogInput::SyncHandler previous_;
    mutable std::mutex mutex_;
    std::vector<CapturedLog> records_;
};

} // namespace testsupport
