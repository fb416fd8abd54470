#include "support/FifoLine.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/SigpipeBlock.h"

namespace testsupport {

namespace {

int openPipeWithReader(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool writeFifoLine(const std::string& path, const std::string& line, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    const std::string text = !line.empty() && line.back() == '\n' ? line : line + "\n";
    // Before the reader made the pipe (ENOENT) and while none has it open
    // (ENXIO) the open fails: wait until one has. Only a pipe is written to.
    int fd = -1;
    while ((fd = openPipeWithReader(path)) < 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pause();
    }
    size_t written = 0;
    int unread = 1;
    while (std::chrono::steady_clock::now() < deadline) {
        if (written < text.size()) {
            SigpipeBlock block;
            const ssize_t n = write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EPIPE)
                block.discardRaised();
            if (n > 0)
                written += static_cast<size_t>(n);
            else if (n < 0 && errno != EPIPE && errno != EAGAIN && errno != EINTR)
                break;
            else
                pause(); // the reader is away or the pipe is full
            continue;
        }
        if (ioctl(fd, FIONREAD, &unread) != 0 || unread == 0)
            break;
        pause();
    }
    close(fd);
    return written == text.size() && unread == 0;
}

} // namespace testsupport
