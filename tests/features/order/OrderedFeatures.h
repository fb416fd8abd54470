#pragma once

// The two objects that both register under "System": the system feature
// itself, and a statistics feature that is also a system feature. Each is
// defined in a file of its own, and the two programs link those files in
// opposite orders, so that each object is built first in one of them.

#include "features/FeaturePluggables.h"

class OrderedSystemFeature : public SystemFeaturePluggable {
public:
    std::string getHostname() override { return "system"; }
};

class OrderedStatsFeature : public StatsReportingFeaturePluggable, public SystemFeaturePluggable {
public:
    std::string getHostname() override { return "stats"; }
};

extern OrderedSystemFeature orderedSystemFeature;
extern OrderedStatsFeature orderedStatsFeature;
