#pragma once

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>

// Writing to a pipe whose reader left raises SIGPIPE, which ends the process
// unless someone handles it. Blocked on this thread while the object lives;
// after a write failed with EPIPE, discardRaised takes the SIGPIPE it raised
// off again, and one that was pending before stays.
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
    }
    ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

    void discardRaised()
    {
        if (wasPending_)
            return;
        const int error = errno;
        const struct timespec zero {
        };
        while (sigtimedwait(&pipeOnly_, nullptr, &zero) < 0 && errno == EINTR) {}
        errno = error;
    }

private:
    sigset_t pipeOnly_;
    sigset_t previous_;
    bool wasPending_ = false;
};
