#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "common/FifoWriter.h"
#include "common/PortableMutex.h"

// A writing end of a named pipe that keeps what it could not write. Each
// message reaches the reader whole or not at all; messages kept while no
// reader was there go out first, oldest first, at the next successful open.
// The queue holds at most kMaxQueued messages: beyond that the oldest are
// dropped. Every operation holds the writer's lock throughout, so the texts
// of concurrent senders never interleave.
//
// A reader that stops reading can leave part of a message in the pipe when
// the write gives up. Sending that message again from its start would glue
// the part to the whole in the reader's line, and closing does not help
// either: the reader sees end of file (and drops the part) only if it reads
// before the next open. So the writer keeps the pipe open, keeps the message
// at the head of the queue, whether or not its sender asked to keep it, and
// writes its rest before anything else. Only when the reader has left (or
// the writer goes) is the pipe closed, and the part dies with that reader's
// end of file.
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
    // Writes the text from byte `written` on. On failure the pipe stays open
    // only while `written` holds a part of the text that is in it; otherwise
    // it is closed and `written` is 0.
    bool doWrite(const std::string& text, size_t& written);
    // Writes queued texts oldest first; at the first failure keeps the rest.
    void flushQueue();
    void enqueue(const std::string& text);

    FifoWriter fifo_;
    std::deque<std::string> queue_;
    // Bytes of the queue's first text that are in the pipe already.
    size_t headWritten_ = 0;
    // Set while the queue is full, so an overflow is logged once, not per message.
    bool overflowing_ = false;
    PortableMutex mutex_;
};
