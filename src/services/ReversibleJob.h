#pragma once

// A configuration change to files that is kept only when a check confirms
// it in time. Before the change each listed file is copied into the stash
// directory (keeping its mode and owner); when `verifyStep` does not
// confirm within `timeoutSeconds`, the copies are put back (mode and owner
// again) and `revertStep` runs. A job with a lock path excludes every other
// job of that path, in this process or another. While the state file
// "config_restore_debug" exists nothing is restored or cleaned up: the
// changed files, the stash and the lock stay for inspection.
//
// configure runs the whole job on the calling thread and waits through the
// one clock (common/Clock.h).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/BasicLog.h"
#include "common/Clock.h"

class ReversibleJobFiles {
public:
    std::string jobName;
    std::string debugTag; // names the job in the debug setting's records
    std::string errorText; // "locking_error" when the lock was held
    uint32_t timeoutSeconds = 0;
    std::string lockPath; // empty: no lock
    std::string stashDir;
    std::vector<std::string> fileList; // base names distinct

    // Copies each listed regular file into the stash; false on a copy error.
    bool stash();
    void restore_files();
    // Removes the copies and the stash, and gives up the lock.
    void cleanup();

protected:
    bool lock();
    static BasicLog::Logger* jobLogger();
    std::string stashedCopy(const std::string& path) const;
    // Logs the text when the debug marker exists.
    bool canceledByDebugSetting(const char* text) const;

    int lockFd_ = -1;
};

template <typename Argument>
class ReversibleJob : public ReversibleJobFiles {
public:
    using Step = std::function<bool(const Argument&)>;

    Step prepareStep, applyStep, activateStep, verifyStep, revertStep, verifyRevertStep, successStep, failureStep,
        finishStep;

    // The result of finishStep, or of failureStep when the lock was held.
    bool configure(const Argument& argument)
    {
        QVR_LOG_DEBUG(jobLogger(), "ReversibleJob::configure");
        if (!lockPath.empty() && !lock()) {
            errorText = "locking_error";
            return call(failureStep, argument);
        }
        if (!stash() || !call(prepareStep, argument) || !call(applyStep, argument) || !call(activateStep, argument)) {
            call(failureStep, argument);
        } else if (waitFor(verifyStep, argument)) {
            call(successStep, argument);
        } else {
            QVR_LOG_DEBUG(jobLogger(), "timeout, rolling back config").addParam("name", jobName);
            restore_files();
            call(revertStep, argument);
            if (!waitFor(verifyRevertStep, argument))
                QVR_LOG_DEBUG(jobLogger(), "rollback timed out").addParam("name", jobName);
            call(failureStep, argument);
        }
        cleanup();
        return call(finishStep, argument);
    }

private:
    static bool call(const Step& step, const Argument& argument) { return step ? step(argument) : false; }

    // Asks the step once a second until it is true or more than
    // timeoutSeconds whole seconds passed.
    bool waitFor(const Step& step, const Argument& argument) const
    {
        const int64_t start = Clock::monotonicMicros();
        for (;;) {
            Clock::sleepMicros(1000000);
            if (call(step, argument))
                return true;
            if ((Clock::monotonicMicros() - start) / 1000000 > static_cast<int64_t>(timeoutSeconds))
                return false;
        }
    }
};
