/*
 * Keeps one process-wide table of host operations. It starts with every slot set to an aborting
 * placeholder, and installHostServices overwrites it slot by slot.
 */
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
    // Each placeholder is a real callable, so a call before installation reaches notInstalled and
    // aborts instead of throwing std::bad_function_call. Because notInstalled is [[noreturn]], the
    // lambdas need no return value.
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
    // Built on first use, so every reader and installer works on the same table.
    static HostServices services = uninstalled();
    return services;
}

} // namespace

void installHostServices(const HostServices& services)
{
    HostServices& target = current();
    auto takeIfSet = [](auto& operation, const auto& given) {
        // An empty slot in the argument is skipped, so installing a partial table keeps the
        // operations installed earlier.
        if (given)
            operation = given;
    };
    takeIfSet(target.configPath, services.configPath);
    takeIfSet(target.statePath, services.statePath);
    takeIfSet(target.appConfPath, services.appConfPath);
    takeIfSet(target.resolvePaths, services.resolvePaths);
    takeIfSet(target.hipRunning, services.hipRunning);
    takeIfSet(target.restartDaemon, services.restartDaemon);
}

const HostServices& hostServices()
{
    return current();
}
