#include "device/StatsReportingUnderlay.h"

#include <mutex>

#include "common/BasicLog.h"

QVR_FILE_LOGGER("map2")

namespace {

// Written on the engine's thread, read on the one building the device description.
std::mutex& underlayLock()
{
    static std::mutex lock;
    return lock;
}

std::string& underlayName()
{
    static std::string name;
    return name;
}

} // namespace

void StatsReportingFeature::setStatsReportingUnderlay(const std::string& name)
{
    QVR_LOG_INFO(logger(), "StatsReportingFeature::setStatsReportingUnderlay").addParam("interface", name);
    std::lock_guard<std::mutex> guard(underlayLock());
    underlayName() = name;
}

std::string StatsReportingFeature::statsReportingUnderlay()
{
    std::lock_guard<std::mutex> guard(underlayLock());
    return underlayName();
}
