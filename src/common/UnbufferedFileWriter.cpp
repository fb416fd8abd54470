/*
 * Implements the writer over one raw descriptor: open first drops any earlier file, and write
 * loops until every byte is out, closing the file on any failure so that isOpen then reports false
 * and later writes fail at once.
 */
#include "common/UnbufferedFileWriter.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool UnbufferedFileWriter::open(const std::string& path)
{
    close();
    if (path.empty())
        return false;
    // O_APPEND puts each write at the current end of the file, even when another process appends
    // to it too.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd_ >= 0;
}

void UnbufferedFileWriter::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool UnbufferedFileWriter::write(const char* bytes, int32_t length)
{
    if (length <= 0)
        return true;
    if (!bytes || fd_ < 0)
        return false;
    int32_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(fd_, bytes + written, static_cast<size_t>(length - written));
        // A write cut short by a signal before it wrote anything is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 also counts as a failure, so the loop cannot spin without making progress.
        if (n <= 0) {
            close();
            return false;
        }
        written += static_cast<int32_t>(n);
    }
    return true;
}
