// External commands, the daemon restart and small descriptor helpers.
#include "device/DeviceUtils.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/BasicLog.h"
#include "common/ExitReason.h"
#include "common/FileUtils.h"
#include "common/HbClient.h"
#include "common/HipPidFile.h"
#include "common/LogSetup.h"
#include "common/ProcessRunner.h"
#include "common/StringUtils.h"
#include "common/ThreadUtils.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

const char* const kShell = "/bin/sh";
// The output a command line may leave: the rest is read and dropped.
constexpr size_t kMaxCommandOutput = 1 << 20;
constexpr int kMaxExecWords = 33;
constexpr int kStopChecks = 3;

// ---- Daemon stop ----

// True inside the daemon itself, whatever its pid file says.
bool runningAsHip()
{
    std::string comm;
    return FileUtils::readFirstLine(comm, "/proc/self/comm").isOk() && comm == "hip";
}

void logStopped(const std::string& command, std::chrono::milliseconds deadline)
{
    QVR_LOG_WARNING(logger(), "command stopped at its deadline")
        .addParam("cmd", command)
        .addLong("deadline_ms", static_cast<long>(deadline.count()));
}

} // namespace

bool DeviceUtils::runCmd(const std::string& command, int& status, bool verbose)
{
    return runCmd(command, status, verbose, kDefaultProgramDeadline);
}

bool DeviceUtils::runCmd(const std::string& command, int& status, bool verbose, std::chrono::milliseconds deadline)
{
    bool logIt = verbose || logEnabled(BasicLog::TRACE);
    if (logIt)
        QVR_LOG_DEBUG(logger(), "running shell command").addParam("cmd", command);
    int raw = 0;
    const int result = runProgram(kShell, {"sh", "-c", command}, raw, 127, deadline);
    if (result == kRunForkFailed || result == kRunWaitFailed) {
        QVR_LOG_ERROR(logger(), "failed to run command").addParam("cmd", command);
        status = -1;
        return false;
    }
    if (result == kRunStopped)
        logStopped(command, deadline);
    int code = 0;
    if (WIFSIGNALED(raw))
        code = 128 + WTERMSIG(raw);
    else if (WIFEXITED(raw))
        code = WEXITSTATUS(raw);
    // Stopped, but gone too late to be waited for here.
    if (result == kRunStopped && code == 0)
        code = 128 + SIGKILL;
    status = code;
    if (code != 0) {
        if (logIt)
            QVR_LOG_DEBUG(logger(), "DeviceUtils::runCmd").addParam("cmd", command).addLong("rc", code);
        return false;
    }
    return result == 0;
}

bool DeviceUtils::runCmd(const std::string& command, bool verbose)
{
    int status = 0;
    return runCmd(command, status, verbose);
}

bool DeviceUtils::runCmdOutput(const std::string& command, std::string& output, bool verbose)
{
    if (verbose)
        QVR_LOG_DEBUG(logger(), "DeviceUtils::runCmdOutput").addParam("cmd", command);
    std::string collected;
    int raw = 0;
    const int result = runProgramOutput(kShell, {"sh", "-c", command}, collected, raw, kMaxCommandOutput);
    if (result == kRunStopped)
        logStopped(command, kDefaultProgramDeadline);
    // Not started, or stopped: what it printed would pass for its whole output.
    if (result != 0)
        return false;
    output += collected;
    trim(output);
    return true;
}

pid_t DeviceUtils::execCmd(const std::string& command, bool wait)
{
    // Everything the child needs is built before the fork.
    std::vector<std::string> words;
    size_t start = 0;
    while (start < command.size()) {
        size_t end = command.find(' ', start);
        if (end == std::string::npos)
            end = command.size();
        if (end > start) {
            if (static_cast<int>(words.size()) == kMaxExecWords) {
                QVR_LOG_ERROR(logger(), "Max argument count limit exceeded for execCmd")
                    .addLong("max", kMaxExecWords + 1)
                    .addParam("cmd", command);
                return -1;
            }
            words.push_back(command.substr(start, end - start));
        }
        start = end + 1;
    }
    if (words.empty()) {
        QVR_LOG_ERROR(logger(), "execCmd called without a command");
        return -1;
    }
    std::string program = words[0];
    size_t slash = program.rfind('/');
    if (slash != std::string::npos)
        words[0] = program.substr(slash + 1);

    pid_t pid = spawnProcess(program, words, 101);
    if (pid < 0) {
        QVR_LOG_ERROR(logger(), "Failed to fork()").addErrno().addParam("cmd", command);
        return -1;
    }
    if (!wait)
        return pid;

    int status = 0;
    if (!waitProcess(pid, status)) {
        QVR_LOG_WARNING(logger(), "child process exited abnormally").addLong("status", -1);
        return -1;
    }
    if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) {
        QVR_LOG_WARNING(logger(), "child process exited abnormally")
            .addLong("status", WIFSIGNALED(status) ? -1 : WEXITSTATUS(status));
        return -1;
    }
    return pid;
}

void DeviceUtils::runNetworkDefaults()
{
    runCmd("network_defaults.sh", true);
}

void DeviceUtils::restartHip()
{
    if (restartHooked("hip"))
        return;
    QVR_LOG_INFO(logger(), "hip restart requested");
    HbClient::unregisterAll("idcore");
    stopHipFromPidFile(kHipPidFile, [] { sleepMicros(1000000); });
}

void DeviceUtils::stopHipFromPidFile(const std::string& pidFile, const std::function<void()>& waitASecond)
{
    pid_t pid = 0;
    if (!readTrustedPid(pidFile, pid) || !isHipProcess(pid)) {
        // Never a killall: it would hit every process of that name, the
        // daemons of other network namespaces included. A daemon asking for
        // its own restart still stops itself.
        QVR_LOG_WARNING(logger(), "no running hip daemon found to restart").addParam("path", pidFile);
        if (runningAsHip())
            kill(getpid(), SIGTERM);
        return;
    }
    kill(pid, SIGTERM);
    // The daemon restarting itself: its orderly stop joins this very thread,
    // so waiting here would only end in the SIGKILL below.
    if (pid == getpid())
        return;
    for (int check = 0; check < kStopChecks; ++check) {
        waitASecond();
        if (!FileUtils::fileExists(pidFile))
            return;
    }
    // The pid could have been reused during the wait.
    if (isHipProcess(pid))
        kill(pid, SIGKILL);
}

void restartDaemon()
{
    QVR_LOG_INFO(logger(), "Restarting HIP daemon");
    QVR_LOG_INFO(logger(), "No OS implementation for restart, simply terminating now");
    terminate_process(&EXIT_RESTART);
}

void restartStuckProcess()
{
    restartDaemon();
}

int closeFd(int fd)
{
    return close(fd);
}

int getLastError()
{
    return errno;
}
