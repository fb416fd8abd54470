#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <string>

#include "common/PortableMutex.h"

class FifoLineBuffer;
class HbClient;

// The reading end of a named pipe that carries one message per line. A thread
// creates the pipe when it is missing (mode 0600: only this user's processes
// may write it), waits for input in one-second steps and hands each line to
// newMessage. When the last writer closes its end the pipe is opened again,
// which is how the reader waits for the next writer. A line longer than
// kMaxLineBytes is dropped with a log record; a pipe that cannot be created
// or opened is tried again after a pause of a second.
//
// The reader thread beats the watchdog under the reader's name, at the rate
// "named_pipe_heartbeat_interval" of the application configuration (10 s
// when unset).
class FifoReader {
public:
    static constexpr size_t kMaxLineBytes = 1 << 20;
    static constexpr int64_t kRetryPause = 1'000'000;

    FifoReader(const std::string& name, const std::string& path);
    // Stops the thread. A subclass whose newMessage uses its own members
    // calls shutDown in its own destructor, before those members go.
    virtual ~FifoReader();
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    // Starts the reader thread unless it runs; false when it cannot start.
    virtual bool run();
    // Stops the thread and waits for it (at most about a second).
    virtual void shutDown();
    // Asks the thread to stop without waiting.
    virtual void requestStop();
    virtual bool isRunning();
    bool stopRequested();

    // One line without its line feed, on the reader thread, in input order.
    virtual void newMessage(const std::string& line);
    // After each second without input.
    virtual void onIdle() {}

    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    int64_t heartbeatInterval() const { return heartbeatInterval_; }

private:
    static void* threadBody(void* self);
    void threadmain();
    // Makes sure a FIFO is at the path and opens it; false after logging.
    bool openFifo();
    // Reads until the writers went away, an error, or a stop request.
    void readUntilClosed(FifoLineBuffer& lines, HbClient* heartbeat);
    void closeFd();

    std::string name_;
    std::string path_;
    bool running_ = false;
    bool stopRequested_ = false;
    pthread_t thread_ {};
    // A started thread nobody has joined yet.
    bool joinable_ = false;
    PortableMutex mutex_;
    int fd_ = -1;
    int64_t heartbeatInterval_ = 10;
};
