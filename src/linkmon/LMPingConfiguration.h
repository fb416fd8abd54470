#pragma once

// The link manager's "lm_ping" monitor, one per link and address family:
// whether the link reaches the places that matter (the management servers,
// its DNS servers and gateway, chosen peers, named hosts). A run pings every
// target once over the link's interface; one answer from any of them makes
// the run good (2), none leaves it unconfirmed (1). The link keeps the best
// result of its last "min_fail" runs as its score, so it loses this
// monitor's "good" only after that many runs in a row without an answer.
//
// Built for every run on the scheduler thread with its lock held (the
// targets are expanded then); exec pings on a worker with no lock held.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/KeyValueFile.h"
#include "linkmon/LMRunConfiguration.h"
#include "netlink/IpAddr.h"

class JsonHash;
class LinkManagerBase;
class Monitorable;

class LMPingConfiguration : public LMRunConfiguration {
public:
    // The monitor's configuration for the link; `group`: the link group's
    // "lm_ping" object, or null.
    static std::unique_ptr<JsonHash> createConfig(const Monitorable& link, const JsonHash* group,
                                                  const KeyValueMap& settings);

    LMPingConfiguration(Monitor& monitor, LinkManagerBase& manager);

    void exec() override;
    std::string getInterface() override { return iface; }
    bool updateMonitorResults(Monitorable& link, Monitor& monitor) override;
    uint16_t getFamily() override { return family; }

    // Appends the targets of a comma-separated list: the keywords "ostrel",
    // "dns", "gateway" and "peer:<id>" expand, anything else stays as it is.
    void resolveTargets(const std::string& text, const Monitorable& link);

    const std::vector<std::string>& getTargets() const { return targets; }
    int32_t getPingStatus() const { return pingStatus; }

protected:
    // 1: no target answered; 2: one did.
    int32_t pingStatus = 1;

private:
    void peerTargets(const std::string& item);

    std::string iface;
    uint16_t family = AF_INET;
    int32_t count = 3;
    int32_t timeout = 10;
    int32_t ttl = 255;
    std::vector<std::string> targets;
    std::vector<IpAddr> dnsServers;
};
