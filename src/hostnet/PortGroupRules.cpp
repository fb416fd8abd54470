// The ebtables and iptables rules of the port groups, and device activity
// reports from the frames the MAC lockdown rules log.
//
// Device values come from the management server: each is parsed and written
// anew before it reaches a command, and every command runs as an argument
// vector, never through a shell.

#include <sys/stat.h>

#include "chanmodel/M2DeviceConfig.h"
#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/HbClient.h"
#include "common/JsonNode.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "device/OSUtils.h"
#include "hostnet/LinuxNetManager.h"
#include "hostnet/OverlayIPConfig.h"
#include "hostnet/RouteMan.h"
#include "netlink/LinuxNamespaces.h"

QVR_FILE_LOGGER("map2")

namespace {

// Run by runFirewallScript with the namespace, bridge and tap names as its three arguments.
const char* const kFirewallScript = "/etc/firewall.pg";

void heartbeat()
{
    // Beats only when a heartbeat client exists; it is called between the steps of the long
    // command runs below.
    if (HbClient::hbc != nullptr)
        HbClient::hbc->beat();
}

// An IPv4 host address written as the kernel writes it; false for anything else.
bool hostAddress(const std::string& text, IpPrefix& out)
{
    out = IpPrefix::fromString(text);
    return out.isSet() && out.family() == AF_INET && out.length() == 32;
}

struct DeviceValues {
    IpPrefix ip;
    IpPrefix priv;
    MacAddr mac;
};

// The locked-down device's "ip", "ip_priv" (hosts) and "mac"; ERROR naming
// the device and false when one does not parse.
bool parseDevice(const std::string& key, const JsonNode& device, DeviceValues& out)
{
    const std::string& mac = device.getString("mac");
    // Both addresses must be IPv4 hosts before the MAC is read.
    bool ok = hostAddress(device.getString("ip"), out.ip) && hostAddress(device.getString("ip_priv"), out.priv);
    if (ok) {
        out.mac = macFromString(mac);
        std::string lower = mac;
        toLowerInPlace(lower);
        // The MAC must round-trip: its lower-case text must equal macToString of the parsed value,
        // and the zero MAC is refused. Only text that macToString would write, ignoring case,
        // passes.
        ok = out.mac != MacAddr() && macToString(out.mac) == lower;
    }
    if (!ok)
        QVR_LOG_ERROR(logger(), "port group rules: device skipped (unusable address)").addParam("device", key);
    return ok;
}

// A device's "ip" and "ip_priv" for the 1:1 NAT: IPv4 prefixes of one
// length (a host is /32), each written as its network. ERROR naming the
// device and false otherwise: NETMAP maps the host part as it is, so
// prefixes of different lengths have no 1:1 mapping. A length is 0 to 32
// in digits and nothing else: a rule iptables refuses would leave the device
// without NAT.
bool parseNatPair(const std::string& key, const JsonNode& device, IpPrefix& ip, IpPrefix& priv)
{
    const std::string& ipText = device.getString("ip");
    const std::string& privText = device.getString("ip_priv");
    // Checked as text first, so only well-formed prefixes reach IpPrefix::fromString.
    if (!RouteMan::isIpv4PrefixText(ipText) || !RouteMan::isIpv4PrefixText(privText)) {
        QVR_LOG_ERROR(logger(), "port group rules: device skipped (unusable address)").addParam("device", key);
        return false;
    }
    ip = IpPrefix::fromString(ipText);
    priv = IpPrefix::fromString(privText);
    if (ip.length() != priv.length()) {
        QVR_LOG_ERROR(logger(), "port group rules: device skipped (prefix lengths differ)")
            .addParam("device", key)
            .addParam("ip", ip.toString())
            .addParam("ip_priv", priv.toString());
        return false;
    }
    ip.applyPrefixLength();
    priv.applyPrefixLength();
    return true;
}

// The private folder of the atomic table files: root only.
std::string atomicFileFolder()
{
    // The mode is set to 0700 on every call, not only at creation, so an existing folder with
    // wider permissions is narrowed.
    const std::string folder = DeviceUtils::getRunPath("ebtables/");
    if (!FileUtils::isDirectory(folder))
        FileUtils::makeDir(folder, 0700);
    chmod(folder.c_str(), 0700);
    return folder;
}

} // namespace

CommandList LinuxNetManager::bridgeRuleCommands(const JsonNode& config, const IpPrefix& ovlIp, const IpPrefix& lsi,
                                                const PortGroupInfo& portGroup, const std::string& filterFile,
                                                const std::string& brouteFile)
{
    // Every command works on the two atomic files, never the live tables; configureBridgeRules
    // commits them afterwards. The list starts with an init of each file.
    const std::vector<std::string> f {"ebtables", "-t", "filter", "--atomic-file", filterFile};
    const std::vector<std::string> b {"ebtables", "-t", "broute", "--atomic-file", brouteFile};
    CommandList commands;
    auto add = [&commands](const std::vector<std::string>& head, std::initializer_list<std::string> tail) {
        std::vector<std::string> argv = head;
        argv.insert(argv.end(), tail);
        commands.push_back(std::move(argv));
    };
    add(f, {"--atomic-init"});
    add(b, {"--atomic-init"});
    if (ovlIp.isSet() && ovlIp.family() == AF_INET) {
        const std::string broadcast = DeviceUtils::getBroadcastAddress(ovlIp.addrToString(), ovlIp.netmaskString());
        add(f, {"-A", "FORWARD", "-i", portGroup.tap_device, "--pkttype-type", "broadcast", "-p", "ipv4",
                "--ip-destination", "255.255.255.255/32", "-j", "ACCEPT"});
        add(f, {"-A", "FORWARD", "-i", portGroup.tap_device, "--pkttype-type", "broadcast", "-p", "ipv4",
                "--ip-destination", "!", broadcast + "/32", "-j", "DROP"});
    }
    // On each device member, incoming ARP requests for, and outgoing ARP replies from, any address
    // of the LSI prefix are dropped, since lsi.toString() carries the /8 length.
    if (lsi.isSet()) {
        const std::string l = lsi.toString();
        for (const std::string& member : portGroup.device_ifs) {
            add(f, {"-A", "INPUT", "-i", member, "-p", "ARP", "--arp-opcode", "1", "--arp-ip-dst", l, "-j", "DROP"});
            add(f, {"-A", "OUTPUT", "-o", member, "-p", "ARP", "--arp-opcode", "2", "--arp-ip-src", l, "-j", "DROP"});
        }
    }

    int64_t limit = 0;
    const JsonNode* activity = config.getPath(M2Utils::deviceChannel("attributes") + "/device_activity");
    if (activity && activity->getBool("enabled")) {
        const int64_t seconds = activity->getLong("seconds");
        // Log lines per day are 86400 / seconds, so 300 seconds gives 288/day. Activity off,
        // seconds of 0 or less, or more than 86400 all leave 0.
        limit = seconds > 0 ? 86400 / seconds : 0;
    }
    heartbeat();

    const JsonNode* devices = config.get(M2Utils::deviceChannel("devices"));
    if (const JsonHash* hash = devices ? devices->asHash() : nullptr) {
        for (const auto& [key, device] : hash->entries()) {
            // Only devices with mac_lockdown true and parseable values get rules.
            if (!device->getBool("mac_lockdown"))
                continue;
            DeviceValues values;
            if (!parseDevice(key, *device, values))
                continue;
            const std::string ip = values.ip.addrToString();
            // Each locked device gets a broute chain MAC_<ip> whose policy drops; its one rule
            // logs with prefix "lock-<ip>:" at most limit times a day, burst 1. BROUTING jumps
            // there for IPv4 frames with the device's private source address but a source MAC
            // other than its own.
            add(b, {"-N", "MAC_" + ip, "-P", "DROP"});
            add(b, {"-A", "MAC_" + ip, "--log", "--log-prefix", "lock-" + ip + ":", "--log-ip", "--limit",
                    std::to_string(limit) + "/day", "--limit-burst", "1"});
            add(b, {"-A", "BROUTING", "-p", "IPv4", "--ip-source", values.priv.addrToString(), "!", "--src",
                    macToString(values.mac), "-j", "MAC_" + ip});
            heartbeat();
        }
    }
    return commands;
}

void LinuxNetManager::configureBridgeRules(const M2DeviceConfig& deviceConfig, const OverlayIPConfig& overlay,
                                           const PortGroupInfo& portGroup)
{
    // Nothing is built until the port group is configured.
    if (!configured) {
        QVR_LOG_DEBUG(logger(), "configureActivityReporting: port group not configured");
        return;
    }
    IpPrefix ovlIp;
    // ovlIp stays unset when the group has no "ovl_ip", which leaves out the broadcast rules.
    auto addresses = overlay.ovl_addrs.find(portGroup.ovl_id);
    if (addresses != overlay.ovl_addrs.end()) {
        auto found = addresses->second.find("ovl_ip");
        if (found != addresses->second.end())
            ovlIp = found->second;
    }
    // Each table is built in a file of its own that no other user can reach
    // or foresee, then replaced whole in one step.
    const std::string folder = atomicFileFolder();
    const std::string filterFile = makeTempFileIn(folder, "ebt-filter-");
    const std::string brouteFile = makeTempFileIn(folder, "ebt-broute-");
    // If either temp file fails to appear, the build is abandoned and neither table is committed.
    bool ok = !filterFile.empty() && !brouteFile.empty();
    if (ok) {
        // ebtables refuses to init into an existing file that is not a table.
        FileUtils::removeFile(filterFile);
        FileUtils::removeFile(brouteFile);
        const IpPrefix lsi(overlay.lsi.address(), 8);
        for (const std::vector<std::string>& argv :
             bridgeRuleCommands(deviceConfig.getConfig(), ovlIp, lsi, portGroup, filterFile, brouteFile)) {
            // The first failing command stops the build and both commits are skipped. The commits
            // themselves are separate, so the filter table can be replaced while the broute commit
            // fails.
            if (!environment.runCommand(argv)) {
                ok = false;
                break;
            }
            heartbeat();
        }
    }
    if (!ok) {
        QVR_LOG_ERROR(logger(), "configureActivityReporting: aborting ebtables config");
    } else {
        if (environment.runCommand({"ebtables", "-t", "filter", "--atomic-file", filterFile, "--atomic-commit"}))
            QVR_LOG_TRACE(logger(), "configureActivityReporting: successfully replaced ebtables filter table");
        heartbeat();
        if (environment.runCommand({"ebtables", "-t", "broute", "--atomic-file", brouteFile, "--atomic-commit"}))
            QVR_LOG_TRACE(logger(), "configureActivityReporting: successfully replaced ebtables broute table");
        heartbeat();
    }
    // The temp files are removed on every path, success or not.
    for (const std::string& file : {filterFile, brouteFile})
        if (!file.empty())
            FileUtils::removeFile(file);

    // The nat table is flushed and rebuilt directly, not through an atomic file, even when the
    // filter and broute build failed. With mac_masq, each member's outgoing frames take the
    // bridge's MAC as source.
    environment.runCommand({"ebtables", "-t", "nat", "-F"});
    if (portGroup.mac_masq)
        for (const std::string& member : portGroup.device_ifs)
            environment.runCommand({"ebtables", "-t", "nat", "-A", "POSTROUTING", "-o", member, "-j", "snat",
                                    "--to-src", macToString(portGroup.bridge_device_mac)});
}

CommandList LinuxNetManager::natCommands(const PortGroupInfo& portGroup, const JsonHash* devices,
                                         const IpAddr& localLsi)
{
    CommandList commands;
    // Flushing the three chains first makes each run replace the previous rules rather than add to
    // them.
    for (const char* chain : {"overlay_snat", "overlay_dnat", "source_nat"})
        commands.push_back({"iptables", "-t", "nat", "-F", chain});
    if (devices) {
        for (const auto& [key, device] : devices->entries()) {
            IpPrefix ip;
            IpPrefix priv;
            if (!parseNatPair(key, *device, ip, priv) || ip == priv)
                continue;
            commands.push_back({"iptables", "-t", "nat", "-A", "overlay_snat", "-s", priv.toString(), "-j", "NETMAP",
                                "--to", ip.toString()});
            commands.push_back({"iptables", "-t", "nat", "-A", "overlay_dnat", "-d", ip.toString(), "-j", "NETMAP",
                                "--to", priv.toString()});
        }
    }
    // Masquerades traffic that leaves by the bridge after entering through the tap.
    std::vector<std::string> masquerade {"iptables",
                                         "-t",
                                         "nat",
                                         "-A",
                                         "source_nat",
                                         "-o",
                                         portGroup.bridge_device,
                                         "-m",
                                         "physdev",
                                         "--physdev-in",
                                         portGroup.tap_device};
    if (!portGroup.snat) {
        IpPrefix network(localLsi, 8);
        network.applyPrefixLength();
        masquerade.insert(masquerade.end(), {"-s", network.toString()});
    }
    masquerade.insert(masquerade.end(), {"-j", "MASQUERADE"});
    commands.push_back(std::move(masquerade));
    return commands;
}

void LinuxNetManager::runFirewallScript(const PortGroupInfo& group)
{
    environment.runCommand({kFirewallScript, group.ovl_ns, group.bridge_device, group.tap_device});
}

void LinuxNetManager::configureNat(const PortGroupInfo& portGroup, const JsonHash* devices)
{
    std::unique_ptr<JsonHash> cached;
    // With no devices given, the environment's cached copy is used; cached owns it until the
    // method returns.
    if (!devices) {
        cached = environment.cachedDevices();
        devices = cached.get();
    }
    // The firewall script runs before the NAT chains are refilled.
    runFirewallScript(portGroup);
    // Every rule is tried; one refused leaves a device without its mapping,
    // which an operator must hear of.
    for (const std::vector<std::string>& argv : natCommands(portGroup, devices, localLsi))
        if (!environment.runCommand(argv))
            QVR_LOG_WARNING(logger(), "port group rules: NAT command failed")
                .addParam("ns", portGroup.ovl_ns)
                .addParam("cmd", join(' ', argv));
}

void LinuxNetManager::reapplyNat()
{
    ReturnToNamespace back;
    for (const auto& [id, group] : portGroups) {
        // Groups whose namespace cannot be entered are skipped; every other group's NAT is rebuilt
        // inside its namespace from the cached devices.
        if (!setNamespace(group.ovl_ns))
            continue;
        configureNat(group, nullptr);
    }
}

void LinuxNetManager::reportDeviceActivity(const JsonNode& event)
{
    const std::string& data = event.getString("data");
    const int64_t pgid = event.getLong("pgid");
    std::map<std::string, std::string> fields;
    // data is split on spaces into KEY=VALUE fields; pieces without '=' are dropped, and a
    // repeated key keeps its last value.
    for (const std::string& piece : split(data, ' ')) {
        const size_t equals = piece.find('=');
        if (equals != std::string::npos)
            fields[piece.substr(0, equals)] = piece.substr(equals + 1);
    }
    auto src = fields.find("SRC");
    if (src == fields.end())
        return;
    const IpAddr source = IpAddr::fromString(src->second);
    // Only sources inside an assigned device's ip prefix are reported.
    if (!source.isSet() || !isAssignedDevice(source))
        return;
    // Characters 18 to 34 of the MAC field are read as the source. In
    // 02:00:00:00:00:01:02:00:00:00:00:02:08:00 that is 02:00:00:00:00:02; a field of 34
    // characters or fewer gives the zero MAC.
    const std::string& macField = fields["MAC"];
    // The MAC goes on as written anew from its bytes; text that is no MAC
    // reads as the zero MAC and goes on as "".
    const MacAddr sourceMac = macField.size() > 34 ? MacAddr::fromText(macField.substr(18, 17)) : MacAddr();
    bool fromBridge = false;
    {
        ScopedLock guard(&mutex);
        // A pgid below 1, or one with no port group, finds no group, so fromBridge stays false.
        auto group = pgid >= 1 ? portGroups.find(static_cast<int32_t>(pgid)) : portGroups.end();
        if (group != portGroups.end())
            fromBridge = group->second.bridge_device_mac == sourceMac;
    }
    // The MAC is sent only when it is nonzero and not the port group's bridge MAC; otherwise the
    // event carries an empty MAC.
    const bool known = !fromBridge && sourceMac != MacAddr();
    environment.publishDeviceEvent(source.toString(), known ? macToString(sourceMac) : std::string());
}

bool LinuxNetManager::isAssignedDevice(const IpAddr& address)
{
    ScopedLock guard(&mutex);
    for (const auto& [length, assignment] : deviceAssignments) {
        IpPrefix masked(address, assignment.ip.length());
        masked.applyPrefixLength();
        IpPrefix own = assignment.ip;
        own.applyPrefixLength();
        if (masked.address() == own.address())
            return true;
    }
    return false;
}
