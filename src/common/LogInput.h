#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/BasicLog.h"
#include "common/PortableMutex.h"
#include "common/SimplePointerQueue.h"

using LogMessageQueue = TypedWorkQueue<const BasicLog::LogMessage>;

// The entry of the log system: the logger registry, and `process`, which every
// emitted record goes through on the logging thread.
class LogInput : public BasicLog::LogMessageProcessor {
public:
    // Runs on the logging thread under the input lock, so it is called by one
    // thread at a time and must not log itself.
    using SyncHandler = std::function<void(const BasicLog::LogMessage&)>;

    // Records the output thread has not taken yet, at most: a process without
    // that thread (a tool, a fuzz target) must not fill its memory with them.
    static constexpr size_t kQueueLimit = 65536;

    explicit LogInput(LogMessageQueue* queue, size_t queueLimit = kQueueLimit);
    ~LogInput() override;
    LogInput(const LogInput&) = delete;
    LogInput& operator=(const LogInput&) = delete;

    // Runs the synchronous handler, if any, then queues the message for the
    // output thread; a message that cannot be queued is deleted. A full queue
    // drops its oldest record to make room, and counts it.
    void process(const BasicLog::LogMessage* message) override;

    // The logger of the normalised name, created on first request.
    BasicLog::Logger* getLogger(const char* name);
    // Exact name, no normalisation, no creation.
    BasicLog::Logger* findLogger(const char* name);
    void loggerNames(StringList& out);
    // An invalid level (null included) becomes INFO; applies to every logger.
    void setDefaultLevel(const BasicLog::LogLevel* level);
    const BasicLog::LogLevel* defaultLevel();

    // Installs the synchronous emitter slot and returns the previous one; the
    // previous handler (and whatever it owns) is destroyed by the caller,
    // outside the input lock. An empty handler clears the slot.
    SyncHandler setSyncHandler(SyncHandler handler);

    LogMessageQueue* queue() const { return queue_; }
    // Records dropped from a full queue since start.
    uint64_t droppedCount() const { return dropped_.load(std::memory_order_relaxed); }

private:
    LogMessageQueue* queue_;
    size_t queueLimit_;
    std::atomic<uint64_t> dropped_ {0};
    PortableMutex mutex_;
    std::vector<BasicLog::Logger*> loggers_;
    const BasicLog::LogLevel* defaultLevel_ = nullptr;
    SyncHandler syncHandler_;
};

// The single process-wide log system, built on first use. It is never
// destroyed: detached threads may still log while the process exits.
class LogSystem {
public:
    static LogSystem& instance();

    LogMessageQueue& queue() { return queue_; }
    LogInput& input() { return input_; }

private:
    LogSystem();

    LogMessageQueue queue_;
    LogInput input_;
};
