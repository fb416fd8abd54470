#pragma once

// The link manager's "lm_linkrepair" monitor: gathers the failed wireless
// links (Wi-Fi and cellular) and carries the parameters of their repair:
// initial and recurring thresholds, a reboot switch with its thresholds, and
// the link groups left out. The repair step itself is not part of this
// system: exec only says so, and a run changes no link.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/KeyValueFile.h"
#include "linkmon/LMRunConfiguration.h"

class JsonHash;
class LinkManagerBase;
class Monitorable;

class LinkRepairMonitorConfig : public LMRunConfiguration {
public:
    // `global`: the link manager's global configuration, or null;
    // `anyWireless`: whether a link is Wi-Fi or cellular (the default of
    // "reboot").
    static std::unique_ptr<JsonHash> createConfig(const std::map<int32_t, std::unique_ptr<JsonHash>>& groups,
                                                  const JsonHash* global, const KeyValueMap& settings,
                                                  bool anyWireless);

    LinkRepairMonitorConfig(Monitor& monitor, LinkManagerBase& manager);
    ~LinkRepairMonitorConfig() override;

    void exec() override;
    std::string getInterface() override { return std::string(); }
    // Hands the failed copy's context back to the live link; never a change.
    bool updateMonitorResults(Monitorable& link, Monitor& monitor) override;
    uint16_t getFamily() override { return 0; }

    // A threshold the configuration leaves out keeps the default that
    // createConfig writes.
    int32_t initialThreshold = 10;
    int32_t recurringThreshold = 300;
    std::map<std::string, std::unique_ptr<Monitorable>> failedPorts;
    int64_t allFailedSince = 0;
    std::set<int32_t> disabledGroups;
    bool reboot = false;
    int64_t rebootThreshold = 600;
    int64_t rebootRecurringThreshold = 1800;

private:
    void readParams(const JsonHash& config);
};
