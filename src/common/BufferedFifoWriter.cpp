#include "common/BufferedFifoWriter.h"

#include "common/BasicLog.h"
#include "common/jsObject.h"

QVR_FILE_LOGGER("nkcommon")

BufferedFifoWriter::BufferedFifoWriter(const std::string& path) : fifo_(path) {}

BufferedFifoWriter::~BufferedFifoWriter() = default;

bool BufferedFifoWriter::sendMessage(const std::string& text, bool keep)
{
    ScopedLock guard(&mutex_);
    if (!fifo_.isOpen() && fifo_.open())
        flushQueue();
    const char* reason = keep ? "buffered" : "dropped";
    if (!fifo_.isOpen()) {
        QVR_LOG_TRACE(logger(), "cannot open fifo").addParam("dest", fifo_.path()).addParam("reason", reason);
    } else if (doWrite(text)) {
        return true;
    } else {
        fifo_.close();
        QVR_LOG_TRACE(logger(), "failed to write message").addParam("dest", fifo_.path()).addParam("reason", reason);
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

bool BufferedFifoWriter::doWrite(const std::string& text)
{
    return fifo_.write(text);
}

void BufferedFifoWriter::flushQueue()
{
    while (fifo_.isOpen() && !queue_.empty()) {
        if (!doWrite(queue_.front())) {
            fifo_.close();
            return;
        }
        queue_.pop_front();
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
        queue_.pop_front();
    }
    queue_.push_back(text);
}
