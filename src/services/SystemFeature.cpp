/*
 * Holds the process's one System feature. Initialisation reads max_time_drift_secs from the
 * configuration into the allowed clock drift, getHostname asks the system for the host name, and
 * device details get nothing added.
 */
#include "services/SystemFeature.h"

#include <cstdlib>
#include <unistd.h>

namespace {

SystemFeaturePluggableImpl instance;

} // namespace

SystemFeaturePluggableImpl& systemFeature()
{
    return instance;
}

void SystemFeaturePluggableImpl::initialize(KeyValueMap& config, JsonHash*)
{
    auto entry = config.find("max_time_drift_secs");
    if (entry == config.end())
        return;
    // Leading digits count; no number, 0 or more than an hour: the default.
    char* end = nullptr;
    const long long seconds = strtoll(entry->second.c_str(), &end, 10);
    const bool number = end != entry->second.c_str();
    maxTimeDrift = number && seconds > 0 && seconds <= 3600 ? static_cast<uint32_t>(seconds) : kDefaultMaxTimeDrift;
}

std::string SystemFeaturePluggableImpl::getHostname()
{
    char name[128] = {};
    // One byte is held back so the zeroed buffer stays terminated even when the name fills the
    // rest; on failure the name is empty.
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

void SystemFeaturePluggableImpl::addDeviceDetails(JsonHash&) {}
