// Which of the host's interfaces are the platform's ports, where they sit
// (slot and port number) and what they are, read from sysfs: the link of an
// interface's class/net entry tells its bus and its place on the board.
#include <algorithm>
#include <iostream>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/StringArg.h"
#include "device/DeviceUtils.h"
#include "device/NetInterface.h"
#include "platform/PlatformProbes.h"
#include "platform/PlatformUtils.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

bool contains(const std::string& text, const char* fragment)
{
    return text.find(fragment) != std::string::npos;
}

// Whether the selection table keeps an interface with this link target.
bool keptByLink(const std::string& platform, const NetInterface& interface, const std::string& target, bool pci,
                bool usb)
{
    // The checks run in this order: PCI or ACPI system paths count only when the platform wants
    // PCI, USB paths only when it wants USB and then only for modem data interfaces, virtual paths
    // by name rules, and any "vif" path always.
    if (pci && (contains(target, "pci0000") || contains(target, "LNXSYSTM:00")))
        return true;
    if (usb && contains(target, "usb"))
        return PlatformUtils::usbModemInterface(platform, interface);
    if (contains(target, "/virtual/") || contains(target, ".virtio_mmio/"))
        return PlatformUtils::allowedVirtualInterface(platform, interface.name);
    if (contains(target, "vif")) {
        QVR_LOG_TRACE(logger(), "vif match").addParam("interface", interface.name).addParam("symlink", target);
        return true;
    }
    return false;
}

void numberInOrder(std::vector<Port>& ports)
{
    // Each port goes to slot 1 and is numbered 1, 2, ... in the current vector order, without a
    // VLAN tag.
    int number = 1;
    for (Port& port : ports) {
        port.setSlot(1);
        port.setPortAndVlanTag(number++, 0);
    }
}

// The 440, 470 and 32 boards: per-slot counters in name order; wireless
// ports share the uplink by priority, the first wired port of slot 1 is the
// shared uplink and the others are device ports.
void numberBoardPorts(const std::string& platform, std::vector<Port>& ports)
{
    // Sorting by the original names fixes the order of the counters, and types are taken from
    // those names before any rename below.
    std::sort(ports.begin(), ports.end(), byNameAscending);
    PlatformUtils::assignTypesByName(ports);
    // One counter per slot, indexed by slot number; a slot outside 1 to 4 gets port number 0 and
    // no counter moves.
    int counters[5] = {1, 1, 1, 1, 1};
    int prio = 10;
    for (Port& port : ports) {
        const int slot = PlatformUtils::getInterfaceSlotNumber(platform, port);
        const std::string name = PlatformUtils::platformInterfaceName(platform, port);
        // Example: p0 and p1 in slot 1 and wwan0 in slot 2 on a 470 give p0 as 1.1 shared with
        // prio 0, p1 as 1.2 device, and wwan0 renamed cell0 as 2.1 shared with prio 10.
        const int number = slot >= 1 && slot <= 4 ? counters[slot]++ : 0;
        port.setSlot(slot);
        port.setPortAndVlanTag(number, 0);
        port.name = name;
        // The test uses the new name, and wireless ports get priorities 10, 20, ... in name order
        // across all slots.
        if (PlatformUtils::isWirelessName(name)) {
            port.setPrio(prio);
            prio += 10;
            port.setMode("shared");
        } else if (slot == 1 && number == 1) {
            port.setMode("shared");
            port.setPrio(0);
        } else {
            port.setMode("device");
        }
    }
}

void numberBy41Rules(std::vector<Port>& ports)
{
    // In MAC order, wired ports are numbered in slot 1 and wireless ones in slot 2, each list from
    // 1; wired ports keep their mode, priority and type.
    std::sort(ports.begin(), ports.end(), byMacAscending);
    int wired = 1;
    int wireless = 1;
    int prio = 10;
    for (Port& port : ports) {
        if (PlatformUtils::isWirelessName(port.name)) {
            port.setSlot(2);
            port.setPortAndVlanTag(wireless++, 0);
            port.setPrio(prio);
            prio += 10;
            port.setMode("shared");
            // A wireless name that is not a wifi name is a cell name here.
            port.setType(PlatformUtils::isWifiName(port.name) ? PORT_WIFI : PORT_CELL);
        } else {
            port.setSlot(1);
            port.setPortAndVlanTag(wired++, 0);
        }
    }
}

// The onboard controllers of these boards number their ports by device id.
void numberByDeviceId(std::vector<Port>& ports)
{
    // No sort here, so numbering follows the listing order: ports with the first id count up from
    // 1, those with the second count down from 6 (three of them get 6, 5, 4).
    int up = 1;
    int down = 6;
    for (Port& port : ports) {
        int number = 0;
        switch (port.getDevId()) {
        case 0x10d3:
            number = up++;
            break;
        case 0x150e:
            number = down--;
            break;
        case 0x1533:
            number = 1;
            break;
        case 0x153a:
            number = 2;
            break;
        default:
            // Ports with any other id keep their slot and number as they were.
            continue;
        }
        port.setSlot(1);
        port.setPortAndVlanTag(number, 0);
    }
}

// The 710-202 with its 16-port option: a card whose ports are numbered by
// their MAC distance from the card's first port.
void numberBy710202Rules(std::vector<Port>& ports)
{
    // Maps a port's MAC distance from the card's first port to its port number: distance 0 gives
    // 2, 1 gives 4, 4 gives 1 and 7 gives 7.
    static const int positions[8] = {2, 4, 6, 8, 1, 3, 5, 7};
    // count is the number of all kept ports, so the 16-port rules apply only when that total is 16
    // (or, for the 1533 id, at least 16).
    const size_t count = ports.size();
    int a = 1;
    int i = 1;
    int b = 2;
    uint64_t baseMac = 0;
    // i is shared with the sequential numbering below, so ports routed here also advance those
    // numbers. The first port routed here sets the base MAC; a later MAC more than 7 above the
    // base, or below it (the unsigned difference wraps), is put in slot 0.
    auto macRule = [&](Port& port) {
        ++i;
        port.setSlot(2);
        const uint64_t mac = port.macAsNumber();
        if (baseMac == 0) {
            baseMac = mac;
            port.setPortAndVlanTag(positions[0], 0);
            return;
        }
        const uint64_t distance = mac - baseMac;
        if (distance > 7)
            port.setSlot(0);
        else
            port.setPortAndVlanTag(positions[distance], 0);
    };
    for (Port& port : ports) {
        switch (port.getDevId()) {
        case 0x153a:
            port.setSlot(1);
            port.setPortAndVlanTag(8, 0);
            break;
        case 0x1533:
            // Since i starts at 1 and every call of macRule raises it, only while i is at most 8
            // does a 1533 port take the MAC rule; later ones go to slot 1, numbered from 1 by a.
            if (count < 16 || i > 8) {
                port.setSlot(1);
                port.setPortAndVlanTag(a++, 0);
            } else {
                macRule(port);
            }
            break;
        case 0x1521:
            if (count == 16) {
                macRule(port);
                break;
            }
            [[fallthrough]];
        case 0x1522:
        case 0x10fb:
            port.setSlot(2);
            port.setPortAndVlanTag(i++, 0);
            break;
        case 0x1528:
            port.setSlot(2);
            // Ports with this id are numbered 2, 1, 0, ... downwards in slot 2.
            port.setPortAndVlanTag(b--, 0);
            break;
        default:
            break;
        }
    }
}

void numberBy830Rules(std::vector<Port>& ports)
{
    // In MAC order, ports with either onboard id go to slot 1 and all others to slot 2, each
    // numbered from 1.
    std::sort(ports.begin(), ports.end(), byMacAscending);
    int onboard = 1;
    int card = 1;
    for (Port& port : ports) {
        const bool isOnboard = port.getDevId() == 0x1533 || port.getDevId() == 0x1536;
        port.setSlot(isOnboard ? 1 : 2);
        port.setPortAndVlanTag(isOnboard ? onboard++ : card++, 0);
    }
}

void numberPorts(const std::string& platform, std::vector<Port>& ports)
{
    // The first matching rule wins; a platform matching none keeps the slot and port numbers its
    // ports were created with.
    if (PlatformUtils::isVirtualPlatform(platform) || PlatformUtils::isGenericPlatform(platform))
        numberInOrder(ports);
    else if (PlatformUtils::isPlatform440(platform) || PlatformUtils::isPlatform470(platform) ||
             PlatformUtils::isPlatform32(platform))
        numberBoardPorts(platform, ports);
    else if (StringArg(platform).startsWith("41"))
        numberBy41Rules(ports);
    else if (platform.size() > 3 && platform.compare(1, 2, "27") == 0) {
        // Names whose second and third characters are "27" number their ports in descending MAC
        // order.
        std::sort(ports.begin(), ports.end(), byMacDescending);
        numberInOrder(ports);
    } else if (platform == "620-102" || platform == "710-102")
        numberByDeviceId(ports);
    else if (platform == "710-202")
        numberBy710202Rules(ports);
    else if (platform == "830-201" || platform == "830f-201" || platform == "831-201" || platform == "831f-201")
        numberBy830Rules(ports);
}

} // namespace

std::string PlatformUtils::sysfsPath(const NetInterface& interface)
{
    // Interfaces of another namespace are looked up in that namespace's copy of the sysfs tree
    // under the state directory.
    if (interface.netns.empty())
        return platformProbes().sysClassNet + "/" + interface.name;
    return DeviceUtils::getStatePath("ns") + "/" + interface.netns + "/sys/class/net/" + interface.name;
}

void PlatformUtils::platformInterfaces(const std::string& platform, const std::vector<NetInterface>& interfaces,
                                       std::vector<Port>& ports)
{
    // These flags decide which link targets keptByLink accepts; extraPaths add board-specific
    // device paths on top.
    const bool pci = wantPci(platform);
    const bool usb = wantUsb(platform);
    QVR_LOG_INFO(logger(), "platformInterfaces")
        .addParam("platform", platform)
        .addBool("want_pci", pci)
        .addBool("want_usb", usb);
    const std::vector<std::string> extraPaths = extraInterfacePaths(platform);

    for (const NetInterface& interface : interfaces) {
        std::string target;
        // An interface whose sysfs entry is not a readable link is dropped.
        if (!DeviceUtils::readLink(sysfsPath(interface), target))
            continue;
        bool keep = keptByLink(platform, interface, target, pci, usb);
        // The extra paths are only tried when the table rejected the link, and any substring match
        // keeps the interface.
        for (size_t i = 0; !keep && i < extraPaths.size(); ++i)
            keep = target.find(extraPaths[i]) != std::string::npos;
        if (!keep)
            continue;
        QVR_LOG_TRACE(logger(), "keeping interface").addParam("interface", interface.name).addParam("symlink", target);
        ports.emplace_back(interface);
    }

    // Bus ids must be filled first, because the device-id numbering rules read them.
    fillBusInfo(ports);
    numberPorts(platform, ports);
    // Ports with equal keys end in no particular order.
    std::sort(ports.begin(), ports.end(), bySlotPortVlanTag);
}

void PlatformUtils::fillBusInfo(std::vector<Port>& ports)
{
    for (Port& port : ports) {
        const std::string dir = sysfsPath(port);
        std::string subsystem;
        // Without a subsystem link the port keeps its ids and bus type; otherwise the bus is the
        // last path component of the link, for example "pci" from ".../bus/pci".
        if (!DeviceUtils::readLink(dir + "/device/subsystem", subsystem))
            continue;
        const std::string bus = subsystem.substr(subsystem.rfind('/') + 1);
        if (bus == "usb") {
            port.setBusType("usb");
            // The device link of a USB network interface points at a USB interface, and the ids
            // sit one directory up, on the USB device.
            port.setDevId(static_cast<uint32_t>(readHexStringFile(dir + "/device/../idProduct")));
            port.setVendorId(static_cast<uint32_t>(readHexStringFile(dir + "/device/../idVendor")));
        } else if (bus == "pci") {
            port.setBusType("pci");
            port.setDevId(static_cast<uint32_t>(readHexStringFile(dir + "/device/device")));
            port.setVendorId(static_cast<uint32_t>(readHexStringFile(dir + "/device/vendor")));
        } else {
            // Other buses get zero ids and no bus type.
            port.setDevId(0);
            port.setVendorId(0);
        }
    }
}

int PlatformUtils::getInterfaceSlotNumber(const std::string& platform, const NetInterface& interface)
{
    const std::string dir = sysfsPath(interface);
    std::string target;
    // A failed readlink is reported on standard output, and the port is then placed in slot 1.
    if (!DeviceUtils::readLink(dir, target)) {
        std::cout << "getInterfaceSlotNumber: Readlink failed for interface: " << interface.name << "sysentry: " << dir
                  << std::endl;
        return 1;
    }
    int slot = 1;
    // The slot comes from board-specific substrings of the link target; no match, or any other
    // platform, leaves slot 1.
    if (isPlatform440(platform)) {
        if (contains(target, "f10f8000.usb3/usb4/4-1/") || contains(target, "f10f8000.usb3/usb5/5-1") ||
            contains(target, "pci0000:00/0000:00:01.0/0000:01:00.0"))
            slot = 2;
    } else if (isPlatform470(platform)) {
        if (contains(target, "f1058000.usb/usb1/1-1"))
            slot = 2;
        else if (contains(target, "f10f8000.usb3/usb4/4-1"))
            slot = 3;
        else if (contains(target, "pci0000:00/0000:00:04.0"))
            slot = 4;
    } else if (isPlatform32(platform)) {
        if (contains(target, "d0070000.pcie/pci0000:00/0000:00:00.0"))
            slot = 2;
        else if (contains(target, "d005e000.usb/usb1/1-1"))
            slot = 3;
        else if (contains(target, "d0058000.usb/usb2/2-1") || contains(target, "d0058000.usb/usb3/3-1"))
            slot = 4;
    }
    QVR_LOG_TRACE(logger(), "getInterfaceSlotNumber")
        .addParam("dev", interface.name)
        .addParam("platform", platform)
        .addParam("symlink", target)
        .addLong("slot", slot);
    return slot;
}

bool PlatformUtils::usbModemInterface(const std::string&, const NetInterface& interface)
{
    const std::string dir = sysfsPath(interface);
    // A missing id file reads as 0, so non-USB interfaces fall through to the name test in the
    // last branch.
    const int vendor = readHexStringFile(dir + "/device/../idVendor");
    const int product = readHexStringFile(dir + "/device/../idProduct");
    const char* modemInterface = nullptr;
    // For the 1bc7 vendor, any product with both 0x1200 bits set counts without checking the
    // interface number: 0x1201 does, 0x1000 does not.
    if (vendor == 0x1519 && product == 0x0443)
        modemInterface = "06";
    else if (vendor == 0x1199 && product == 0x9071)
        modemInterface = "0a";
    else if (vendor == 0x2c7c && product == 0x0125)
        modemInterface = "04";
    else if (vendor == 0x1bc7 && (product & 0x1200) == 0x1200)
        return true;
    else
        // Other products of these vendors too: their product id is part of the match.
        return interface.name == "wwan1" || isWifiName(interface.name);

    // Of a modem's USB interfaces only the one with this number carries data.
    const std::string numberFile = dir + "/device/bInterfaceNumber";
    std::string number;
    // Without a readable interface-number file, a cell-style name decides.
    if (!FileUtils::isRegularFile(numberFile) || !FileUtils::readFirstLine(number, numberFile).isOk())
        return isCellName(interface.name);
    // A substring test on the file's first line, so "06" matches "06".
    return contains(number, modemInterface);
}

bool PlatformUtils::allowedVirtualInterface(const std::string& platform, const std::string& name)
{
    QVR_LOG_TRACE(logger(), "allowedVirtualInterface").addParam("dev", name);
    // Names without a dot follow per-platform prefix rules, and other platforms reject them.
    if (name.find('.') == std::string::npos) {
        if (isPlatform470(platform) || isPlatform440(platform) || isPlatform32(platform))
            return StringArg(name).startsWith("p");
        if (StringArg(platform).startsWith("410"))
            return StringArg(name).startsWith("eth");
        return false;
    }
    // A VLAN interface.
    return StringArg(platform).startsWith("411") || DeviceUtils::hasCapability("port_vlan");
}

std::string PlatformUtils::platformInterfaceName(const std::string& platform, const NetInterface& interface)
{
    // The slot is only probed for modem interfaces; all other names are returned unchanged.
    if (!usbModemInterface(platform, interface))
        return interface.name;
    const int slot = getInterfaceSlotNumber(platform, interface);
    // On the 440 only a cell-named interface in slot 2 is renamed; on the 470 the slot alone
    // decides, so any modem interface in slot 2 or 3 is renamed.
    if (isPlatform440(platform) && slot == 2 && isCellName(interface.name))
        return "cell0";
    if (isPlatform470(platform) && slot == 2)
        return "cell0";
    if (isPlatform470(platform) && slot == 3)
        return "cell1";
    // On the 32 board, mlan0 becomes wlan0 in any slot.
    if (isPlatform32(platform) && interface.name == "mlan0")
        return "wlan0";
    return interface.name;
}

std::vector<std::string> PlatformUtils::extraInterfacePaths(const std::string& platform)
{
    // These substrings are matched against link targets in platformInterfaces; the 470 is tested
    // first, and the 410rpi3 paths apply to any platform with that prefix.
    if (isPlatform470(platform))
        return {".ethernet/net/eth1", ".ethernet/net/eth2", ".mdio/mdio_bus/f1072004.mdio-mii/", "/dsa"};
    if (isPlatform440(platform))
        return {".ethernet/net/p5", ".mdio/mdio_bus/f1072004.mdio-mii/"};
    if (StringArg(platform).startsWith("410rpi3"))
        return {".usb/usb1/1-1", ".mmc/mmc_host/mmc1"};
    if (isPlatform32(platform))
        return {".mdio/mdio_bus/d0032004.mdio-mii", ".usb/usb1/1-1"};
    return {};
}
