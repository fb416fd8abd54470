#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "common/FifoWriter.h"
#include "common/PortableMutex.h"

// A writing end of a named pipe that keeps what it could not write. Each
// message is written whole or not at all; messages kept while no reader was
// there go out first, oldest first, at the next successful open. The queue
// holds at most kMaxQueued messages: beyond that the oldest are dropped.
// Every operation holds the writer's lock throughout, so the texts of
// concurrent senders never interleave.
class BufferedFifoWriter {
public:
    static constexpr size_t kMaxQueued = 1000;

    explicit BufferedFifoWriter(const std::string& path);
    virtual ~BufferedFifoWriter();
    BufferedFifoWriter(const BufferedFifoWriter&) = delete;
    BufferedFifoWriter& operator=(const BufferedFifoWriter&) = delete;

    // Writes the text (callers end it with a line feed). When it cannot be
    // written now it is queued (keep) or dropped. True when written now.
    bool sendMessage(const std::string& text, bool keep);
    // Writes the queued texts when a reader is there now; owners call it from
    // time to time.
    void retryPending();
    // The announcement line: { "msg": "hello", "source": "<source>"}
    bool sendHello(const std::string& source);

    size_t queuedCount();

private:
    bool doWrite(const std::string& text);
    // Writes queued texts oldest first; at the first failure closes and keeps
    // the rest.
    void flushQueue();
    void enqueue(const std::string& text);

    FifoWriter fifo_;
    std::deque<std::string> queue_;
    // Set while the queue is full, so an overflow is logged once, not per message.
    bool overflowing_ = false;
    PortableMutex mutex_;
};
