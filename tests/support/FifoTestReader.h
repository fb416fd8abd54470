#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/FifoReader.h"

namespace testsupport {

// A FifoReader that keeps every line it receives, for tests to wait on.
class FifoTestReader : public FifoReader {
public:
    using FifoReader::FifoReader;
    ~FifoTestReader() override { shutDown(); }

    void newMessage(const std::string& line) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }

    // The lines once there are at least `count`, or what there is after 10 s.
    std::vector<std::string> waitForLines(size_t count)
    {
        std::unique_lock<std::mutex> guard(mutex_);
        changed_.wait_for(guard, std::chrono::seconds(10), [&] { return lines_.size() >= count; });
        return lines_;
    }

    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

} // namespace testsupport
