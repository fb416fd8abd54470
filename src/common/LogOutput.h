#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <sys/types.h>
#include <vector>

#include "common/AtomicValue.h"
#include "common/Condition.h"
#include "common/LogInput.h"

namespace BasicLog {
class Emitter;
}

// The output side of the log system: the thread "logging_output" takes up to
// 20 queued messages at a time and hands each to every emitter in turn.
// Logging threads never wait for it; they only push a pointer.
class LogOutput {
public:
    enum EmitterState : int32_t {
        STOPPED = 0,
        RUNNING = 1,
        STOP_REQUESTED = 2,
    };

    static constexpr int kBatchSize = 20;
    // Records of level ERROR and above that met no emitter (none installed
    // yet, or the settings name no destination): the last ones are kept, so
    // that a failing end can still show why.
    static constexpr size_t kKeptErrors = 20;

    explicit LogOutput(LogMessageQueue* queue);
    LogOutput(const LogOutput&) = delete;
    LogOutput& operator=(const LogOutput&) = delete;

    // True when this call started the thread; false unless stopped.
    bool start();
    // Emits and deletes up to 20 messages on the calling thread; returns how
    // many it took.
    int processBatch();
    void requestStop();
    // True once the thread has stopped, false after 30 s.
    bool waitStopped();
    EmitterState state() { return state_.get(); }

    // The list does not own its emitters; they live until the process ends.
    void addEmitter(BasicLog::Emitter* emitter);
    // Clears the list (deleting nothing) and adds the emitter, if any.
    void replaceEmitters(BasicLog::Emitter* emitter);
    // When the list is empty: adds the emitter and hands it the kept errors
    // first, oldest first. False, changing nothing, when an emitter is there.
    bool useFallbackEmitter(BasicLog::Emitter* emitter);

    // False in a forked child of the process that set the output up: its
    // queue holds copies of the parent's messages, which the parent writes.
    bool isSetUpInThisProcess();

private:
    static void* threadMain(void* self);
    void run();

    LogMessageQueue* queue_;
    AtomicValue<EmitterState> state_ {STOPPED};
    // Notified when a stop is requested and when the thread has stopped, so
    // neither the idle thread nor waitStopped sleeps through it. Taken before
    // state_ wherever both are held. Real time: the log thread's pauses must
    // not move a test's clock.
    Condition wake_ {Condition::kRealClock};
    std::vector<BasicLog::Emitter*> emitters_;
    std::deque<const BasicLog::LogMessage*> keptErrors_; // under state_
    // Read without the lock: a forked child may inherit the lock held.
    std::atomic<pid_t> ownerPid_ {0};
};

// The output of the process-wide log system.
LogOutput& logOutput();

// Installs the emitter that runs on the logging thread under the input lock,
// and deletes the previous one; none changes nothing.
void setSyncLogEmitter(BasicLog::Emitter* emitter);
void addLogEmitter(BasicLog::Emitter* emitter);
bool startLogOutput();
// True when the thread stopped within 30 s.
bool stopLogOutput();
bool isLogOutputStopped();
// Writes everything queued, on the calling thread.
void drainLogOutput();
// Writes everything queued as JSON lines on standard output, whatever the
// emitter list held.
void emergencyDrainLog();
