#pragma once

// The host network manager of an appliance: one port group per "device" link
// of platform.json, each a network namespace "ovl<n>" that holds the bridge
// "hipbr<n>" over the link's interfaces, tied to the overlay tap "hip<n>" of
// which the plug-in is told.
//
// Every operation that enters a port group's namespace puts the calling
// thread back into the namespace it was in, also on a host without a
// "default" namespace entry. Only namespaces this manager created are ever
// deleted. Each bridge gets at most one DHCP client: one found running there
// (the daemon ran before) is adopted, and teardown stops it, as does a
// configure that drops its port group or no longer asks for DHCP.
//
// A reconfigure keeps a port group whose link keeps its id and its names; it
// takes down whole a port group whose namespace now goes to another link or
// to none, and the namespaces of its naming that an earlier run left, so
// that no member of one segment stays bridged with those of another.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/PortableMutex.h"
#include "device/PlatformConfig.h"
#include "features/FeatureInterfaces.h"
#include "hostnet/ProcessCheck.h"
#include "netlink/IpAddr.h"
#include "netlink/IpPrefix.h"
#include "netlink/MacAddr.h"
#include "netlink/Netlink.h"
#include "netlink/Route.h"

class JsonHash;
class JsonNode;
class M2DeviceConfig;
class OverlayIPConfig;

// Which port groups a device of the overlay belongs to.
struct DeviceAssignment {
    IpPrefix ip;
    IpPrefix ip_priv;
    std::set<int32_t> groups;
};

// Ascending prefix length; equal lengths in insertion order.
using DeviceAssignments = std::multimap<uint16_t, DeviceAssignment>;
// Port-group id -> (name -> address of its bridge).
using PortGroupAddresses = std::map<int32_t, std::map<std::string, IpPrefix>>;
// Ascending prefix length; equal lengths in insertion order.
using RouteTable = std::multimap<uint16_t, Route>;
// Program commands, each an argument vector whose first word names the program.
using CommandList = std::vector<std::vector<std::string>>;

// One entry of the interface listing.
struct PortGroupInterface {
    std::string ifname;
    std::string role;
    int32_t linkId = -1;
    std::string ns;

    bool operator==(const PortGroupInterface&) const = default;
};

// What the manager asks of the rest of the daemon. The system's answers come
// from the service host and the management client's channel cache; a test
// gives its own.
struct NetManagerEnvironment {
    std::function<bool()> transparentMode;
    // The device's own LSI (AF_INET) or HIT (AF_INET6) text, "" when unknown.
    std::function<std::string(int family)> localOverlayAddress;
    // A route-netlink connection for the kernel of the calling thread.
    std::function<std::unique_ptr<Netlink>()> openNetlink;
    // Runs one command found on PATH in the calling thread's namespace; true on success.
    std::function<bool(const std::vector<std::string>& argv)> runCommand;
    std::function<bool()> hasSession;
    // The alert passes to the callee.
    std::function<void(JsonHash* alert)> publishAlert;
    std::function<void(const std::string& ip, const std::string& mac)> publishDeviceEvent;
    // A copy of the device's "devices" channel from the channel cache; null when absent.
    std::function<std::unique_ptr<JsonHash>()> cachedDevices;

    static NetManagerEnvironment system();
};

class LinuxNetManager {
public:
    LinuxNetManager();
    explicit LinuxNetManager(NetManagerEnvironment environment);
    virtual ~LinuxNetManager();
    LinuxNetManager(const LinuxNetManager&) = delete;
    LinuxNetManager& operator=(const LinuxNetManager&) = delete;

    // Name rules: n above 0 is the index, else the link's ordinal per role
    // and port type.
    static std::string getBridgeName(const PlatformConfig& platform, const PlatformLink& link, int n);
    static std::string getOverlayIfName(const PlatformConfig& platform, const PlatformLink& link, int n);
    static std::string getHipIfName(const PlatformConfig& platform, const PlatformLink& link, int n);
    // The index configure gives a "device" link's port group; -1 for other links.
    static int portGroupIndex(const PlatformConfig& platform, const PlatformLink& link);
    // Without a platform the file's is loaded.
    static void getPortGroupInterfaces(const PlatformConfig* platform, std::vector<PortGroupInterface>& list);

    std::string getNamespaceOfInterface(const std::string& ifname);
    std::set<int32_t> getPortGroupIds();
    std::set<int32_t> getDevicePortGroups(const IpPrefix& ipPriv);
    std::set<int32_t> getPortGroupsForAddress(const IpAddr& address);
    bool getPortGroup(int32_t id, PortGroupInfo& record);

    // Fetches both local overlay addresses, then configures when a platform is given.
    bool updateLocalLsi(const PlatformConfig* platform);
    bool configure(const PlatformConfig& platform, bool notify);
    void createVlans(const PlatformConfig& platform);
    void configureDeviceLink(const PlatformConfig& platform, const PlatformLink& link, PortGroupInfo& record);
    void setNeighborCache();
    void setNeighborCache(const std::string& address, const std::string& device, const MacAddr& mac, Netlink* netlink);
    void notifyBridgeUp();
    void sendBridgeUp();
    // Without a platform the file's is loaded; `names` are deleted in the
    // caller's namespace afterwards.
    void destroyConfig(const PlatformConfig* platform, const std::vector<std::string>* names);
    bool disableIptables(const std::string& ns, const std::string& bridge);

    // Bridge and NAT rules of one port group, run inside its namespace.
    void configureBridgeRules(const M2DeviceConfig& deviceConfig, const OverlayIPConfig& overlay,
                              const PortGroupInfo& portGroup);
    // Without devices a copy is taken from the channel cache.
    void configureNat(const PortGroupInfo& portGroup, const JsonHash* devices);
    void reapplyNat();
    void reportDeviceActivity(const JsonNode& event);
    bool isAssignedDevice(const IpAddr& address);

    void sync(const PlatformConfig& platform, const M2DeviceConfig& deviceConfig);
    static void syncIPAddrs(Netlink& netlink, const std::string& ifname, std::map<std::string, IpPrefix> wanted);
    void syncRoutes(Netlink& netlink, const std::string& ifname, const RouteTable& local, const RouteTable& remote,
                    const RouteTable& custom);
    bool syncRoute(Netlink& netlink, const std::string& ifname, const Route& route,
                   std::map<std::string, Route>& existing);
    void addOverlayAddress(const std::string& name, const IpPrefix& prefix, int32_t id);
    void removeOverlayAddress(const std::string& name, int32_t id);
    void sendPortGroupMapping();

    // The commands of configureBridgeRules before the commits, from values
    // parsed and written anew; a device that does not parse is left out with
    // an ERROR. The two files take the tables while they are built.
    static CommandList bridgeRuleCommands(const JsonNode& config, const IpPrefix& ovlIp, const IpPrefix& lsi,
                                          const PortGroupInfo& portGroup, const std::string& filterFile,
                                          const std::string& brouteFile);
    // The iptables commands of configureNat after the firewall script.
    static CommandList natCommands(const PortGroupInfo& portGroup, const JsonHash* devices, const IpAddr& localLsi);

    // The state files "ul_info" and "device_map".
    void externalize(const PlatformConfig& platform);

    bool isConfigured() const { return configured; }
    const IpAddr& getLocalLsi() const { return localLsi; }
    const IpAddr& getLocalLsi6() const { return localLsi6; }
    // For the computation of the port groups' addressing.
    const std::map<int32_t, PortGroupInfo>& getPortGroups() const { return portGroups; }
    DeviceAssignments& getDeviceAssignments() { return deviceAssignments; }

    // The links that become port groups: those of the description when one
    // of them is a "device" link, else the built-in overlay link, which
    // `dummy` then holds.
    static std::vector<PlatformLink> portGroupLinks(const PlatformConfig& platform, std::unique_ptr<JsonHash>& dummy);
    // The pid file of the DHCP client on a bridge.
    static std::string udhcpcPidFile(const std::string& bridge);

private:
    // The neighbour entry each bridge holds for the overlay next hop.
    static constexpr const char* kLoopbackNeighbor = "127.1.1.1";

    // The appliance's firewall script for the port group's namespace, run
    // inside it.
    void runFirewallScript(const PortGroupInfo& group);
    void fetchLocalLsi();
    void startDhcpClient(const std::string& bridge);
    // Runs inside the bridge's namespace.
    void stopDhcpClient(const std::string& bridge);
    // Whether the client recorded for the bridge is still that process; a
    // record that no longer names it is dropped.
    bool recordedClientRuns(const std::string& bridge);
    // The DHCP client stopped, the tap and the members released (members
    // back in the caller's namespace, VLAN members deleted); with
    // `dropNamespace` the namespace goes too when this manager made it.
    void tearDownPortGroup(const PlatformConfig& platform, const PortGroupInfo& group, bool dropNamespace);
    // Before the links are configured: the port groups built earlier that
    // `links` no longer give the same namespace are taken down, the kept
    // ones lose the members their link no longer names, and namespaces of
    // this naming left by an earlier run go unless their link is the one the
    // description gives them.
    void retirePortGroups(const PlatformConfig& platform, const std::vector<PlatformLink>& links);
    void sendMapping();

    NetManagerEnvironment environment;
    bool configured = false;
    IpAddr localLsi;
    IpAddr localLsi6;
    std::map<int32_t, PortGroupInfo> portGroups;
    DeviceAssignments deviceAssignments;
    PortGroupAddresses extraAddresses;
    // The namespaces configure made; the only ones teardown deletes.
    std::set<std::string> createdNamespaces;
    // Namespace -> the port group configure built in it, also for a link
    // whose id an earlier link took: what a later configure or teardown
    // takes down.
    std::map<std::string, PortGroupInfo> builtGroups;
    struct DhcpClient {
        ProcessIdentity process;
        // Found running, not started here: it must still run the client.
        bool adopted = false;
    };
    // Bridge -> the DHCP client started or adopted on it.
    std::map<std::string, DhcpClient> dhcpClients;
    PortableMutex mutex;
};
