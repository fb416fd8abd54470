#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "channels/M2UpdateFlags.h"

namespace M2 {

// One classification rule: the channel's name starts with `kind` and ends
// with `suffix` (an empty suffix matches any), and the member's key equals
// `key` (an empty key matches any).
struct UpdateRule {
    std::string kind;
    std::string suffix;
    std::string key;
    UpdateFlags flags;
};

// The process-wide tables that drive classification, the configuration views
// and subscription. They depend on the device uid and capabilities only, so a
// rebuild publishes a new immutable set: a classification running meanwhile
// keeps the set it started with.
struct M2CacheTables {
    std::vector<UpdateRule> updateRules;
    std::vector<std::string> policyExclusions;
    std::vector<std::string> overlayExclusions;
    std::set<std::string> dynamicKinds;
    std::set<std::string> staticChannels;

    // The tables for the device uid and capabilities of the moment.
    static std::shared_ptr<const M2CacheTables> build();
    // The tables last published; empty ones before the first.
    static std::shared_ptr<const M2CacheTables> current();
    static void publish(std::shared_ptr<const M2CacheTables> tables);
};

} // namespace M2
