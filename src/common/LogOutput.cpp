#include "common/LogOutput.h"

#include <memory>
#include <pthread.h>
#include <unistd.h>

#include "common/Emitters.h"
#include "common/ThreadUtils.h"

namespace {

// The pause of an idle thread: messages are pushed without a wake-up, so that
// a logging thread never waits.
constexpr int64_t kIdleMicros = 1000000;
constexpr int64_t kStopWaitMicros = 30000000;

} // namespace

LogOutput::LogOutput(LogMessageQueue* queue) : queue_(queue) {}

bool LogOutput::start()
{
    ScopedLock guard(&state_);
    if (!state_.equals(STOPPED))
        return false;
    ownerPid_ = getpid();
    state_.assign(RUNNING);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &LogOutput::threadMain, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        state_.assign(STOPPED);
        return false;
    }
    return true;
}

void* LogOutput::threadMain(void* self)
{
    static_cast<LogOutput*>(self)->run();
    return nullptr;
}

void LogOutput::run()
{
    setThreadName("logging_output");
    while (state_.isEqual(RUNNING)) {
        if (processBatch() == 0)
            wake_.waitUntil([this] { return !state_.isEqual(RUNNING); }, kIdleMicros);
    }
    // Messages still queued stay for a later start or drain.
    ScopedLock guard(&wake_);
    state_.set(STOPPED);
    wake_.notifyAll();
}

int LogOutput::processBatch()
{
    const BasicLog::LogMessage* batch[kBatchSize];
    int count = 0;
    // The state lock is taken before the pop, not only around the emitters:
    // a drain running beside the thread must not write its batch ahead of one
    // popped earlier.
    ScopedLock emitGuard(&state_);
    {
        ScopedLock queueGuard(queue_);
        while (count < kBatchSize) {
            const BasicLog::LogMessage* message = queue_->pop();
            if (message == nullptr)
                break;
            batch[count++] = message;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (emitters_.empty() && batch[i]->level >= BasicLog::ERROR) {
            keptErrors_.push_back(batch[i]);
            if (keptErrors_.size() > kKeptErrors) {
                delete keptErrors_.front();
                keptErrors_.pop_front();
            }
            continue;
        }
        for (BasicLog::Emitter* emitter : emitters_)
            emitter->emit(*batch[i]);
        delete batch[i];
    }
    return count;
}

void LogOutput::requestStop()
{
    ScopedLock wakeGuard(&wake_);
    ScopedLock guard(&state_);
    if (state_.equals(RUNNING))
        state_.assign(STOP_REQUESTED);
    wake_.notifyAll();
}

bool LogOutput::waitStopped()
{
    return wake_.waitUntil([this] { return state_.isEqual(STOPPED); }, kStopWaitMicros);
}

void LogOutput::addEmitter(BasicLog::Emitter* emitter)
{
    if (emitter == nullptr)
        return;
    ScopedLock guard(&state_);
    emitters_.push_back(emitter);
    ownerPid_ = getpid();
}

void LogOutput::replaceEmitters(BasicLog::Emitter* emitter)
{
    ScopedLock guard(&state_);
    emitters_.clear();
    if (emitter)
        emitters_.push_back(emitter);
    ownerPid_ = getpid();
}

bool LogOutput::useFallbackEmitter(BasicLog::Emitter* emitter)
{
    ScopedLock guard(&state_);
    if (emitter == nullptr || !emitters_.empty())
        return false;
    emitters_.push_back(emitter);
    for (const BasicLog::LogMessage* message : keptErrors_) {
        emitter->emit(*message);
        delete message;
    }
    keptErrors_.clear();
    return true;
}

bool LogOutput::isSetUpInThisProcess()
{
    return ownerPid_.load() == getpid();
}

LogOutput& logOutput()
{
    // Never destroyed, like the log system: the detached thread may still be
    // running while the process exits.
    static LogOutput* const output = new LogOutput(&LogSystem::instance().queue());
    return *output;
}

void setSyncLogEmitter(BasicLog::Emitter* emitter)
{
    if (emitter == nullptr)
        return;
    std::shared_ptr<BasicLog::Emitter> owned(emitter);
    LogInput::SyncHandler previous = LogSystem::instance().input().setSyncHandler(
        [owned](const BasicLog::LogMessage& message) { owned->emit(message); });
    // Dropping the previous handler here, outside the input lock, deletes the
    // previous emitter.
}

void addLogEmitter(BasicLog::Emitter* emitter)
{
    logOutput().addEmitter(emitter);
}

bool startLogOutput()
{
    return logOutput().start();
}

bool stopLogOutput()
{
    logOutput().requestStop();
    return logOutput().waitStopped();
}

bool isLogOutputStopped()
{
    return logOutput().state() != LogOutput::RUNNING;
}

void drainLogOutput()
{
    while (logOutput().processBatch() > 0) {}
}

void emergencyDrainLog()
{
    logOutput().replaceEmitters(EmergencyEmitter::instance());
    drainLogOutput();
}
