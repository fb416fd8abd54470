#pragma once

// What the reporting features (statistics, health, Wi-Fi, remote logging)
// reach outside themselves: the management client they publish through, the
// channel cache, the programs they run, the wait between port look-ups and
// the wireless survey. The daemon uses the defaults; tests replace entries.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "netlink/Netlink.h"
#include "services/SupportEnvironment.h"

class JsonNode;

struct ReportEnvironment {
    // A request of the type with the text as its "json" member, not queued
    // for resending and without a status; true when it was sent.
    std::function<bool(const std::string& json, const std::string& type)> publishRequest;
    // Publishes the data (taken over) on the device's own channel with the
    // suffix, asking for a status.
    std::function<bool(const std::string& suffix, JsonNode* data)> publish;
    std::function<bool()> hasSession;
    std::function<bool()> isManaged;
    // A copy of the cached value of the channel's key; null when absent.
    std::function<std::unique_ptr<JsonNode>(const std::string& channel, const std::string& key)> cachedValue;
    // Argument vector only (SupportEnvironment::Runner).
    SupportEnvironment::Runner run;
    std::function<void(unsigned seconds)> sleepSeconds;
    std::function<bool(WirelessAPMap& aps, const std::string& ifname)> scanAccessPoints;
    std::function<bool(const WirelessAPMap& aps, WirelessClientInfo& info, const std::string& ifname)> readStation;
};

// The environment with every empty entry filled by the daemon's own.
ReportEnvironment reportEnvironment();
// Replaces the environment; a default-constructed one restores the daemon's.
void setReportEnvironment(ReportEnvironment environment);

// The fixed appliance path joined to $QVR_APPLIANCE_ROOT (empty by default).
std::string appliancePath(const std::string& path);

// The text is a decimal number of digits only (no sign, no blank) in [low, high].
bool parseDecimalInRange(const std::string& text, int64_t low, int64_t high, int64_t& out);
