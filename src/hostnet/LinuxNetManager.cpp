/*
 * Builds one network namespace per "device" link of the platform description, holding a bridge,
 * the link's member interfaces, a tap and, when the link asks for IPv4 DHCP, a udhcpc client.
 * configure first retires what no longer matches builtGroups (keyed by namespace), then rebuilds
 * portGroups (keyed by overlay id) in description order. destroyConfig tears it all down and
 * deletes each namespace in createdNamespaces. Every outside effect goes through a
 * NetManagerEnvironment, the query methods take the same mutex as configure, and a Netlink
 * connection acts on the namespace it was opened in.
 */
#include "hostnet/LinuxNetManager.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/ProcessRunner.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "device/OSUtils.h"
#include "device/PlatformConfig.h"
#include "features/HipService.h"
#include "hipcfg/HipConfigFifoWriter.h"
#include "hostnet/PortGroupNames.h"
#include "hostnet/ProcessCheck.h"
#include "chanmodel/M2Utils.h"
#include "mgmt/M2Client.h"
#include "netlink/LinuxNamespaces.h"
#include "netlink/Netlink.h"

QVR_FILE_LOGGER("map2")

namespace {

const char* const kUdhcpc = "/sbin/udhcpc";

// The mount point that createNamespace gets for the namespace's sysfs; disableIptables reaches the
// bridge's settings through it.
std::string sysfsRoot(const std::string& ns)
{
    return DeviceUtils::getStatePath("ns") + "/" + ns;
}

// The position of a "device" link among the "device" links: the index
// configure gives its port group.
int deviceIndex(const PlatformConfig& platform, const PlatformLink& link)
{
    std::vector<PlatformLink> links;
    platform.getLinks(links);
    int index = 0;
    for (const PlatformLink& other : links) {
        if (other.getRole() != "device")
            continue;
        ++index;
        if (other.entry() == link.entry())
            return index;
    }
    return -1;
}

// Runs an installed program (a bare name is looked up on PATH) inside the
// calling thread's namespace, logging the line it stands for; the words
// reach the program as they are.
bool runLogged(const std::vector<std::string>& argv)
{
    // The argument list must not be empty. Failure covers a name not found on PATH, a runner
    // error, a program killed by a signal and a nonzero exit; the logged rc is the raw wait
    // status.
    const std::string line = join(' ', argv);
    QVR_LOG_DEBUG(logger(), "running shell command").addParam("cmd", line);
    const std::string program = argv[0].find('/') == std::string::npos ? findProgram(argv[0]) : argv[0];
    int status = 0;
    if (program.empty() || runProgram(program, argv, status) != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        QVR_LOG_DEBUG(logger(), "DeviceUtils::runCmd").addParam("cmd", line).addLong("rc", status);
        return false;
    }
    return true;
}

// The arguments that name the bridge of a DHCP client.
std::string clientWords(const std::string& bridge)
{
    // Each word is ended by a NUL byte, the way arguments lie in a Linux process's command line,
    // so "-i" and the bridge name must appear as whole, adjacent words.
    return std::string("-i") + '\0' + bridge + '\0';
}

// The process in the client's pid file when it is the DHCP client of the
// bridge; pid 0 otherwise.
ProcessIdentity verifiedDhcpClient(const std::string& bridge)
{
    // The identity holds more than the pid, so isSameProcess can later tell whether that number
    // still belongs to this process.
    const pid_t pid = verifiedPidFileProcess(LinuxNetManager::udhcpcPidFile(bridge), "udhcpc", clientWords(bridge));
    return pid > 0 ? processIdentity(pid) : ProcessIdentity {};
}

std::set<std::string> interfaceSet(const PlatformLink& link)
{
    std::vector<std::string> names;
    link.getInterfaceNames(names);
    return {names.begin(), names.end()};
}

// The namespace the calling thread is in, held open so that members can be
// sent back to it also on a host without a "default" entry, where it has no
// name.
class HomeNamespace {
public:
    // O_CLOEXEC keeps spawned programs such as udhcpc from inheriting the descriptor. It records
    // the namespace current at construction, so it must be built before the thread joins another.
    HomeNamespace() : fd_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {}
    ~HomeNamespace()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    HomeNamespace(const HomeNamespace&) = delete;
    HomeNamespace& operator=(const HomeNamespace&) = delete;
    // What moveLinkToNamespace takes for it.
    std::string path() const { return fd_ >= 0 ? "/proc/self/fd/" + std::to_string(fd_) : std::string("default"); }

private:
    // -1 when the open failed; path() then falls back to the name "default".
    int fd_;
};

// A member taken out of its bridge, then back to the caller's namespace, or
// deleted when the ports declare it a VLAN interface. Runs inside the port
// group's namespace.
void releaseMember(Netlink& netlink, const PlatformConfig& platform, const std::string& ifname,
                   const HomeNamespace& home)
{
    // The member leaves the bridge first. A VLAN interface is deleted instead of moved, and
    // createVlans makes it again in the calling namespace on the next configure.
    QVR_LOG_DEBUG(logger(), "removing device interface").addParam("interface", ifname);
    netlink.releaseFromMaster(ifname);
    const JsonHash* port = platform.findPortByIfname(ifname);
    if (port && PlatformPort(port).isVlanInterface(ifname)) {
        QVR_LOG_DEBUG(logger(), "deleting VLAN interface").addParam("interface", ifname);
        if (!netlink.deleteLink(ifname))
            QVR_LOG_ERROR(logger(), "error deleting VLAN interface").addParam("interface", ifname);
    } else {
        netlink.moveLinkToNamespace(ifname, home.path());
    }
}

// Whether the namespace holds the link.
bool namespaceHolds(const std::string& ns, const std::string& ifname, const NetManagerEnvironment& environment)
{
    // The Netlink connection is opened after the switch, so it reads the port group's namespace;
    // false also when that namespace cannot be joined.
    ReturnToNamespace back;
    LinkInfo info {};
    return setNamespace(ns) && environment.openNetlink()->readLink(ifname, &info);
}

// A port group of this naming that an earlier run left: its names follow
// the index, its members are every link in it but "lo", the bridge and the tap.
PortGroupInfo leftoverGroup(const std::string& ns, int index, const NetManagerEnvironment& environment)
{
    // Example: index 3 gives a bridge named kBridgeStem followed by "3". When the namespace cannot
    // be joined, the record has no members.
    PortGroupInfo group;
    group.index = index;
    group.ovl_ns = ns;
    group.bridge_device = portgroupnames::kBridgeStem + std::to_string(index);
    group.tap_device = portgroupnames::kTapStem + std::to_string(index);
    ReturnToNamespace back;
    std::vector<LinkInfo> present;
    if (setNamespace(ns))
        environment.openNetlink()->readLinks(present);
    for (const LinkInfo& link : present) {
        const std::string name = link.ifname;
        if (name != "lo" && name != group.bridge_device && name != group.tap_device)
            group.device_ifs.push_back(name);
    }
    return group;
}

} // namespace

// Binds each hook to the running daemon. Transparent mode counts as off when there is no service
// host, commands go through runLogged, and overlay addresses, session state, alerts, device events
// and cached device data come from the management client.
NetManagerEnvironment NetManagerEnvironment::system()
{
    NetManagerEnvironment environment;
    environment.transparentMode = [] {
        HipService* service = HipService::instance();
        return service && service->hasRunMode(RUN_MODE_TRANSPARENT);
    };
    environment.localOverlayAddress = [](int family) {
        return M2Client::getInstance().getCache().getLocalOverlayAddress(family);
    };
    environment.openNetlink = [] { return std::make_unique<Netlink>(); };
    environment.runCommand = runLogged;
    environment.hasSession = [] { return M2Client::getInstance().hasSession(); };
    environment.publishAlert = [](JsonHash* alert) { M2Client::getInstance().publishAlert(alert); };
    environment.publishDeviceEvent = [](const std::string& ip, const std::string& mac) {
        M2Client::getInstance().publishDeviceEvent(ip, mac);
    };
    environment.cachedDevices = [] {
        return M2Client::getInstance().getCache().getChannelData(M2Utils::deviceChannel("devices"));
    };
    return environment;
}

LinuxNetManager::LinuxNetManager() : LinuxNetManager(NetManagerEnvironment::system()) {}

LinuxNetManager::LinuxNetManager(NetManagerEnvironment environment) : environment(std::move(environment)) {}

LinuxNetManager::~LinuxNetManager() = default;

std::string LinuxNetManager::getBridgeName(const PlatformConfig& platform, const PlatformLink& link, int n)
{
    return ::getBridgeName(platform, link, n);
}

std::string LinuxNetManager::getOverlayIfName(const PlatformConfig& platform, const PlatformLink& link, int n)
{
    return ::getOverlayIfName(platform, link, n);
}

std::string LinuxNetManager::getHipIfName(const PlatformConfig& platform, const PlatformLink& link, int n)
{
    return ::getHipIfName(platform, link, n);
}

int LinuxNetManager::portGroupIndex(const PlatformConfig& platform, const PlatformLink& link)
{
    // Non-device links get -1, the index their names are built with in getPortGroupInterfaces.
    return link.getRole() == "device" ? deviceIndex(platform, link) : -1;
}

void LinuxNetManager::getPortGroupInterfaces(const PlatformConfig* platform, std::vector<PortGroupInterface>& list)
{
    // Declared outside the branch because platform may be pointed at it for the rest of the
    // function.
    PlatformConfig loaded;
    if (!platform) {
        if (!loaded.load()) {
            QVR_LOG_WARNING(logger(), "Failed to load platform.json");
            return;
        }
        platform = &loaded;
    }
    std::set<std::string> named;
    std::vector<PlatformLink> links;
    platform->getLinks(links);
    for (const PlatformLink& link : links) {
        // A port group's names follow the index configure gives it, so the
        // listing names the namespace the interfaces really are in.
        const bool device = link.getRole() == "device";
        const int n = device ? deviceIndex(*platform, link) : -1;
        // Non-device links get n = -1 and the "default" namespace.
        const std::string ns = device ? getOverlayIfName(*platform, link, n) : "default";
        std::vector<std::string> interfaces;
        link.getInterfaceNames(interfaces);
        for (const std::string& ifname : interfaces) {
            list.push_back({ifname, link.getRole(), link.getId(), ns});
            named.insert(ifname);
        }
        // A bridge entry is added only when the link's naming yields a name.
        const std::string bridge = getBridgeName(*platform, link, n);
        if (!bridge.empty())
            list.push_back({bridge, link.getRole(), link.getId(), ns});
    }
    std::vector<PlatformPort> ports;
    platform->getPorts(ports);
    // Port interfaces that no link names are listed as "disabled", with id -1, in "default".
    for (const PlatformPort& port : ports) {
        std::vector<PlatformInterface> interfaces;
        port.getInterfaces(interfaces);
        for (const PlatformInterface& interface : interfaces)
            if (!named.count(interface.getIfname()))
                list.push_back({interface.getIfname(), "disabled", -1, "default"});
    }
}

std::string LinuxNetManager::getNamespaceOfInterface(const std::string& ifname)
{
    // A linear scan over bridge, tap and members; "default" when no port group holds the name.
    ScopedLock guard(&mutex);
    for (const auto& [id, group] : portGroups) {
        if (ifname == group.bridge_device || ifname == group.tap_device)
            return group.ovl_ns;
        for (const std::string& member : group.device_ifs)
            if (member == ifname)
                return group.ovl_ns;
    }
    return "default";
}

std::set<int32_t> LinuxNetManager::getPortGroupIds()
{
    ScopedLock guard(&mutex);
    std::set<int32_t> ids;
    for (const auto& entry : portGroups)
        ids.insert(entry.first);
    return ids;
}

std::set<int32_t> LinuxNetManager::getDevicePortGroups(const IpPrefix& ipPriv)
{
    ScopedLock guard(&mutex);
    // The first assignment with that private prefix wins; an empty set when none matches.
    for (const auto& [length, assignment] : deviceAssignments)
        if (assignment.ip_priv == ipPriv)
            return assignment.groups;
    return {};
}

std::set<int32_t> LinuxNetManager::getPortGroupsForAddress(const IpAddr& address)
{
    ScopedLock guard(&mutex);
    ReturnToNamespace back;
    std::set<int32_t> ids;
    const IpPrefix host(address, address.family() == AF_INET6 ? 128 : 32);
    for (const auto& [id, group] : portGroups) {
        // Port groups whose namespace cannot be joined are skipped and add no id.
        if (!setNamespace(group.ovl_ns))
            continue;
        RouteMap routes;
        readInterfaceRoutes(group.bridge_device, routes, 0, "", 0);
        for (const auto& [key, route] : routes) {
            if (route.containsAddress(host)) {
                ids.insert(id);
                break;
            }
        }
    }
    return ids;
}

bool LinuxNetManager::getPortGroup(int32_t id, PortGroupInfo& record)
{
    ScopedLock guard(&mutex);
    auto found = portGroups.find(id);
    if (found == portGroups.end())
        return false;
    record = found->second;
    return true;
}

void LinuxNetManager::fetchLocalLsi()
{
    // Only unset addresses are fetched, so a cached pair is kept until updateLocalLsi refetches
    // both.
    if (!localLsi.isSet())
        localLsi = IpAddr::fromString(environment.localOverlayAddress(AF_INET));
    if (!localLsi6.isSet())
        localLsi6 = IpAddr::fromString(environment.localOverlayAddress(AF_INET6));
}

bool LinuxNetManager::updateLocalLsi(const PlatformConfig* platform)
{
    localLsi = IpAddr::fromString(environment.localOverlayAddress(AF_INET));
    localLsi6 = IpAddr::fromString(environment.localOverlayAddress(AF_INET6));
    // The addresses are refreshed even without a platform, in which case the result is false.
    return platform && configure(*platform, true);
}

bool LinuxNetManager::configure(const PlatformConfig& platform, bool notify)
{
    // Checked before the lock; in transparent mode nothing is torn down or built.
    if (environment.transparentMode()) {
        QVR_LOG_DEBUG(logger(), "Not configuring overlay PGs in transparent mode");
        return false;
    }
    ScopedLock guard(&mutex);
    // Stays false on every early return, so a configure that failed reads as unconfigured.
    configured = false;
    if (!platform.isValid()) {
        QVR_LOG_ERROR(logger(), "invalid platform config").addParam("cfg", platform.toJson());
        return false;
    }
    if (!platform.getLinksJson()) {
        QVR_LOG_WARNING(logger(), "LinuxNetManager - no link configuration found");
        return false;
    }
    fetchLocalLsi();
    if (!localLsi.isSet() || !localLsi6.isSet()) {
        QVR_LOG_ERROR(logger(), "unable to configure port groups (local LSI data unavailable)");
        return false;
    }

    // Owns the JSON of the overlay link that portGroupLinks makes when the description has no
    // device link; it must outlive links, which point into it.
    std::unique_ptr<JsonHash> dummy;
    const std::vector<PlatformLink> links = portGroupLinks(platform, dummy);
    // Retiring runs before portGroups is cleared and before anything is built, so members that
    // change port groups leave their old bridge before a new one claims them.
    retirePortGroups(platform, links);

    portGroups.clear();
    {
        ReturnToNamespace back;
        // VLAN interfaces are made in the calling namespace before any link moves them into its
        // own.
        createVlans(platform);

        // Counts device links from 1, as deviceIndex and retirePortGroups do, so all three give a
        // link the same names.
        int index = 1;
        for (const PlatformLink& link : links) {
            if (link.getRole() != "device")
                continue;
            PortGroupInfo record;
            record.ovl_id = link.getId();
            record.index = index++;
            configureDeviceLink(platform, link, record);
            // Stored even when configureDeviceLink returned early, so the next retire or
            // destroyConfig still covers that namespace.
            builtGroups[record.ovl_ns] = record;
            portGroups.emplace(record.ovl_id, record);
        }
        setNeighborCache();
    }
    notifyBridgeUp();
    if (HipService* service = HipService::instance())
        service->bridgeUp();

    // Monitors refresh their namespaces on every success; a platform status request follows only
    // when notify is set.
    FeatureCall {&NetworkMonitorFeatureInterface::refreshNamespaces}();
    if (notify)
        FeatureCall {&NetworkMonitorFeatureInterface::requestPlatformStatus}();
    externalize(platform);
    configured = true;
    return true;
}

void LinuxNetManager::retirePortGroups(const PlatformConfig& platform, const std::vector<PlatformLink>& links)
{
    // Namespace -> the link the description gives it.
    std::map<std::string, const PlatformLink*> wanted;
    // Example: with device links A (id 7) and then B (id 9), A's namespace is named for index 1
    // and B's for 2. Dropping A gives B index 1, so the built namespace 1 now maps to id 9, not 7,
    // and is torn down. Namespace 2 is no longer wanted and goes too, and configure then builds B
    // afresh under index 1.
    int index = 1;
    for (const PlatformLink& link : links)
        if (link.getRole() == "device")
            wanted.emplace(getOverlayIfName(platform, link, index++), &link);

    // Names follow the order of the links: a link that changed places gets
    // another namespace, and its old one goes with everything in it.
    for (auto built = builtGroups.begin(); built != builtGroups.end();) {
        auto next = wanted.find(built->first);
        if (next == wanted.end() || next->second->getId() != built->second.ovl_id) {
            // dropNamespace is true, so the namespace is deleted when this manager created it.
            tearDownPortGroup(platform, built->second, true);
            built = builtGroups.erase(built);
            continue;
        }
        // Kept: members its link no longer names leave before any link's new
        // members come, which may be the same interfaces.
        const std::set<std::string> named = interfaceSet(*next->second);
        std::vector<std::string> gone;
        for (const std::string& member : built->second.device_ifs)
            if (!named.count(member))
                gone.push_back(member);
        if (!gone.empty()) {
            // Opened before the switch so that it names the namespace the members go back to.
            HomeNamespace home;
            ReturnToNamespace back;
            // When the namespace cannot be joined, the gone members stay in it.
            if (setNamespace(built->first)) {
                std::unique_ptr<Netlink> netlink = environment.openNetlink();
                for (const std::string& member : gone)
                    releaseMember(*netlink, platform, member, home);
            } else {
                QVR_LOG_ERROR(logger(), "error joining namespace").addParam("ns", built->first);
            }
        }
        ++built;
    }

    // An earlier run's: taken over when all its members belong to the link
    // that now gets its name, else taken down like a dropped port group.
    std::vector<std::string> present;
    listNamespaces(present);
    for (const std::string& ns : present) {
        // Index 0 marks a name outside this naming; namespaces built and kept above are skipped
        // too.
        const int n = portgroupnames::overlayIndexOf(ns);
        if (n == 0 || builtGroups.count(ns))
            continue;
        const PortGroupInfo left = leftoverGroup(ns, n, environment);
        auto next = wanted.find(ns);
        if (next != wanted.end()) {
            const std::set<std::string> named = interfaceSet(*next->second);
            // A leftover with no members passes, since all_of holds on an empty range.
            if (std::all_of(left.device_ifs.begin(), left.device_ifs.end(),
                            [&named](const std::string& member) { return named.count(member) > 0; }))
                continue;
        }
        QVR_LOG_INFO(logger(), "taking down a port group of an earlier run").addParam("ns", ns);
        // Recorded as created so that tearDownPortGroup also deletes the namespace.
        createdNamespaces.insert(ns);
        tearDownPortGroup(platform, left, true);
    }
}

void LinuxNetManager::createVlans(const PlatformConfig& platform)
{
    std::unique_ptr<Netlink> netlink = environment.openNetlink();
    std::vector<PlatformPort> ports;
    platform.getPorts(ports);
    for (const PlatformPort& port : ports) {
        std::vector<PlatformInterface> interfaces;
        port.getInterfaces(interfaces);
        for (const PlatformInterface& interface : interfaces) {
            if (!interface.getVlan()) {
                // A missing or non-positive MTU means 1500; MTU is set only on interfaces that are
                // not VLANs.
                const int mtu = interface.getMtu() > 0 ? interface.getMtu() : 1500;
                if (!netlink->setMtu(interface.getIfname(), mtu))
                    QVR_LOG_WARNING(logger(), "could not set MTU")
                        .addParam("ifname", interface.getIfname())
                        .addLong("mtu", mtu);
                continue;
            }
            // A failure to bring the parent up is only logged, and creation still goes ahead.
            if (!netlink->setLinkUp(interface.getVlanParent(), true))
                QVR_LOG_WARNING(logger(), "could not ifup VLAN parent interface")
                    .addParam("interface", interface.getVlanParent());
            const int tag = interface.getVlanTag();
            // Tags outside 0 to 4095, such as -1 or 4096, are logged without calling createVlan,
            // so the cast only sees values in that range.
            if (tag < 0 || tag > 4095 ||
                !netlink->createVlan(interface.getIfname(), interface.getVlanParent(), static_cast<uint16_t>(tag)))
                QVR_LOG_WARNING(logger(), "could not create VLAN interface").addLong("interface", tag);
        }
    }
}

void LinuxNetManager::configureDeviceLink(const PlatformConfig& platform, const PlatformLink& link,
                                          PortGroupInfo& record)
{
    QVR_LOG_DEBUG(logger(), "configureDeviceLink").addParam("cfg", link.entry() ? link.entry()->toJson() : "");
    record.ovl_ns = getOverlayIfName(platform, link, record.index);
    record.bridge_device = getBridgeName(platform, link, record.index);
    record.tap_device = getHipIfName(platform, link, record.index);
    record.snat = link.getSnat();
    record.stp = link.getStp();
    record.mac_masq = link.getMacMasquerade();

    // The namespaces' sysfs mounts live in one folder of the state directory.
    const std::string sysfsBase = DeviceUtils::getStatePath("ns");
    if (!FileUtils::isDirectory(sysfsBase))
        FileUtils::makeDir(sysfsBase, 0750);
    // On failure the record keeps its names but has no members, and nothing is moved.
    if (!createNamespace(record.ovl_ns, sysfsRoot(record.ovl_ns))) {
        QVR_LOG_ERROR(logger(), "error setting up namespace for device link").addParam("ns", record.ovl_ns);
        return;
    }
    createdNamespaces.insert(record.ovl_ns);

    std::vector<std::string> interfaces;
    link.getInterfaceNames(interfaces);
    {
        std::unique_ptr<Netlink> netlink = environment.openNetlink();
        LinkInfo here {};
        for (const std::string& ifname : interfaces) {
            // A member kept from the last configure is there already.
            if (!netlink->readLink(ifname, &here) && namespaceHolds(record.ovl_ns, ifname, environment))
                continue;
            // An interface found here is moved; one found in neither place is still tried, and a
            // failed move is only logged.
            if (!netlink->moveLinkToNamespace(ifname, record.ovl_ns))
                QVR_LOG_WARNING(logger(), "LinuxNetManager - failed to move interface into namespace")
                    .addParam("interface", ifname)
                    .addParam("ns_name", record.ovl_ns);
        }
    }

    // back lasts to the end of the function, so the bridge, firewall script and DHCP client below
    // all act inside the port group's namespace.
    ReturnToNamespace back;
    if (!setNamespace(record.ovl_ns)) {
        QVR_LOG_ERROR(logger(), "error joining namespace").addParam("ns", record.ovl_ns);
        return;
    }
    // A connection opened inside talks to the namespace's kernel.
    std::unique_ptr<Netlink> netlink = environment.openNetlink();
    if (!netlink->setLinkUp("lo", true))
        QVR_LOG_ERROR(logger(), "error setting link up lo");
    LinkInfo info {};
    // The bridge is made only when absent, and STP is asked for only when it has more than one
    // member and the link enables it.
    if (!netlink->readLink(record.bridge_device, &info) &&
        !netlink->createBridge(record.bridge_device, interfaces.size() > 1 && record.stp))
        QVR_LOG_ERROR(logger(), "error creating bridge device").addParam("device", record.bridge_device);
    for (const std::string& ifname : interfaces) {
        LinkInfo member {};
        if (!netlink->readLink(ifname, &member)) {
            QVR_LOG_ERROR(logger(), "interface not found").addParam("interface", ifname).addParam("ns", record.ovl_ns);
            // An empty record fails the master comparison, so setMaster and link-up are still
            // tried.
            member = LinkInfo {};
        }
        if (record.bridge_device != member.master && !netlink->setMaster(ifname, record.bridge_device))
            QVR_LOG_ERROR(logger(), "error setting bridge link")
                .addParam("interface", ifname)
                .addParam("bridge", record.bridge_device);
        if (!netlink->setLinkUp(ifname, true))
            QVR_LOG_ERROR(logger(), "error ifup on bridge link").addParam("interface", ifname);
        // Every named interface is recorded, found or not, so teardown tries to release each one.
        record.device_ifs.push_back(ifname);
    }
    if (!netlink->setLinkUp(record.bridge_device, true))
        QVR_LOG_ERROR(logger(), "error setting link up ").addParam("device", record.bridge_device);
    LinkInfo bridge {};
    // Writing the bridge's current MAC back fixes it: a Linux bridge with no address set follows
    // its ports' addresses as they change.
    if (netlink->readLink(record.bridge_device, &bridge)) {
        record.bridge_device_mac = macFromString(bridge.mac);
        if (!netlink->setMacAddress(record.bridge_device, record.bridge_device_mac))
            QVR_LOG_ERROR(logger(), "error setting MAC")
                .addParam("device", record.bridge_device)
                .addParam("MAC", bridge.mac);
    }
    runFirewallScript(record);

    std::vector<PlatformIpConfig> ipConfigs;
    link.getIpConfigs(ipConfigs);
    bool dhcp = false;
    // One IPv4 "dhcp" config among several is enough, and a second one still starts only one
    // client.
    for (const PlatformIpConfig& ipConfig : ipConfigs)
        dhcp = dhcp || (ipConfig.getAddrFam() == "ipv4" && ipConfig.getProto() == "dhcp");
    if (dhcp)
        startDhcpClient(record.bridge_device);
    else
        stopDhcpClient(record.bridge_device); // one an earlier configuration started
}

std::vector<PlatformLink> LinuxNetManager::portGroupLinks(const PlatformConfig& platform,
                                                          std::unique_ptr<JsonHash>& dummy)
{
    // When no link has the device role, a single overlay link is made from JSON that dummy keeps
    // owning; the returned links point into it.
    std::vector<PlatformLink> links;
    if (platform.findEntry("links", "role", "device")) {
        platform.getLinks(links);
    } else {
        dummy = PlatformConfig::createDummyOverlayLink();
        links.emplace_back(dummy.get());
    }
    return links;
}

std::string LinuxNetManager::udhcpcPidFile(const std::string& bridge)
{
    return "/var/run/udhcpc-" + bridge + ".pid";
}

// One client per bridge: a second DHCP ip_config would start a rival client
// writing the same pid file. Runs inside the port group's namespace.
void LinuxNetManager::startDhcpClient(const std::string& bridge)
{
    // A recorded client that still runs means there is nothing to do.
    if (recordedClientRuns(bridge))
        return;
    // One an earlier manager started (the daemon ran before) is adopted
    // while it serves this namespace; one left in a namespace that is gone
    // would hold that namespace and write this bridge's pid file.
    if (const ProcessIdentity running = verifiedDhcpClient(bridge); running.pid > 0) {
        // Adopted only when it shares the calling thread's namespace; otherwise it is ended before
        // a new client starts.
        if (inThreadNetworkNamespace(running.pid)) {
            QVR_LOG_DEBUG(logger(), "DHCP client already running")
                .addParam("bridge", bridge)
                .addLong("pid", running.pid);
            dhcpClients[bridge] = {running, true};
            return;
        }
        terminateProcess(running);
    }
    // -f keeps udhcpc in the foreground, so the spawned pid is the client itself; -O 121 asks the
    // server for classless static routes.
    const std::vector<std::string> argv {kUdhcpc, "-p", udhcpcPidFile(bridge), "-f", "-t", "0", "-i", bridge, "-C",
                                         "-O",    "121"};
    QVR_LOG_DEBUG(logger(), "running shell command").addParam("cmd", join(' ', argv) + "&");
    const pid_t pid = spawnProcess(kUdhcpc, argv, 127);
    // When spawning fails nothing is recorded, so the next configure tries again.
    if (pid > 0)
        dhcpClients[bridge] = {processIdentity(pid), false};
}

bool LinuxNetManager::recordedClientRuns(const std::string& bridge)
{
    auto recorded = dhcpClients.find(bridge);
    if (recorded == dhcpClients.end())
        return false;
    // A child of ours may not have become the client yet: its start time
    // names it. An adopted one is no child: its number may have gone to
    // another program, or it may have run another.
    const DhcpClient& client = recorded->second;
    // Example: a child recorded with its start time fails isSameProcess once its pid has gone to
    // another process; an adopted client must also still run udhcpc with "-i" and the bridge.
    if (isSameProcess(client.process) &&
        (!client.adopted || runsProgram(client.process.pid, "udhcpc", clientWords(bridge))))
        return true;
    // A stale record is dropped, so the next start spawns a fresh client.
    dhcpClients.erase(recorded);
    return false;
}

// Stopped through its pid file when that names the bridge's client in this
// namespace, and as recorded when it started or was adopted, which a client
// that has not written its pid file yet only has.
void LinuxNetManager::stopDhcpClient(const std::string& bridge)
{
    const ProcessIdentity listed = verifiedDhcpClient(bridge);
    // A pid-file client in another namespace is left running.
    if (listed.pid > 0 && inThreadNetworkNamespace(listed.pid))
        terminateProcess(listed);
    // Ended with the listed one when it was the same.
    if (recordedClientRuns(bridge))
        terminateProcess(dhcpClients[bridge].process);
    // The record goes even when its process had already ended.
    dhcpClients.erase(bridge);
}

void LinuxNetManager::setNeighborCache()
{
    // With fewer than two port groups no entry is added.
    if (portGroups.size() < 2)
        return;
    // One MAC, derived from the IPv4 LSI, is given to kLoopbackNeighbor on every bridge.
    const MacAddr mac = lsiToMac(localLsi);
    ReturnToNamespace back;
    for (const auto& [id, group] : portGroups) {
        if (!setNamespace(group.ovl_ns)) {
            QVR_LOG_ERROR(logger(), "Failed to switch to namespace").addParam("ns", group.ovl_ns);
            continue;
        }
        // Passing no connection makes the overload open one in the namespace just joined.
        setNeighborCache(kLoopbackNeighbor, group.bridge_device, mac, nullptr);
    }
}

void LinuxNetManager::setNeighborCache(const std::string& address, const std::string& device, const MacAddr& mac,
                                       Netlink* netlink)
{
    std::unique_ptr<Netlink> own;
    // A connection opened here talks to the namespace the thread is in, so callers switch first.
    if (!netlink) {
        own = environment.openNetlink();
        netlink = own.get();
    }
    // Permanent entries are not aged out by the kernel's neighbour tracking.
    constexpr uint16_t kNudPermanent = 128;
    const Neighbor neighbor(macToString(mac), addressFamilyOfText(address), kNudPermanent, device, address);
    if (!netlink->addNeighbor(neighbor, device, true)) {
        std::ostringstream text;
        neighbor.toJson(text);
        QVR_LOG_WARNING(logger(), "Failed to add neighbor cache entry").addParam("neigh", text.str());
    }
}

void LinuxNetManager::notifyBridgeUp()
{
    // Callers hold mutex, and sendBridgeUp takes it for callers outside configure. Nothing is sent
    // while no port group exists.
    if (!portGroups.empty())
        HipConfigFifoWriter::getInstance()->bridgeUp(portGroups);
}

void LinuxNetManager::sendBridgeUp()
{
    ScopedLock guard(&mutex);
    notifyBridgeUp();
}

void LinuxNetManager::destroyConfig(const PlatformConfig* platform, const std::vector<std::string>* names)
{
    PlatformConfig loaded;
    if (!platform) {
        if (!loaded.load()) {
            QVR_LOG_ERROR(logger(), "platform.json invalid!");
            return;
        }
        platform = &loaded;
    }
    if (!platform->isValid()) {
        QVR_LOG_ERROR(logger(), "platform.json invalid!");
        return;
    }
    ScopedLock guard(&mutex);
    // Link listening stops and the monitor's namespaces are reset before any namespace goes away.
    FeatureCall {&NetworkMonitorFeatureInterface::removeLinkListener}(std::string("platform"));
    FeatureCall {&NetworkMonitorFeatureInterface::resetNamespaces}();

    // Namespaces are kept here and deleted below in one pass over createdNamespaces.
    for (const auto& [ns, group] : builtGroups)
        tearDownPortGroup(*platform, group, false);
    builtGroups.clear();
    // Clients of port groups no longer configured, should any be left.
    while (!dhcpClients.empty()) {
        // The bridge name is copied, since erase would end a reference into the map.
        const std::string bridge = dhcpClients.begin()->first;
        if (recordedClientRuns(bridge))
            terminateProcess(dhcpClients[bridge].process);
        dhcpClients.erase(bridge);
    }
    // Named links are deleted from the calling namespace after all members have come back to it.
    if (names) {
        std::unique_ptr<Netlink> netlink = environment.openNetlink();
        for (const std::string& name : *names)
            netlink->deleteLink(name);
    }
    portGroups.clear();
    for (const std::string& ns : createdNamespaces)
        deleteNamespace(ns, DeviceUtils::getStatePath("ns"));
    createdNamespaces.clear();
    configured = false;
}

void LinuxNetManager::tearDownPortGroup(const PlatformConfig& platform, const PortGroupInfo& group, bool dropNamespace)
{
    QVR_LOG_DEBUG(logger(), "tearing down overlay config").addParam("overlay_namespace", group.ovl_ns);
    {
        // Opened before the switch so that it names the namespace members return to.
        HomeNamespace home;
        ReturnToNamespace back;
        if (!setNamespace(group.ovl_ns)) {
            QVR_LOG_ERROR(logger(), "error joining namespace").addParam("ns", group.ovl_ns);
        } else {
            std::unique_ptr<Netlink> netlink = environment.openNetlink();
            // Stopped from inside, where stopDhcpClient's namespace check matches the bridge's
            // client.
            stopDhcpClient(group.bridge_device);
            QVR_LOG_DEBUG(logger(), "disable iptables").addParam("device", group.bridge_device);
            // The bridge is set down only when both sysfs switches were found.
            if (disableIptables(group.ovl_ns, group.bridge_device)) {
                QVR_LOG_DEBUG(logger(), "bridge down").addParam("device", group.bridge_device);
                netlink->setLinkUp(group.bridge_device, false);
            }
            QVR_LOG_DEBUG(logger(), "removing tap").addParam("device", group.tap_device);
            // The tap only leaves the bridge; it is neither deleted nor moved.
            netlink->releaseFromMaster(group.tap_device);
            for (const std::string& ifname : group.device_ifs)
                releaseMember(*netlink, platform, ifname, home);
        }
    }
    // Deleted only when this manager created the namespace; erase returns 0 otherwise.
    if (dropNamespace && createdNamespaces.erase(group.ovl_ns))
        deleteNamespace(group.ovl_ns, DeviceUtils::getStatePath("ns"));
}

bool LinuxNetManager::disableIptables(const std::string& ns, const std::string& bridge)
{
    // Writes 0 to both switches through the namespace's sysfs mount, so bridged frames bypass the
    // host's iptables and ip6tables.
    for (const char* name : {"nf_call_iptables", "nf_call_ip6tables"}) {
        const std::string path = sysfsRoot(ns) + "/sys/class/net/" + bridge + "/bridge/" + name;
        if (!FileUtils::fileExists(path)) {
            QVR_LOG_WARNING(logger(), "LinuxNetManager - bridge config not found").addParam("path", path);
            // Returns at the first missing file: when only the IPv6 one is missing, the IPv4 one
            // has already been written.
            return false;
        }
        FileUtils::writeTextFile(path, "0", true);
    }
    return true;
}
