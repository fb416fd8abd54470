#include "common/HostServices.h"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "common/ExitReason.h"

namespace {

std::string directoryFromEnvironment(const char* variable)
{
    if (const char* value = std::getenv(variable))
        return value;
    char buffer[4096];
    if (!getcwd(buffer, sizeof buffer))
        return "";
    std::string directory = buffer;
    if (directory.empty() || directory.back() != '/')
        directory += '/';
    return directory;
}

HostServices fallbacks()
{
    HostServices services;
    services.configPath = [](const std::string& name) { return directoryFromEnvironment("QVR_CONFIG_DIR") + name; };
    services.statePath = [](const std::string& name) { return directoryFromEnvironment("QVR_STATE_DIR") + name; };
    services.appConfPath = [] { return hostServices().configPath("nodrik.conf"); };
    services.resolvePaths = [] {};
    services.hipRunning = [] { return false; };
    services.restartDaemon = [] { terminate_process(&EXIT_RESTART); };
    services.runCmd = [](const std::string& command, bool) {
        int status = std::system(command.c_str());
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    return services;
}

HostServices& current()
{
    static HostServices services = fallbacks();
    return services;
}

} // namespace

void installHostServices(const HostServices& services)
{
    HostServices& target = current();
    if (services.configPath)
        target.configPath = services.configPath;
    if (services.statePath)
        target.statePath = services.statePath;
    if (services.appConfPath)
        target.appConfPath = services.appConfPath;
    if (services.resolvePaths)
        target.resolvePaths = services.resolvePaths;
    if (services.hipRunning)
        target.hipRunning = services.hipRunning;
    if (services.restartDaemon)
        target.restartDaemon = services.restartDaemon;
    if (services.runCmd)
        target.runCmd = services.runCmd;
}

const HostServices& hostServices()
{
    return current();
}
