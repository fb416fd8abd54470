/*
 * Writes text into a named pipe that belongs to the effective user, without leaving the caller
 * blocked for long. openOwnedFifo checks the entry by path before opening and again on the
 * descriptor after, and removes group and other permission bits. FifoWriter::open uses it in
 * non-blocking mode, so it fails while no reader is attached. write then alternates poll and write
 * until every byte from `written` on is in the pipe, keeping `written` current on every exit.
 */
#include "common/FifoWriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/SigpipeBlock.h"

QVR_FILE_LOGGER("nkcommon")

int openOwnedFifo(const std::string& path, int flags)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    if (!S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        errno = EPERM;
        return -1;
    }
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Checked again on the open descriptor: the entry may have been swapped
    // between lstat and open.
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    if ((st.st_mode & 077) != 0)
        fchmod(fd, st.st_mode & 0700);
    return fd;
}

bool FifoWriter::open()
{
    // With O_NONBLOCK, opening a FIFO for writing fails (ENXIO) when no reader has it open,
    // instead of waiting for one; a descriptor already held is kept.
    if (fd_ < 0)
        fd_ = openOwnedFifo(path_, O_WRONLY | O_NONBLOCK);
    return fd_ >= 0;
}

void FifoWriter::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

FifoWriter::Result FifoWriter::write(const std::string& text, size_t& written)
{
    const int64_t start = Clock::monotonicMicros();
    while (written < text.size()) {
        struct pollfd p {
            fd_, POLLOUT, 0
        };
        const int ready = poll(&p, 1, 1000);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            QVR_LOG_ERROR(logger(), "BufferedFifoWriter::doWrite: error in select() call")
                .addErrno()
                .addLong("fd", fd_);
            return FAILED;
        }
        if (ready == 0) {
            // Only a second without room counts towards the limit: a reader
            // that keeps taking bytes is never cut off before it.
            if (Clock::monotonicMicros() - start >= kWriteTimeout) {
                QVR_LOG_ERROR(logger(), "BufferedFifoWriter::doWrite: timed out");
                return TIMED_OUT;
            }
            continue;
        }
        SigpipeBlock block;
        const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
        if (n < 0) {
            const int error = errno;
            if (error == EPIPE)
                block.discardRaised();
            // EAGAIN can follow a POLLOUT when the free room is smaller than a write that must go
            // in whole; the loop then polls again.
            if (error == EINTR || error == EAGAIN)
                continue;
            QVR_LOG_ERROR(logger(), "BufferedFifoWriter::doWrite: select error").addParam("err", strerror(error));
            return FAILED;
        }
        written += static_cast<size_t>(n);
    }
    return WRITTEN;
}
