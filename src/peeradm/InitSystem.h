#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/FileResult.h"
#include "common/StringArg.h"

// The programs through which the control tool drives the daemon. Tests point
// them at stand-ins; the defaults are the host's.
struct ServicePrograms {
    std::string systemctl = "/bin/systemctl";
    std::string initdScript = "/etc/init.d/hip";
    std::string killall = "/usr/bin/killall";
    std::string initctl = "/sbin/initctl";
    std::string supportBundle = "/usr/bin/qvr-sendbundle.sh";
};

const ServicePrograms& servicePrograms();
void setServicePrograms(const ServicePrograms& programs);

// One program run: its path and its argument words, the first of which is the
// program's own name. An empty path runs nothing and counts as exit status 101.
struct InitCommand {
    std::string program;
    std::vector<std::string> words;
};

// An init system: the command that starts, stops or restarts the daemon.
class SystemSpecificImpl {
public:
    virtual ~SystemSpecificImpl() = default;
    virtual const char* name() const = 0;
    virtual InitCommand start() const = 0;
    virtual InitCommand stop() const = 0;
    virtual InitCommand restart() const = 0;
};

class NullSystem : public SystemSpecificImpl {
public:
    const char* name() const override { return "null"; }
    InitCommand start() const override { return {}; }
    InitCommand stop() const override { return {}; }
    InitCommand restart() const override { return {}; }
};

class SystemdSystem : public SystemSpecificImpl {
public:
    const char* name() const override { return "systemd"; }
    InitCommand start() const override;
    InitCommand stop() const override;
    InitCommand restart() const override;
};

class InitdSystem : public SystemSpecificImpl {
public:
    const char* name() const override { return "initd"; }
    InitCommand start() const override;
    InitCommand stop() const override;
    InitCommand restart() const override;
};

class UpstartSystem : public SystemSpecificImpl {
public:
    const char* name() const override { return "upstart"; }
    InitCommand start() const override;
    InitCommand stop() const override;
    InitCommand restart() const override;
};

// "null" and "launchd" select NullSystem, "systemd", "initd" and "upstart"
// their drivers; an empty name keeps the selection, any other name clears it.
void selectSystemImpl(const StringArg& name);
// The selected driver; SystemdSystem when none is selected.
const SystemSpecificImpl& currentSystemImpl();

// Runs the command in a child process and waits for it: the child outcome
// value (1000 + exit status, 2000 + signal, 3001 when the wait fails), or -1
// when no child could be made.
int runInitCommand(const InitCommand& command, int execFailureStatus = 101);

// 1000 + exit status, 2000 + signal number, 3001 when the wait fails or
// reports anything else, 3002 for process id 0.
int waitForChild(pid_t pid);

// Select the named init system (an empty name keeps the selection) and run
// its action. Success, or the child's outcome as a status code.
FileResult& startService(FileResult& status, const StringArg& sysName);
FileResult& stopService(FileResult& status, const StringArg& sysName);
FileResult& restartService(FileResult& status, const StringArg& sysName);

// The same, refused with "authentication error" unless the caller may change
// the system.
FileResult& startServiceChecked(FileResult& status, const std::string& auth, const StringArg& sysName);
FileResult& stopServiceChecked(FileResult& status, const std::string& auth, const StringArg& sysName);
FileResult& restartServiceChecked(FileResult& status, const std::string& auth, const StringArg& sysName);

// Runs the support-bundle script without arguments; its output goes to the
// terminal.
FileResult& runSupportBundle(FileResult& status);
