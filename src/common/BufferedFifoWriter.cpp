/*
 * Sends text messages down a named pipe under one lock, queuing what cannot go now: each send
 * first tries to open the pipe and flush the queue, writes the new text only when nothing waits
 * ahead of it, and a text partly written stays at the queue head, its byte count in headWritten_,
 * until its rest is written.
 */
#include "common/BufferedFifoWriter.h"

#include "common/BasicLog.h"
#include "common/jsObject.h"

QVR_FILE_LOGGER("nkcommon")

BufferedFifoWriter::BufferedFifoWriter(const std::string& path) : fifo_(path) {}

BufferedFifoWriter::~BufferedFifoWriter() = default;

bool BufferedFifoWriter::sendMessage(const std::string& text, bool keep)
{
    ScopedLock guard(&mutex_);
    // A successful open flushes the queue before the new text, so older messages reach the reader
    // first.
    if (fifo_.open())
        flushQueue();
    const char* reason = keep ? "buffered" : "dropped";
    if (!fifo_.isOpen()) {
        QVR_LOG_TRACE(logger(), "cannot open fifo").addParam("dest", fifo_.path()).addParam("reason", reason);
    } else {
        // A queue left while the pipe is open holds a message begun in it,
        // whose rest must come first.
        size_t written = 0;
        // With a queue left over, the new text must wait behind it, so it is not written now.
        if (queue_.empty() && doWrite(text, written))
            return true;
        // Begun in the pipe: it is finished later, whatever keep says. The
        // queue was empty, so it becomes the head.
        const bool begun = written > 0;
        QVR_LOG_TRACE(logger(), "failed to write message")
            .addParam("dest", fifo_.path())
            .addParam("reason", begun ? "buffered" : reason);
        if (begun) {
            enqueue(text);
            headWritten_ = written;
            return false;
        }
    }
    if (keep)
        enqueue(text);
    return false;
}

void BufferedFifoWriter::retryPending()
{
    ScopedLock guard(&mutex_);
    if (queue_.empty())
        return;
    fifo_.open();
    flushQueue();
}

bool BufferedFifoWriter::sendHello(const std::string& source)
{
    std::string line = "{ \"msg\": \"hello\", \"source\": ";
    appendQuoted(line, source);
    line += "}\n";
    return sendMessage(line, true);
}

size_t BufferedFifoWriter::queuedCount()
{
    ScopedLock guard(&mutex_);
    return queue_.size();
}

bool BufferedFifoWriter::doWrite(const std::string& text, size_t& written)
{
    const FifoWriter::Result result = fifo_.write(text, written);
    if (result == FifoWriter::WRITTEN)
        return true;
    // A timeout after some bytes leaves the pipe open so the rest can follow; any other failure
    // closes it and counts nothing written.
    if (result != FifoWriter::TIMED_OUT || written == 0) {
        fifo_.close();
        written = 0;
    }
    return false;
}

void BufferedFifoWriter::flushQueue()
{
    while (fifo_.isOpen() && !queue_.empty()) {
        if (!doWrite(queue_.front(), headWritten_))
            return;
        queue_.pop_front();
        headWritten_ = 0;
    }
    if (queue_.empty())
        overflowing_ = false;
}

void BufferedFifoWriter::enqueue(const std::string& text)
{
    if (queue_.size() >= kMaxQueued) {
        if (!overflowing_)
            QVR_LOG_WARNING(logger(), "fifo queue full, dropping oldest messages")
                .addParam("dest", fifo_.path())
                .addLong("limit", static_cast<long>(kMaxQueued));
        overflowing_ = true;
        // A message begun in the pipe is never the one dropped.
        queue_.erase(headWritten_ > 0 ? queue_.begin() + 1 : queue_.begin());
    }
    queue_.push_back(text);
}
