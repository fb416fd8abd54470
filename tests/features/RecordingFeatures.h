#pragma once

// Test features under real registry names that record what the service host
// does to them. They register when the program starts, and a feature starts
// once per process:
// include it in exactly one file of a program.

#include <string>
#include <vector>

#include "features/FeaturePluggables.h"

namespace testsupport {

// "start HipConfig", "initialize HipConfig", ... in the order they happened.
inline std::vector<std::string>& featureEvents()
{
    static std::vector<std::string> events;
    return events;
}

template <typename Pluggable>
class Recording : public Pluggable {
public:
    void start() override { record("start"); }
    void initialize(KeyValueMap& config, JsonHash*) override { record("initialize", config); }
    void reload(KeyValueMap& config, JsonHash*) override { record("reload", config); }
    void runModeChanged(uint32_t oldMode, uint32_t newMode) override
    {
        record("runModeChanged " + std::to_string(oldMode) + "->" + std::to_string(newMode));
    }
    void activeLinksChanged(ActiveLinks& links) override
    {
        record("activeLinksChanged " + std::to_string(links.size()));
    }

private:
    void record(const std::string& what) { featureEvents().push_back(what + " " + Pluggable::featureName()); }
    // With the configuration's "probe" entry, to show which map arrived.
    void record(const std::string& what, const KeyValueMap& config)
    {
        auto probe = config.find("probe");
        record(probe == config.end() ? what : what + "(" + probe->second + ")");
    }
};

// An HA feature whose answers the test sets.
class RecordingHa : public Recording<HAFeaturePluggable> {
public:
    bool isPrimary() override { return primary; }
    bool isSecondary() override { return secondary; }
    bool isActive() override { return active; }
    bool primary = false;
    bool secondary = false;
    bool active = false;
};

inline Recording<HipConfigFeaturePluggable> recordingHipConfig;
inline Recording<SupportFeaturePluggable> recordingSupport;
inline Recording<DevicesBasicFeaturePluggable> recordingDevicesBasic;
inline Recording<PacketCaptureFeaturePluggable> recordingPacketCapture;
inline Recording<StatsReportingFeaturePluggable> recordingStatsReporting;
inline Recording<SystemFeaturePluggable> recordingSystem;
inline Recording<WifiFeaturePluggable> recordingWifi;
// Registered, but on no list of the application kind.
inline Recording<DhcpFeaturePluggable> recordingDhcp;
inline RecordingHa recordingHa;

} // namespace testsupport
