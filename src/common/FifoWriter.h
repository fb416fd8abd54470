#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Opens a named pipe only when it is one of this user's own: the entry at the
// path itself (not a link) must be a FIFO owned by the effective user. Group
// and other permission bits are taken away. The descriptor, or -1 with errno
// set (EPERM for a pipe that is not this user's).
int openOwnedFifo(const std::string& path, int flags);

// The writing end of a named pipe, without a queue or a lock (the owner
// serialises calls). It opens only while a reader has the pipe open, and a
// write waits at most 1 s at a time for room and gives up after 10 s in which
// the reader took nothing.
class FifoWriter {
public:
    static constexpr int64_t kWriteTimeout = 10'000'000;

    explicit FifoWriter(const std::string& path) : path_(path) {}
    ~FifoWriter() { close(); }
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

    // True when open, already or now; false while no reader is there.
    bool open();
    bool isOpen() const { return fd_ >= 0; }
    void close();
    enum Result {
        WRITTEN,
        TIMED_OUT, // the reader is there but took nothing for the whole limit
        FAILED, // the reader left or the pipe failed (logged)
    };
    // Writes the text from byte `written` on and adds what went into the pipe
    // to `written`, also when it fails part-way. A reader that left is a failed
    // write, not a SIGPIPE.
    Result write(const std::string& text, size_t& written);

    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};
