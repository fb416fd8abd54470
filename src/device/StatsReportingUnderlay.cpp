#include "device/StatsReportingUnderlay.h"

#include "common/BasicLog.h"
#include "common/Installed.h"

QVR_FILE_LOGGER("map2")

namespace {

// Written on the engine's thread, read on the one building the device description.
Installed<std::string>& underlayName()
{
    static Installed<std::string> name;
    return name;
}

} // namespace

void StatsReportingFeature::setStatsReportingUnderlay(const std::string& name)
{
    QVR_LOG_INFO(logger(), "StatsReportingFeature::setStatsReportingUnderlay").addParam("interface", name);
    underlayName().set(name);
}

std::string StatsReportingFeature::statsReportingUnderlay()
{
    return underlayName().get();
}
