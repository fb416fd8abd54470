#include <gtest/gtest.h>

#include "OrderedFeatures.h"

namespace {

#ifdef QVR_STATS_LINKED_FIRST
constexpr bool kStatsLinkedFirst = true;
#else
constexpr bool kStatsLinkedFirst = false;
#endif

FeatureBase* systemPart(OrderedSystemFeature& feature)
{
    return static_cast<SystemFeaturePluggable*>(&feature);
}

FeatureBase* systemPart(OrderedStatsFeature& feature)
{
    return static_cast<SystemFeaturePluggable*>(&feature);
}

// The program's link order decides which object registered "System" first;
// the check is worth something only when each order really happens.
TEST(SystemResolution, LinkOrderDecidesTheFirstRegistration)
{
    FeatureBase* first = kStatsLinkedFirst ? systemPart(orderedStatsFeature) : systemPart(orderedSystemFeature);
    EXPECT_EQ(first, featureRegistry().at("System"));
}

TEST(SystemResolution, SystemResolvesToTheSystemFeature)
{
    EXPECT_EQ(systemPart(orderedSystemFeature), findFeature("System"));
    EXPECT_EQ(static_cast<StatsReportingFeaturePluggable*>(&orderedStatsFeature), findFeature("StatsReporting"));

    systemPart(orderedSystemFeature)->setEnabled(true);
    EXPECT_EQ("system", FeatureCall(&SystemFeatureInterface::getHostname)());
}

} // namespace
