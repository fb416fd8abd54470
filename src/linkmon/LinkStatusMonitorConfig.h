#pragma once

// The link manager's "lm_linkstat" monitor: brings every link's view of its
// port up to date (available, addresses, gateway and DNS servers per family)
// and gives each DNS server of a port a host route through that port.
//
// A run takes the link names when it is built, reads the kernel and
// "platform.json" in exec (no lock held) into its snapshot, and folds the
// snapshot into the links under the link manager's mutex. A run whose exec
// did not fill the snapshot changes nothing: an empty snapshot would read as
// "every port gone".

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/KeyValueFile.h"
#include "linkmon/LMRunConfiguration.h"
#include "netlink/IpAddr.h"
#include "netlink/IpPrefix.h"

class JsonHash;
class LinkManagerBase;
class Monitorable;

class LinkStatusMonitorConfig : public LMRunConfiguration {
public:
    // `global`: the monitor's global configuration, or null.
    static std::unique_ptr<JsonHash> createConfig(const JsonHash* global, const KeyValueMap& settings);

    LinkStatusMonitorConfig(Monitor& monitor, LinkManagerBase& manager);

    // Reads every link's port from the kernel: available is the interface
    // existing, up and running; addresses (IPv6 link-local left out); the
    // gateway of its default route in the main table; the DNS servers of its
    // link in "platform.json".
    void exec() override;
    std::string getInterface() override { return std::string(); }
    bool updateMonitorResults(Monitorable& link, Monitor& monitor) override;
    uint16_t getFamily() override { return 0; }

    // The snapshot, by port name; exec fills it, tests may too.
    struct Snapshot {
        std::map<std::string, bool> portAvailable;
        std::map<std::string, std::vector<IpPrefix>> addresses[2];
        std::map<std::string, std::vector<IpAddr>> dnsServers[2];
        std::map<std::string, IpAddr> gateways[2];
    };
    Snapshot& snapshot() { return ports; }
    // Set by exec; without it updateMonitorResults leaves every link alone.
    bool filled = false;

private:
    void readPort(const std::string& name);
    void readDnsServers();
    bool updateAddresses(Monitorable& link, uint16_t family);
    bool updateGateway(Monitorable& link, uint16_t family);
    bool updateDnsServers(Monitorable& link, uint16_t family);
    void addHostRoutes(const std::string& name, uint16_t family);

    std::set<std::string> linkNames;
    Snapshot ports;
};
