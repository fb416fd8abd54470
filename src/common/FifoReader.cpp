/*
 * Runs a reader thread that owns the pipe's descriptor. threadmain loops over openFifo,
 * readUntilClosed and closeFd until a stop is requested, and passes the bytes through a
 * FifoLineBuffer to newMessage. mutex_ guards the flags and the descriptor shared with run,
 * shutDown and requestStop. A heartbeat client, shared process-wide through HbClient::hbc, is set
 * up on the thread and beaten on every wake-up of poll.
 */
#include "common/FifoReader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/FifoLineBuffer.h"
#include "common/FifoWriter.h"
#include "common/FileUtils.h"
#include "common/HbClient.h"
#include "common/HostServices.h"
#include "common/KeyValueFile.h"
#include "common/ThreadUtils.h"

QVR_FILE_LOGGER("nkcommon")

FifoReader::FifoReader(const std::string& name, const std::string& path) : name_(name), path_(path)
{
    KeyValueMap config;
    if (readKeyValueFile(hostServices().appConfPath(), config)) {
        const auto it = config.find("named_pipe_heartbeat_interval");
        // strtol with base 10 gives 0 for a value that is not a number, and that value is kept as
        // given.
        if (it != config.end())
            heartbeatInterval_ = strtol(it->second.c_str(), nullptr, 10);
    }
}

FifoReader::~FifoReader()
{
    shutDown();
}

bool FifoReader::run()
{
    ScopedLock guard(&mutex_);
    // A second run while the thread runs does nothing and reports success.
    if (running_)
        return true;
    // A thread that ended on its own is joined before the next one starts.
    if (joinable_) {
        pthread_join(thread_, nullptr);
        joinable_ = false;
    }
    // The flag is cleared before the thread starts, so a stop asked of the previous thread does
    // not end the new one at once.
    stopRequested_ = false;
    if (pthread_create(&thread_, nullptr, &FifoReader::threadBody, this) != 0) {
        QVR_LOG_ERROR(logger(), "failed to create thread").addParam("name", name_);
        return false;
    }
    joinable_ = true;
    running_ = true;
    return true;
}

void FifoReader::shutDown()
{
    {
        ScopedLock guard(&mutex_);
        if (running_) {
            QVR_LOG_INFO(logger(), "fifo disconnect - closing fd_in").addParam("name", name_);
            stopRequested_ = true;
        }
        if (!joinable_)
            return;
        // joinable_ is cleared under the lock, so a second concurrent shutDown returns instead of
        // joining the same thread twice.
        joinable_ = false;
    }
    // The thread sees the flag within one poll period and closes the
    // descriptor itself, so it is never closed under a waiting poll.
    pthread_join(thread_, nullptr);
}

void FifoReader::requestStop()
{
    ScopedLock guard(&mutex_);
    stopRequested_ = true;
}

bool FifoReader::isRunning()
{
    ScopedLock guard(&mutex_);
    return running_;
}

bool FifoReader::stopRequested()
{
    ScopedLock guard(&mutex_);
    return stopRequested_;
}

void FifoReader::newMessage(const std::string& line)
{
    QVR_LOG_DEBUG(logger(), "received message").addLong("size", static_cast<long>(line.size()));
}

void* FifoReader::threadBody(void* self)
{
    auto* reader = static_cast<FifoReader*>(self);
    setThreadName(reader->name_.c_str());
    reader->threadmain();
    return nullptr;
}

void FifoReader::threadmain()
{
    HbClient* ownHeartbeat = nullptr;
    if (HbClient::isEnabled() && !name_.empty()) {
        // The first reader to start makes the process-wide client and remembers it in
        // ownHeartbeat, so only that reader deletes it when its thread ends.
        if (!HbClient::hbc)
            HbClient::hbc = ownHeartbeat = new HbClient();
        HbClient::hbc->setup(name_, static_cast<int>(heartbeatInterval_));
    }
    FifoLineBuffer lines(kMaxLineBytes);
    while (!stopRequested()) {
        if (!openFifo()) {
            Clock::sleepMicros(kRetryPause);
            continue;
        }
        // The client is read again after each open, because HbClient::hbc is cleared when the
        // reader that made it ends.
        HbClient* heartbeat = HbClient::isEnabled() ? HbClient::hbc : nullptr;
        if (heartbeat)
            heartbeat->registerClient();
        readUntilClosed(lines, heartbeat);
        closeFd();
        if (HbClient::isEnabled() && HbClient::hbc)
            HbClient::hbc->unregisterClient();
        // A last line without its line feed is lost with the writer.
        lines.clear();
    }
    QVR_LOG_TRACE(logger(), "thread is exiting").addParam("name", name_);
    {
        ScopedLock guard(&mutex_);
        // running_ turns false before the last closeFd, so a following run may start a new thread.
        // Because joinable_ is still set, that run first joins this one.
        running_ = false;
    }
    closeFd();
    if (ownHeartbeat) {
        HbClient::hbc = nullptr;
        delete ownHeartbeat;
    }
}

bool FifoReader::openFifo()
{
    struct stat st;
    // Anything but this user's own FIFO is replaced: a file, a link (never
    // followed), or a FIFO someone else made to listen in or write.
    if (lstat(path_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        FileUtils::removeFile(path_);
        const int rc = mkfifo(path_.c_str(), 0600);
        // EEXIST is let through because the FIFO may have been made by another process between
        // removeFile and mkfifo.
        if (rc != 0 && errno != EEXIST) {
            QVR_LOG_ERROR(logger(), "could not create named pipe").addParam("path", path_).addLong("rc", rc).addErrno();
            return false;
        }
    }
    // Opening the reading end without blocking succeeds with or without a writer.
    const int fd = openOwnedFifo(path_, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        QVR_LOG_ERROR(logger(), "pipe open failed").addParam("name", name_).addLong("fd", -1).addErrno();
        return false;
    }
    ScopedLock guard(&mutex_);
    // Set under mutex_ like every other change of fd_; only the reader thread opens and closes it.
    fd_ = fd;
    return true;
}

void FifoReader::readUntilClosed(FifoLineBuffer& lines, HbClient* heartbeat)
{
    const auto onLine = [this](const std::string& line) { newMessage(line); };
    const auto onDropped = [this](size_t length) {
        QVR_LOG_WARNING(logger(), "line too long, dropped")
            .addParam("name", name_)
            .addLong("size", static_cast<long>(length))
            .addLong("limit", static_cast<long>(kMaxLineBytes));
    };
    char buffer[1024];
    while (!stopRequested()) {
        struct pollfd p {
            fd_, POLLIN, 0
        };
        // The one-second timeout bounds how long a stop request or the next heartbeat waits when
        // no data arrives.
        const int ready = poll(&p, 1, 1000);
        if (heartbeat)
            heartbeat->beat();
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            if (!stopRequested())
                QVR_LOG_ERROR(logger(), "error in select() call").addParam("errno", strerror(errno)).addLong("fd", fd_);
            return;
        }
        if (ready == 0) {
            onIdle();
            continue;
        }
        // A partial line stays in lines across reads; only a line feed passes it on.
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        // Zero bytes means every writer has closed its end. Returning lets threadmain close the
        // pipe and reopen it to wait for the next writer.
        if (n == 0) {
            QVR_LOG_TRACE(logger(), "remote process closed fifo pipe").addParam("name", name_);
            return;
        }
        if (n < 0) {
            // EAGAIN means the non-blocking descriptor had nothing to read after all, so the loop
            // polls again.
            if (errno == EAGAIN || errno == EINTR)
                continue;
            // Reading on would fail the same way at full speed: start over
            // after a pause instead.
            QVR_LOG_ERROR(logger(), "error reading pipe").addParam("errno", strerror(errno));
            Clock::sleepMicros(kRetryPause);
            return;
        }
        lines.feed(buffer, static_cast<size_t>(n), onLine, onDropped);
    }
}

void FifoReader::closeFd()
{
    ScopedLock guard(&mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}
