#include "common/ExitReason.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "common/Emitters.h"
#include "common/LogOutput.h"
#include "common/ThreadUtils.h"
#include "common/TimeUtils.h"

const ExitReason EXIT_RESTART = {"restart"};
const ExitReason EXIT_NORMAL = {"normal"};
const ExitReason EXIT_USAGE = {"usage"};
const ExitReason EXIT_STARTUP_FAILURE = {"startup failure"};
const ExitReason EXIT_FATAL_ERROR = {"fatal error"};

namespace {

constexpr int64_t kDrainLimitMicros = 1000000;

std::atomic<bool> drainDone {false};

// Only the records of level ERROR and above, on standard error.
class ErrorsOnStderr : public BasicLog::StderrEmitter {
public:
    void write(const BasicLog::LogLevel* level, const std::string& prefix, const std::string& text) override
    {
        if (level >= BasicLog::ERROR)
            StderrEmitter::write(level, prefix, text);
    }
    const char* name() const override { return "ErrorsOnStderr"; }
};

int exitStatusFor(const ExitReason* reason)
{
    if (reason == &EXIT_RESTART || reason == &EXIT_NORMAL || reason == &EXIT_USAGE)
        return 0;
    return 101;
}

void* drainBody(void*)
{
    drainLogOutput();
    drainDone.store(true);
    return nullptr;
}

} // namespace

// The drain runs on its own thread, so that an emitter stuck on a blocked
// output cannot keep the process from ending.
void drainLogBeforeExit(int status)
{
    // A forked child whose exec failed would write its parent's messages again.
    if (!logOutput().isSetUpInThisProcess())
        return;
    if (status != 0) {
        // Never destroyed: the emitter list keeps pointing at it.
        static BasicLog::Emitter* const fallback = new ErrorsOnStderr;
        logOutput().useFallbackEmitter(fallback);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, drainBody, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return;
    int64_t deadline = monotonicMicros() + kDrainLimitMicros;
    while (!drainDone.load() && monotonicMicros() < deadline)
        sleepMicros(2000);
}

void exitAfterLog(int status)
{
    drainLogBeforeExit(status);
    // No static destructors: threads of the start-up (the status store, the
    // plug-in's) still run and would use what they free.
    fflush(nullptr);
    _exit(status);
}

void terminate_process(const ExitReason* reason)
{
    const int status = exitStatusFor(reason);
    drainLogBeforeExit(status);
    _exit(status);
}
