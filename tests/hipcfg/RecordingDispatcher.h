#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/JsonMessage.h"
#include "hipcfg/MapClientMsgDirectWriter.h"
#include "hipcfg/MessageHandler.h"

namespace hipcfgtest {

// Stands where the management client's dispatcher will be: registered with
// the writer for its lifetime, it records the raw text of every message.
class RecordingDispatcher : public MessageHandler<JsonMessage> {
public:
    RecordingDispatcher() : MessageHandler<JsonMessage>("test-m2mh")
    {
        heartbeatName.clear();
        start();
        MapClientMsgDirectWriter::setDispatcher(this);
    }
    ~RecordingDispatcher() override
    {
        MapClientMsgDirectWriter::setDispatcher(nullptr);
        stop();
    }

    void handle(JsonMessage* message) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        texts_.push_back(message->rawText());
        arrived_.notify_all();
    }

    // The first count texts, waiting for them (fewer after a generous limit).
    std::vector<std::string> texts(size_t count)
    {
        std::unique_lock<std::mutex> held(mutex_);
        arrived_.wait_for(held, std::chrono::seconds(20), [&] { return texts_.size() >= count; });
        return texts_;
    }

    // The texts up to and including the first one equal to last, waiting for
    // it (all of them after a generous limit).
    std::vector<std::string> textsThrough(const std::string& last)
    {
        std::unique_lock<std::mutex> held(mutex_);
        auto at = [&] { return std::find(texts_.begin(), texts_.end(), last); };
        arrived_.wait_for(held, std::chrono::seconds(20), [&] { return at() != texts_.end(); });
        auto end = at();
        return std::vector<std::string>(texts_.begin(), end == texts_.end() ? end : end + 1);
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> texts_;
};

} // namespace hipcfgtest
