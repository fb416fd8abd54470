/*
 * Defines the stats object; link order decides which registers "System" first.
 */
#include "OrderedFeatures.h"

OrderedStatsFeature orderedStatsFeature;
