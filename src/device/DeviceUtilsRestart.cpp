// The restart hook of the device layer.
#include "device/DeviceUtils.h"

#include <mutex>

namespace {

std::mutex hookLock;
DeviceUtils::RestartHook& hook()
{
    static DeviceUtils::RestartHook* installed = new DeviceUtils::RestartHook;
    return *installed;
}

} // namespace

void DeviceUtils::setRestartHook(RestartHook replacement)
{
    std::lock_guard<std::mutex> guard(hookLock);
    hook() = std::move(replacement);
}

bool DeviceUtils::restartHooked(const std::string& what)
{
    RestartHook current;
    {
        std::lock_guard<std::mutex> guard(hookLock);
        current = hook();
    }
    if (!current)
        return false;
    current(what);
    return true;
}

void DeviceUtils::restartDaemon()
{
    if (restartHooked("daemon"))
        return;
    ::restartDaemon();
}
