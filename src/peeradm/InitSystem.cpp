/*
 * Turns start, stop and restart requests for the daemon into one program run under the selected
 * init system, then maps the child's outcome to a FileResult. Two process-wide values are shared
 * by every call: the program paths, which setServicePrograms overwrites, and the selected driver,
 * which selectSystemImpl replaces. When no driver is selected, currentSystemImpl falls back to
 * SystemdSystem. runAction selects the driver, asks it for its InitCommand, runs that through
 * runInitCommand and waitForChild, and converts the outcome with childOutcomeStatus. The Checked
 * variants call requirePrivileges first and touch nothing else when it refuses.
 */
#include "peeradm/InitSystem.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/BasicLog.h"
#include "common/ProcessRunner.h"
#include "peeradm/Privileges.h"
#include "peeradm/StatusTextRegistry.h"

QVR_FILE_LOGGER("peeradm")

namespace {

// These match the outcome values the header documents: 3001 when the wait fails or reports
// something else, 3002 for a zero pid, and -1 when no child could be made.
constexpr int kWaitFailed = 3001;
constexpr int kNoChild = 3002;
constexpr int kForkFailed = -1;

// A function-local static, so the paths exist on first use; setServicePrograms assigns into this
// same object, so every command built afterwards reads the new paths.
ServicePrograms& programs()
{
    static ServicePrograms instance;
    return instance;
}

// The owning slot for the selected driver; it stays empty until selectSystemImpl stores one, and
// an unknown name empties it again.
std::unique_ptr<SystemSpecificImpl>& selected()
{
    static std::unique_ptr<SystemSpecificImpl> instance;
    return instance;
}

InitCommand command(const std::string& program, std::vector<std::string> words)
{
    return InitCommand {program, std::move(words)};
}

using Action = InitCommand (SystemSpecificImpl::*)() const;

// Selection happens on every call, so an unknown non-empty sysName clears the driver and the
// action then runs through the SystemdSystem fallback.
FileResult& runAction(FileResult& status, const StringArg& sysName, Action action, const char* what)
{
    selectSystemImpl(sysName);
    const SystemSpecificImpl& driver = currentSystemImpl();
    const int outcome = runInitCommand((driver.*action)());
    // -1 is not a child outcome value, so it gets its own status instead of going through
    // childOutcomeStatus.
    if (outcome == kForkFailed) {
        status = FileResult(FileStatus::ForkFailed);
        return status;
    }
    // Only a non-ok status is logged, with the raw outcome value (for example 1001 for exit status
    // 1).
    status = FileResult(childOutcomeStatus(outcome));
    if (!status.isOk())
        QVR_LOG_WARNING(logger(), "service action failed")
            .addParam("action", what)
            .addParam("sys", driver.name())
            .addLong("outcome", outcome);
    return status;
}

} // namespace

const ServicePrograms& servicePrograms()
{
    return programs();
}

void setServicePrograms(const ServicePrograms& newPrograms)
{
    programs() = newPrograms;
}

InitCommand SystemdSystem::start() const
{
    return command(programs().systemctl, {"systemctl", "start", "hip"});
}
InitCommand SystemdSystem::stop() const
{
    return command(programs().systemctl, {"systemctl", "stop", "hip"});
}
InitCommand SystemdSystem::restart() const
{
    return command(programs().systemctl, {"systemctl", "restart", "hip"});
}

InitCommand InitdSystem::start() const
{
    return command(programs().initdScript, {"hip", "start"});
}
InitCommand InitdSystem::stop() const
{
    // Stop does not go through the init script: killall is pointed at the daemon binary's path.
    return command(programs().killall, {"killall", "/usr/sbin/hip"});
}
InitCommand InitdSystem::restart() const
{
    return command(programs().initdScript, {"hip", "restart"});
}

InitCommand UpstartSystem::start() const
{
    return command(programs().initctl, {"initctl", "start", "hip"});
}
InitCommand UpstartSystem::stop() const
{
    return command(programs().initctl, {"initctl", "stop", "hip"});
}
InitCommand UpstartSystem::restart() const
{
    return command(programs().initctl, {"initctl", "restart", "hip"});
}

void selectSystemImpl(const StringArg& name)
{
    if (name.isEmpty())
        return;
    std::unique_ptr<SystemSpecificImpl>& driver = selected();
    // Reset before matching, so a name that matches nothing leaves no driver rather than the
    // previous one.
    driver.reset();
    // "launchd" shares NullSystem, whose commands have an empty program path; the header documents
    // that such a run counts as exit status 101.
    if (name.equals("null") || name.equals("launchd"))
        driver = std::make_unique<NullSystem>();
    else if (name.equals("systemd"))
        driver = std::make_unique<SystemdSystem>();
    else if (name.equals("initd"))
        driver = std::make_unique<InitdSystem>();
    else if (name.equals("upstart"))
        driver = std::make_unique<UpstartSystem>();
}

const SystemSpecificImpl& currentSystemImpl()
{
    // Built once and returned by reference, so callers may keep the reference after the function
    // returns.
    static const SystemdSystem fallback;
    const std::unique_ptr<SystemSpecificImpl>& driver = selected();
    if (driver)
        return *driver;
    return fallback;
}

namespace {

// Example: a child that exits with status 3 yields childExitValue(3), and one killed by signal 9
// yields childSignalValue(9). A stopped or otherwise reported child yields kWaitFailed.
int childValue(int raw)
{
    if (WIFEXITED(raw))
        return childExitValue(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw))
        return childSignalValue(WTERMSIG(raw));
    return kWaitFailed;
}

} // namespace

int waitForChild(pid_t pid)
{
    // A zero pid is reported without calling waitProcess at all.
    if (pid == 0)
        return kNoChild;
    int raw = 0;
    if (!waitProcess(pid, raw))
        return kWaitFailed;
    return childValue(raw);
}

int runInitCommand(const InitCommand& command, int execFailureStatus)
{
    // Waited for without a deadline, in the tool's own process group: the
    // init system bounds its own start and stop, and an interrupt at the
    // terminal reaches the command with the tool.
    const pid_t pid = spawnProcess(command.program, command.words, execFailureStatus);
    // A negative pid from spawnProcess means no child exists, so there is nothing to wait for.
    return pid < 0 ? kForkFailed : waitForChild(pid);
}

FileResult& startService(FileResult& status, const StringArg& sysName)
{
    return runAction(status, sysName, &SystemSpecificImpl::start, "start");
}

FileResult& stopService(FileResult& status, const StringArg& sysName)
{
    return runAction(status, sysName, &SystemSpecificImpl::stop, "stop");
}

FileResult& restartService(FileResult& status, const StringArg& sysName)
{
    return runAction(status, sysName, &SystemSpecificImpl::restart, "restart");
}

FileResult& startServiceChecked(FileResult& status, const std::string& auth, const StringArg& sysName)
{
    // The privilege check comes before startService, so a refused call leaves the driver selection
    // unchanged.
    if (!requirePrivileges(status, auth))
        return status;
    return startService(status, sysName);
}

FileResult& stopServiceChecked(FileResult& status, const std::string& auth, const StringArg& sysName)
{
    if (!requirePrivileges(status, auth))
        return status;
    return stopService(status, sysName);
}

FileResult& restartServiceChecked(FileResult& status, const std::string& auth, const StringArg& sysName)
{
    if (!requirePrivileges(status, auth))
        return status;
    return restartService(status, sysName);
}

FileResult& runSupportBundle(FileResult& status)
{
    // The paths are read at call time, so a setServicePrograms made before this call takes effect.
    const ServicePrograms& paths = programs();
    // 127 is what a shell reports for a script it cannot run.
    const int outcome = runInitCommand(command(paths.supportBundle, {paths.supportBundle}), 127);
    // Exit 0 is Success. A failed fork, or exit 127 (the exec-failure status passed in above), is
    // SystemFailed. Any other exit, signal or wait failure is ApplicationError.
    if (outcome == childExitValue(0))
        status = FileResult(FileStatus::Success);
    else if (outcome == kForkFailed || outcome == childExitValue(127))
        status = FileResult(FileStatus::SystemFailed);
    else
        status = FileResult(FileStatus::ApplicationError);
    return status;
}
