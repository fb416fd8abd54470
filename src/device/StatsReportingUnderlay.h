#pragma once

// The underlay interface name the HIP engine picked, held here so that the
// engine can set it and the statistics reporting feature, which sits above
// the engine, can read it.

#include <string>

namespace StatsReportingFeature {

// An empty name clears the stored one. The whole text is kept: a list of
// names separated by blanks matches no interface.
void setStatsReportingUnderlay(const std::string& name);
std::string statsReportingUnderlay();

} // namespace StatsReportingFeature
