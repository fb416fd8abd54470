// The uci interfaces of the Wi-Fi and cellular ports, set one option at a
// time after the network package was imported.
#include <set>

#include "common/BasicLog.h"
#include "common/StringArg.h"
#include "device/DeviceUtils.h"
#include "platform/NetworkConfigText.h"
#include "platform/PlatformUtils.h"
#include "platform/UciCommand.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// The wireless sections this code owns, in byte order; those no port uses
// are disabled. "wdm1", which a cellular port sets, is not among them.
constexpr const char* kWirelessSections[] = {"cell0", "cell1", "wdm", "wireless", "wwan"};

// `lowpower` is written as the uci option value. `variant` becomes the last number of the "cell-"
// capability.
struct ModemVariant {
    const char* lowpower;
    int variant;
};

// Two vendor and device id pairs get their own values. Any other port gets {"0", 1}.
ModemVariant modemVariant(const Port& port)
{
    if (port.getVendorId() == 5401 && port.getDevId() == 1091)
        return {"1", 1};
    if (port.getVendorId() == 4505 && port.getDevId() == 36977)
        return {"0", 2};
    return {"0", 1};
}

// The section is first declared with type "interface", and then its options are set in the given
// order. A failed set is not reported, because uciSet drops the result.
void setInterface(const std::string& section, const std::vector<std::pair<const char*, std::string>>& options)
{
    PlatformUtils::uciSet("network." + section, "interface");
    for (const auto& [option, value] : options)
        PlatformUtils::uciSet("network." + section + "." + option, value);
}

} // namespace

// Quiet and unlogged, and the result is ignored. The change stays staged until "uci commit
// network".
void PlatformUtils::uciSet(const std::string& key, const std::string& value)
{
    runUci({"-q", "set", key + "=" + value}, nullptr, false);
}

// Sets the sections for each wireless port and disables the owned sections no port used. It then
// commits once and, on 440 platforms, brings the device capabilities in line with the ports it
// counted.
void PlatformUtils::wirelessApplyPortsPostProcess(const std::map<std::string, Port>& ports)
{
    std::set<std::string> used;
    int cellular = 0;
    int wifi = 0;
    int variant = 0;
    for (const auto& [name, port] : ports) {
        if (!isWirelessName(name))
            continue;
        // The name becomes a uci key and a value of a uci command.
        if (!isSafeInterfaceName(name)) {
            QVR_LOG_ERROR(logger(), "unexpected wireless device").addParam("dev", name);
            continue;
        }
        // Only the "shared" mode gets DHCP; every other mode gets "none". The port's priority
        // becomes the route metric.
        const std::string proto = port.getMode() == "shared" ? "dhcp" : "none";
        const std::string metric = std::to_string(port.getPrio());
        // A cellular port's section takes the port's own name. The map runs in name order, so the
        // last cellular port decides `variant`. Example: with cell0 and wwan1, wwan1 comes last
        // and `variant` ends at 1.
        if (StringArg(name).startsWith("cell")) {
            const ModemVariant modem = modemVariant(port);
            used.insert(name);
            setInterface(
                name, {{"proto", "modemmanager"}, {"metric", metric}, {"ifname", name}, {"lowpower", modem.lowpower}});
            ++cellular;
            variant = modem.variant;
        } else if (name == "wwan1") {
            used.insert("wwan");
            setInterface("wwan", {{"ifname", name}, {"proto", proto}, {"metric", metric}});
            used.insert("wdm1");
            setInterface("wdm1", {{"device", "/dev/cdc-wdm1"}, {"proto", "qmi"}});
            ++cellular;
            variant = 1;
        } else if (name == "wlan0") {
            used.insert("wireless");
            setInterface("wireless", {{"ifname", name}, {"proto", proto}, {"metric", metric}});
            ++wifi;
        } else {
            QVR_LOG_ERROR(logger(), "unexpected wireless device").addParam("dev", name);
        }
    }
    // Example: with only wlan0 present, cell0, cell1, wdm and wwan get proto "disabled".
    for (const char* section : kWirelessSections) {
        if (used.count(section) == 0)
            uciSet(std::string("network.") + section + ".proto", "disabled");
    }
    // A single commit covers every set above. Its failure is ignored.
    runUci({"commit", "network"}, nullptr, false);

    if (!isPlatform440(DeviceUtils::getPlatform()))
        return;
    // Every "cell-" capability is removed first, so only the current count and variant remain.
    // Example: two cellular ports with a last variant of 2 give "cell-2-2". `changed` gathers
    // every add and remove, so capabilitiesChanged runs at most once.
    bool changed = DeviceUtils::removeCapabilitiesWithPrefix("cell-");
    if (cellular > 0) {
        changed |= DeviceUtils::addCapability("3g");
        changed |= DeviceUtils::addCapability("cell-" + std::to_string(cellular) + "-" + std::to_string(variant));
    } else {
        changed |= DeviceUtils::removeCapability("3g");
    }
    if (wifi > 0)
        changed |= DeviceUtils::addCapability("wifi");
    else
        changed |= DeviceUtils::removeCapability("wifi");
    if (changed)
        DeviceUtils::capabilitiesChanged();
}
