// Applying the ports file to an OpenWrt appliance: the uci package "network"
// is generated, imported and committed, and the uplink recorded for hip.
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/KeyValueFile.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "platform/NetworkConfigText.h"
#include "platform/PlatformProbes.h"
#include "platform/PlatformUpdater.h"
#include "platform/PlatformUtils.h"
#include "platform/UciCommand.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// The ports file read and checked: every name that reaches a uci file or
// command is a plain interface or zone name.
bool readCheckedPorts(std::map<std::string, Port>& ports)
{
    // Stops at the first bad name, so nothing is generated from a partly checked file; an empty
    // zone is allowed, and an empty map fails only after the loop.
    if (!PlatformUtils::readPortsByInterface(ports, DeviceUtils::getConfigPath("ports"))) {
        QVR_LOG_ERROR(logger(), "PlatformUtils::applyPorts: can't read ports file");
        return false;
    }
    for (const auto& [name, port] : ports) {
        if (!isSafeInterfaceName(name)) {
            QVR_LOG_ERROR(logger(), "PlatformUtils::applyPorts: invalid interface name in ports file")
                .addParam("interface", name);
            return false;
        }
        if (!port.getZone().empty() && !isSafeInterfaceName(port.getZone())) {
            QVR_LOG_ERROR(logger(), "PlatformUtils::applyPorts: invalid zone in ports file")
                .addParam("zone", port.getZone());
            return false;
        }
    }
    if (ports.empty()) {
        QVR_LOG_ERROR(logger(), "PlatformUtils::applyPorts: ports file is empty");
        return false;
    }
    return true;
}

// The current package as "uci show network" gives it, checked line by line.
bool readCurrentNetwork(std::vector<UciShowLine>& lines)
{
    std::string output;
    // lines is appended to; both callers pass a fresh vector.
    if (!runUci({"show", "network"}, &output)) {
        QVR_LOG_ERROR(logger(), "PlatformUtils::applyPorts: uci show network returned error");
        return false;
    }
    std::string bad;
    if (!parseUciShow(output, lines, bad)) {
        QVR_LOG_ERROR(logger(), "PlatformUtils::applyPorts: unexpected text in uci show network").addParam("line", bad);
        return false;
    }
    return true;
}

// The settings hip and the HA link read, written once the package is in.
bool recordUplink(const NodrikLayout& layout)
{
    // Every write is tried even after one fails; the result is false if any of them failed.
    bool result = true;
    const std::string conf = DeviceUtils::getConfigPath("nodrik.conf");
    // With no ha port, the key is set to an empty value.
    if (!setKeyValue(conf, "ha_broadcast_interface", layout.haBroadcast)) {
        QVR_LOG_ERROR(logger(), "PlatformUtils::applyPorts: error setting ha_broadcast_interface")
            .addParam("file", conf);
        result = false;
    }
    const std::string underlay = DeviceUtils::getConfigPath("underlay");
    // Holds the space-joined names, such as "underlay" plus the wireless ports when bridged;
    // getUnderlayPorts reads it back.
    if (!FileUtils::writeTextFile(underlay, join(' ', layout.underlayWords), true).isOk()) {
        QVR_LOG_ERROR(logger(), "PlatformUtils::applyPorts: can't write file").addParam("file", underlay);
        result = false;
    }
    QVR_LOG_TRACE(logger(), "applyPortsNodrik").addParam("master_dev", layout.master);
    // Both hip files get the same master_interface.
    for (const char* name : {"hip.conf", "hip.conf.user"}) {
        const std::string path = DeviceUtils::getHipPath(name);
        if (!setKeyValue(path, "master_interface", layout.master)) {
            QVR_LOG_ERROR(logger(), "PlatformUtils::applyPorts: error setting master_interface").addParam("path", path);
            result = false;
        }
    }
    return result;
}

bool networkConfigExists()
{
    return FileUtils::isRegularFile(appliancePath("/etc/config/network"));
}

} // namespace

bool PlatformUtils::applyPorts(bool useUci)
{
    // Without uci, the ports go to NullUpdater instead, whatever the product type.
    if (!useUci)
        return NullUpdater::instance().applyPorts(false);
    const std::string& type = DeviceUtils::getProductType();
    // Only these two product types are handled; any other is logged and fails.
    if (type == "nodrik")
        return applyPortsNodrik();
    if (type == "oru")
        return applyPortsCond();
    QVR_LOG_ERROR(logger(), "PlatformUtils::applyPorts(): unsupported product type").addParam("type", type);
    return false;
}

bool PlatformUtils::applyPortsNodrik()
{
    std::map<std::string, Port> ports;
    if (!readCheckedPorts(ports))
        return false;
    const NodrikLayout layout = nodrikLayout(ports);

    std::vector<UciShowLine> current;
    if (!readCurrentNetwork(current))
        return false;
    // Transparent mode is on when the marker file merely exists; STP is on only when the first
    // line of stp is exactly "on".
    const bool transparent = FileUtils::isRegularFile(DeviceUtils::getConfigPath("transparent_mode"));
    // The spanning-tree switch lies in the working (profile) directory.
    std::string stpLine;
    FileUtils::readFirstLine(stpLine, "stp");
    const bool stp = stpLine == "on";
    QVR_LOG_INFO(logger(), "applying ports").addBool("STP", stp);
    const std::string text = nodrikNetworkText(layout, current, transparent, stp);

    bool result = false;
    {
        NetworkReplacement replacement;
        // An unready replacement returns here, before the firewall step below.
        if (!replacement.ready())
            return false;
        result = replacement.apply(text, true);
    }
    // Written only over a committed package, so that a failed run leaves
    // hip's uplink as it was.
    if (result) {
        result = recordUplink(layout);
        wirelessApplyPortsPostProcess(ports);
    }
    // Runs whether or not the package was applied, and the results of both uci calls are ignored.
    runUci({"-q", "del_list", "firewall.shared_network.network=hipbr"});
    runUci({"commit", "firewall"});
    return result;
}

bool PlatformUtils::applyPortsCond()
{
    std::map<std::string, Port> ports;
    if (!readCheckedPorts(ports))
        return false;
    std::vector<UciShowLine> current;
    if (!readCurrentNetwork(current))
        return false;
    NetworkReplacement replacement;
    if (!replacement.ready())
        return false;
    // The server writes no uplink files and leaves the firewall alone.
    return replacement.apply(serverNetworkText(ports, current), false);
}

bool PlatformUtils::getUnderlayPorts(std::vector<Port>& ports)
{
    std::vector<std::string> lines;
    if (!DeviceUtils::readLines(DeviceUtils::getConfigPath("underlay"), lines))
        return false;
    std::vector<std::string> names;
    for (const std::string& line : lines) {
        std::vector<std::string> words;
        splitWords(line, words);
        for (const std::string& word : words) {
            // A literal underlay word stands for the underlay bridge and is replaced in place by
            // its members from uci; without a network config file, it adds nothing. A file
            // "underlay wlan0" over a bridge of eth0 and eth1 gives eth0, eth1, wlan0.
            if (word != "underlay") {
                names.push_back(word);
            } else if (networkConfigExists()) {
                const std::vector<std::string> members = uciShowWords("network.underlay.ifname");
                names.insert(names.end(), members.begin(), members.end());
            }
        }
    }
    // Every name becomes a shared port; ports is appended to, and false comes only from an
    // unreadable file.
    for (const std::string& name : names) {
        if (name.empty())
            continue;
        Port port(name);
        port.setMode("shared");
        ports.push_back(port);
    }
    return true;
}

bool PlatformUtils::getHipbrMembers(std::vector<std::string>& names)
{
    if (!networkConfigExists())
        return false;
    for (const std::string& word : uciShowWords("network.hipbr.ifname")) {
        // hip0 is always a hipbr member (nodrikNetworkText), so only the other members are
        // returned; names is appended to.
        if (word != "hip0")
            names.push_back(word);
    }
    return true;
}

void PlatformUtils::moveInterfaceOptions(std::map<std::string, std::string>& target,
                                         std::map<std::string, std::string>& source)
{
    for (auto it = source.begin(); it != source.end();) {
        if (isInterfaceOption(it->first)) {
            // emplace keeps an existing target value, yet the entry still leaves source: target
            // {proto:dhcp} with source {proto:static, ipaddr:A, foo:B} ends as target {proto:dhcp,
            // ipaddr:A} and source {foo:B}.
            target.emplace(it->first, it->second);
            it = source.erase(it);
        } else {
            ++it;
        }
    }
}

bool PlatformUtils::getHsmState(std::string& text)
{
    static const std::pair<const char*, const char*> states[] = {
        {"INIT_STATE", "HSM Initializing"},
        {"SAFE_STATE", "HSM Safe State"},
        {"SECURE_OPERATIONAL_STATE", "HSM Online, Provisioning"},
        {"ERROR_STATE", "HSM Error"},
    };
    // Always returns true; the outcome is carried only in text.
    text.clear();
    const PlatformProbes probes = platformProbes();
    std::string line;
    // A status line a monitor refreshed within 12 minutes stands for itself.
    if (FileUtils::isFileYoungerThan(probes.fipsState, 720'000'000) &&
        FileUtils::readFirstLine(line, probes.fipsState).isOk()) {
        text = line;
        return true;
    }
    // A missing or unreadable driver state reads as an offline driver.
    if (!FileUtils::fileExists(probes.hsmDriverState) ||
        !FileUtils::readFirstLine(line, probes.hsmDriverState).isOk()) {
        text = "HSM Driver Offline";
        return true;
    }
    std::string before;
    std::string state;
    // "HSM Driver Error" stays for a line without ':' or for a state outside the table; the part
    // stored in state must equal a table word exactly.
    text = "HSM Driver Error";
    if (!splitAtChar(before, state, line, ':'))
        return true;
    for (const auto& [word, shown] : states) {
        if (state == word)
            text = shown;
    }
    return true;
}
