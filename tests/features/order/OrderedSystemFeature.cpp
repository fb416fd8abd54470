/*
 * Defines the system object; link order decides which registers "System" first.
 */
#include "OrderedFeatures.h"

OrderedSystemFeature orderedSystemFeature;
