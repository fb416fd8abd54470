#include "common/HostServices.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void notInstalled(const char* operation)
{
    std::fprintf(stderr, "host services not installed: %s\n", operation);
    std::fflush(stderr);
    std::abort();
}

HostServices uninstalled()
{
    HostServices services;
    services.configPath = [](const std::string&) -> std::string { notInstalled("configPath"); };
    services.statePath = [](const std::string&) -> std::string { notInstalled("statePath"); };
    services.appConfPath = []() -> std::string { notInstalled("appConfPath"); };
    services.resolvePaths = [] { notInstalled("resolvePaths"); };
    services.hipRunning = []() -> bool { notInstalled("hipRunning"); };
    services.restartDaemon = [] { notInstalled("restartDaemon"); };
    return services;
}

HostServices& current()
{
    static HostServices services = uninstalled();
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
}

const HostServices& hostServices()
{
    return current();
}
