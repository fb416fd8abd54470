/*
 * Tests how network interfaces become numbered ports. Each test builds a sysfs tree under the
 * world's directory with `addInterface`, giving an interface a device link path, bus, vendor,
 * device id and USB interface number. The tests then pass `NetInterface` records, optionally with
 * a MAC address and a namespace, to the `PlatformUtils` functions. They check the slot and port
 * each platform gives, which interfaces are dropped or renamed, the mode, priority and type of a
 * port, bus information, and how hexadecimal id files are read. Ports the platform cannot place
 * get slot 0, port 0.
 */
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "PlatformWorld.h"
#include "device/DeviceUtils.h"
#include "device/NetInterface.h"
#include "platform/PlatformUtils.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"

namespace {

using testsupport::PlatformWorld;

// An empty `netns` means the initial namespace; the namespace test relies on that to tell its two
// p1 records apart.
NetInterface interface(const std::string& name, const std::string& mac = "", const std::string& netns = "")
{
    NetInterface record(name);
    record.setMac(mac);
    record.netns = netns;
    return record;
}

// name -> (slot, port)
std::map<std::string, std::pair<int, int>> places(const std::vector<Port>& ports)
{
    // Keyed by name, so this loses the order of ports; tests that care about order read the vector
    // itself.
    std::map<std::string, std::pair<int, int>> out;
    for (const Port& port : ports)
        out[port.name] = {port.getSlot(), port.getPort()};
    return out;
}

class PlatformInterfacesTest : public ::testing::Test {
protected:
    // The sysfs root the platform code reads for these tests; the slot test's printed message
    // shows the path as `sys() + "/class/net/<name>"`.
    std::string sys() const { return world.dir().file("sys"); }

    // A PCI network card's port with the device id.
    void pciPort(const std::string& name, int function, unsigned deviceId, unsigned vendor = 0x8086)
    {
        // Each function number gives its own device directory under one PCI bridge. Callers pass
        // distinct functions so that no two ports share a device.
        PlatformWorld::addInterface(sys(), name, "pci0000:00/0000:00:1c.0/0000:02:00." + std::to_string(function),
                                    "pci", vendor, deviceId);
    }

    PlatformWorld world;
};

TEST_F(PlatformInterfacesTest, OnboardPortsOf710_102AreNumberedByDeviceId)
{
    // eth2 to eth4 share one device id, and so do eth5 and eth6. eth7's id is placed by no rule
    // and ends at (0, 0).
    const std::pair<const char*, unsigned> cards[] = {
        {"eth0", 0x1533}, {"eth1", 0x153a}, {"eth2", 0x10d3}, {"eth3", 0x10d3},
        {"eth4", 0x10d3}, {"eth5", 0x150e}, {"eth6", 0x150e}, {"eth7", 0x1234},
    };
    std::vector<NetInterface> interfaces;
    int function = 0;
    for (const auto& [name, id] : cards) {
        pciPort(name, function++, id);
        interfaces.push_back(interface(name));
    }
    std::vector<Port> ports;
    PlatformUtils::platformInterfaces("710-102", interfaces, ports);

    const std::map<std::string, std::pair<int, int>> expected {
        {"eth0", {1, 1}}, {"eth1", {1, 2}}, {"eth2", {1, 1}}, {"eth3", {1, 2}},
        {"eth4", {1, 3}}, {"eth5", {1, 6}}, {"eth6", {1, 5}}, {"eth7", {0, 0}},
    };
    EXPECT_EQ(expected, places(ports));
    std::vector<std::pair<int, int>> order;
    for (const Port& port : ports)
        order.emplace_back(port.getSlot(), port.getPort());
    // Ports come back sorted by slot, then port: the unplaced (0, 0) port first, and both (1, 1)
    // and (1, 2) pairs kept rather than merged.
    EXPECT_EQ((std::vector<std::pair<int, int>> {{0, 0}, {1, 1}, {1, 1}, {1, 2}, {1, 2}, {1, 3}, {1, 5}, {1, 6}}),
              order);
    // The front port is the unplaced eth7, which still receives bus type and vendor.
    EXPECT_EQ("pci", ports.front().getBusType());
    EXPECT_EQ(0x8086u, ports.front().getVendorId());
}

TEST_F(PlatformInterfacesTest, SixteenPortsOf710_202AreNumberedByMacDistance)
{
    std::vector<NetInterface> interfaces;
    // Each call takes the next PCI function and builds a MAC from the low 16 bits; for example
    // 0x0105 gives "00:1b:21:00:01:05".
    auto add = [&](const std::string& name, unsigned id, unsigned macLow) {
        pciPort(name, static_cast<int>(interfaces.size()), id);
        char mac[32];
        std::snprintf(mac, sizeof mac, "00:1b:21:00:%02x:%02x", macLow >> 8, macLow & 0xff);
        interfaces.push_back(interface(name, mac));
    };
    add("eth0", 0x153a, 0x0001);
    add("eth1", 0x1521, 0x0100);
    add("eth2", 0x1521, 0x0105);
    add("eth3", 0x1521, 0x0109);
    add("eth4", 0x1521, 0x00ff);
    // eth5 to eth15 get another device id and MAC ends 0x0205 to 0x020f.
    for (int i = 5; i < 16; ++i)
        add("eth" + std::to_string(i), 0x1522, 0x0200 + i);
    std::vector<Port> ports;
    PlatformUtils::platformInterfaces("710-202", interfaces, ports);
    ASSERT_EQ(16u, ports.size());
    // As numbers: the base MAC end is 0x0100. eth2 at 0x0105 lands at port 3, while eth3 at 0x0109
    // and eth4 at 0x00ff are off the card.
    const auto placed = places(ports);
    EXPECT_EQ(std::make_pair(1, 8), placed.at("eth0"));
    EXPECT_EQ(std::make_pair(2, 2), placed.at("eth1")) << "the first 0x1521 is the base";
    EXPECT_EQ(std::make_pair(2, 3), placed.at("eth2")) << "five above the base";
    EXPECT_EQ(0, placed.at("eth3").first) << "nine above the base is off the card";
    EXPECT_EQ(0, placed.at("eth4").first) << "below the base is off the card too";
    EXPECT_EQ(std::make_pair(2, 5), placed.at("eth5")) << "the counter went on past the four";
}

TEST_F(PlatformInterfacesTest, ModemOfA470IsRenamedAndSharedByPriority)
{
    const std::string usbDevice = "platform/soc/soc:internal-regs/f10f8000.usb3/usb4/4-1";
    PlatformWorld::addInterface(sys(), "wwan0", usbDevice + "/4-1:1.6", "usb", 0x1519, 0x0443, "06");
    PlatformWorld::addInterface(sys(), "wwan1", usbDevice + "/4-1:1.2", "usb", 0x1519, 0x0443, "02");
    PlatformWorld::addInterface(sys(), "p1", "virtual");
    PlatformWorld::addInterface(sys(), "p2", "virtual");
    PlatformWorld::addInterface(sys(), "lo", "virtual");
    // The list is in mixed order and includes "gone", which has no sysfs entry.
    std::vector<NetInterface> interfaces {interface("wwan0"), interface("p2"), interface("wwan1"),
                                          interface("p1"),    interface("lo"), interface("gone")};
    std::vector<Port> ports;
    // The expectations below require the result to be sorted into p1, p2, then the modem renamed
    // to cell1, even though wwan0 came first in the input.
    PlatformUtils::platformInterfaces("470u-202", interfaces, ports);

    ASSERT_EQ(3u, ports.size()) << "wwan1 is not the modem's data interface; lo is no port; gone has no entry";
    EXPECT_EQ("p1", ports[0].name);
    EXPECT_EQ(std::make_tuple(1, 1, std::string("shared"), 0),
              std::make_tuple(ports[0].getSlot(), ports[0].getPort(), ports[0].getMode(), ports[0].getPrio()));
    EXPECT_EQ("p2", ports[1].name);
    EXPECT_EQ(std::make_tuple(1, 2, std::string("device")),
              std::make_tuple(ports[1].getSlot(), ports[1].getPort(), ports[1].getMode()));
    const Port& modem = ports[2];
    EXPECT_EQ("cell1", modem.name);
    EXPECT_EQ(std::make_tuple(3, 1, std::string("shared"), 10, int(PORT_CELL)),
              std::make_tuple(modem.getSlot(), modem.getPort(), modem.getMode(), modem.getPrio(), modem.getType()));
    EXPECT_EQ("usb", modem.getBusType());
    EXPECT_EQ(0x0443u, modem.getDevId());
    EXPECT_EQ(0x1519u, modem.getVendorId());
}

TEST_F(PlatformInterfacesTest, SlotsFollowTheLinkTarget)
{
    struct SlotCase {
        const char* platform;
        const char* devicePath;
        int slot;
    };
    // The same kind of device path gives a different slot on each platform; slots depend on the
    // link target's path.
    const SlotCase cases[] = {
        {"440-201", "platform/f10f8000.usb3/usb5/5-1/5-1:1.0", 2},
        {"440-201", "pci0000:00/0000:00:01.0/0000:01:00.0", 2},
        {"440-201", "pci0000:00/0000:00:02.0/0000:01:00.0", 1},
        {"470e-202", "platform/f1058000.usb/usb1/1-1/1-1:1.0", 2},
        {"470e-202", "pci0000:00/0000:00:04.0/0000:01:00.0", 4},
        {"32-101", "platform/d0070000.pcie/pci0000:00/0000:00:00.0/0000:01:00.0", 2},
        {"32-101", "platform/d005e000.usb/usb1/1-1/1-1:1.0", 3},
        {"32-101", "platform/d0058000.usb/usb3/3-1/3-1:1.0", 4},
        {"620-102", "platform/d0058000.usb/usb3/3-1/3-1:1.0", 1},
    };
    int n = 0;
    for (const SlotCase& c : cases) {
        const std::string name = "if" + std::to_string(n++);
        PlatformWorld::addInterface(sys(), name, c.devicePath);
        EXPECT_EQ(c.slot, PlatformUtils::getInterfaceSlotNumber(c.platform, interface(name)))
            << c.platform << " " << c.devicePath;
    }
    testing::internal::CaptureStdout();
    // An interface with no sysfs link still gets slot 1. The printed message joins the name and
    // "sysentry:" with no blank between them.
    EXPECT_EQ(1, PlatformUtils::getInterfaceSlotNumber("470e-202", interface("gone")));
    EXPECT_EQ("getInterfaceSlotNumber: Readlink failed for interface: gonesysentry: " + sys() + "/class/net/gone\n",
              testing::internal::GetCapturedStdout());
}

TEST_F(PlatformInterfacesTest, VirtualInterfacesByPlatformAndName)
{
    struct VirtualCase {
        const char* platform;
        const char* name;
        bool portVlan;
        bool allowed;
    };
    // 440-201 allows names starting with "p" but not eth0, and 410e-201 the reverse. 620v-105
    // refuses eth0.10 unless the port_vlan capability is set.
    const VirtualCase cases[] = {
        {"440-201", "p1", false, true},        {"440-201", "eth0", false, false},
        {"410e-201", "eth0", false, true},     {"410e-201", "p1", false, false},
        {"620v-105", "eth0", false, false},    {"411e-201", "eth0.10", false, true},
        {"620v-105", "eth0.10", false, false}, {"620v-105", "eth0.10", true, true},
    };
    for (const VirtualCase& c : cases) {
        if (c.portVlan)
            DeviceUtils::addCapability("port_vlan");
        EXPECT_EQ(c.allowed, PlatformUtils::allowedVirtualInterface(c.platform, c.name)) << c.platform << " " << c.name;
        // Removed after every case, even when it was never added, so the capability cannot carry
        // into the next case or a later test.
        DeviceUtils::removeCapability("port_vlan");
    }
}

TEST_F(PlatformInterfacesTest, ModemInterfacesByUsbIds)
{
    struct ModemCase {
        const char* name;
        unsigned vendor;
        unsigned product;
        const char* number; // "" for no bInterfaceNumber file
        bool modem;
    };
    // For some vendor and product pairs the USB interface number decides ("0a" yes, "08" no). For
    // others the name prefix decides: wwan and wlan yes, usb and eth no.
    const ModemCase cases[] = {
        {"usb0", 0x1199, 0x9071, "0a", true}, {"usb1", 0x1199, 0x9071, "08", false},
        {"usb2", 0x2c7c, 0x0125, "04", true}, {"wwan3", 0x1519, 0x0443, "", true},
        {"usb4", 0x1519, 0x0443, "", false},  {"usb5", 0x1bc7, 0x1201, "", true},
        {"usb6", 0x1bc7, 0x1001, "", false},  {"wlan2", 0x1bc7, 0x1001, "", true},
        {"wwan1", 0x0bda, 0x8153, "", true},  {"wlan0", 0x0bda, 0x8153, "", true},
        {"eth1", 0x0bda, 0x8153, "", false},
    };
    int n = 0;
    for (const ModemCase& c : cases) {
        // Each interface gets its own USB port path, 1-1, 1-2 and so on, so their sysfs entries do
        // not collide.
        PlatformWorld::addInterface(sys(), c.name, "platform/usb1/1-" + std::to_string(++n) + "/1-1:1.0", "usb",
                                    c.vendor, c.product, c.number);
        EXPECT_EQ(c.modem, PlatformUtils::usbModemInterface("470e-202", interface(c.name))) << c.name;
    }
}

TEST_F(PlatformInterfacesTest, InterfaceOfANamespaceIsLookedUpUnderTheStateDirectory)
{
    testsupport::programPaths();
    // The pid makes the namespace directory name unique to this run, since it lies under the state
    // directory rather than the world's own.
    const std::string nsSys = DeviceUtils::getStatePath("ns") + "/blue" + std::to_string(getpid()) + "/sys";
    PlatformWorld::addInterface(nsSys, "p1", "virtual");
    const std::string blue = "blue" + std::to_string(getpid());
    std::vector<Port> ports;
    // Only the namespaced p1 has an entry; the record without a namespace is dropped.
    PlatformUtils::platformInterfaces("440-201", {interface("p1", "", blue), interface("p1")}, ports);
    ASSERT_EQ(1u, ports.size()) << "the initial namespace has no p1";
    EXPECT_EQ(blue, ports[0].netns);
    // `sysfsPath` follows the port's `netns`, pointing under the namespace's own sys tree.
    EXPECT_EQ(nsSys + "/class/net/p1", PlatformUtils::sysfsPath(ports[0]));
}

TEST_F(PlatformInterfacesTest, IdsAreReadAsHexadecimal)
{
    struct HexCase {
        const char* content; // nullptr: no file
        int value;
        bool warned;
    };
    // Accepted: an optional 0x or 0X prefix, leading blanks, and trailing text after the digits.
    // No digits, an empty file, "0x" alone, or nine hex digits give 0 with one warning. A missing
    // file gives 0 with no warning.
    const HexCase cases[] = {
        {"0x1f\n", 31, false},         {"  0X1F", 31, false}, {"1519", 0x1519, false}, {"abc", 0xabc, false},
        {"8086 extra", 0x8086, false}, {"xyz", 0, true},      {"", 0, true},           {"0x", 0, true},
        {"fffffffff", 0, true},        {nullptr, 0, false},
    };
    for (const HexCase& c : cases) {
        const std::string path = world.dir().file("id");
        // The file is removed before each case so the missing-file case finds no file; the result
        // of `unlink` is not checked, since nothing may exist yet.
        unlink(path.c_str());
        if (c.content != nullptr)
            world.file("id", c.content);
        testsupport::LogCapture capture;
        EXPECT_EQ(c.value, PlatformUtils::readHexStringFile(path)) << (c.content ? c.content : "(none)");
        EXPECT_EQ(c.warned ? 1 : 0,
                  capture.count("WARNING", "PlatformUtils::readHexStringFile Invalid Argument exception: "))
            << (c.content ? c.content : "(none)");
    }
}

TEST_F(PlatformInterfacesTest, BusInfoComesFromTheDeviceSubsystem)
{
    pciPort("eth0", 0, 0x10d3, 0x1f);
    PlatformWorld::addInterface(sys(), "eth1", "platform/f1070000.ethernet");
    // eth1 sits on a platform device. Its vendor file is ignored: bus type, device id and vendor
    // all stay empty or 0.
    PlatformWorld::write(sys() + "/devices/platform/f1070000.ethernet/net/eth1/device/vendor", "0x11ab\n");
    std::vector<Port> ports {Port("eth0"), Port("eth1"), Port("gone")};
    // "gone" has no sysfs entry, and its existing bus type must survive `fillBusInfo`.
    ports[2].setBusType("kept");
    PlatformUtils::fillBusInfo(ports);
    EXPECT_EQ(std::make_tuple(std::string("pci"), 0x10d3u, 31u),
              std::make_tuple(ports[0].getBusType(), ports[0].getDevId(), ports[0].getVendorId()));
    EXPECT_EQ(std::make_tuple(std::string(""), 0u, 0u),
              std::make_tuple(ports[1].getBusType(), ports[1].getDevId(), ports[1].getVendorId()));
    EXPECT_EQ("kept", ports[2].getBusType());
}

TEST_F(PlatformInterfacesTest, VirtualPlatformNumbersInOrderAnd41PlatformsByMac)
{
    PlatformWorld::addInterface(sys(), "eth1", "pci0000:00/0000:00:04.0");
    PlatformWorld::addInterface(sys(), "eth0", "pci0000:00/0000:00:03.0");
    std::vector<Port> ports;
    // On this virtual platform, ports are numbered in the order given (eth1 first) and kept in
    // that order, not by PCI address.
    PlatformUtils::platformInterfaces("620v-105", {interface("eth1"), interface("eth0")}, ports);
    ASSERT_EQ(2u, ports.size());
    EXPECT_EQ("eth1", ports[0].name);
    EXPECT_EQ(std::make_pair(1, 1), places(ports).at("eth1"));
    EXPECT_EQ(std::make_pair(1, 2), places(ports).at("eth0"));

    PlatformWorld::addInterface(sys(), "eth0.10", "virtual");
    PlatformWorld::addInterface(sys(), "wlan0", "platform/usb1/1-1/1-1:1.0", "usb", 0x0bda, 0x8179);
    PlatformWorld::addInterface(sys(), "wwan1", "platform/usb1/1-2/1-2:1.0", "usb", 0x0bda, 0x8179);
    ports.clear();
    // On 411g-201 the VLAN interface takes slot 1. The USB interfaces fill slot 2 in MAC order:
    // wwan1 (…:01) then wlan0 (…:02). Their types follow the name prefix, with priority 10 for the
    // cellular port and 20 for Wi-Fi.
    PlatformUtils::platformInterfaces("411g-201",
                                      {interface("eth0.10", "00:00:00:00:00:03"),
                                       interface("wwan1", "00:00:00:00:00:01"),
                                       interface("wlan0", "00:00:00:00:00:02")},
                                      ports);
    ASSERT_EQ(3u, ports.size());
    EXPECT_EQ(std::make_pair(1, 1), places(ports).at("eth0.10"));
    EXPECT_EQ(std::make_pair(2, 1), places(ports).at("wwan1"));
    EXPECT_EQ(std::make_pair(2, 2), places(ports).at("wlan0"));
    EXPECT_EQ(PORT_CELL, ports[1].getType());
    EXPECT_EQ(10, ports[1].getPrio());
    EXPECT_EQ(PORT_WIFI, ports[2].getType());
    EXPECT_EQ(20, ports[2].getPrio());
}

TEST_F(PlatformInterfacesTest, NumberingBySortedMacAndOnboardController)
{
    pciPort("eth0", 0, 0x1533);
    pciPort("eth1", 1, 0x10fb);
    pciPort("eth2", 2, 0x1536);
    pciPort("eth3", 3, 0x10fb);
    const std::vector<NetInterface> interfaces {
        interface("eth0", "00:00:00:00:00:04"), interface("eth1", "00:00:00:00:00:03"),
        interface("eth2", "00:00:00:00:00:02"), interface("eth3", "00:00:00:00:00:01")};

    struct GroupCase {
        const char* platform;
        std::map<std::string, std::pair<int, int>> expected;
    };
    // Sorted by MAC the order is eth3, eth2, eth1, eth0. On 830f-201, eth2 and eth0 take slot 1 in
    // that order and eth3 and eth1 take slot 2. 627-102 numbers all four in name order. 650-101
    // places none.
    const GroupCase cases[] = {
        {"830f-201", {{"eth2", {1, 1}}, {"eth0", {1, 2}}, {"eth3", {2, 1}}, {"eth1", {2, 2}}}},
        {"627-102", {{"eth0", {1, 1}}, {"eth1", {1, 2}}, {"eth2", {1, 3}}, {"eth3", {1, 4}}}},
        {"650-101", {{"eth0", {0, 0}}, {"eth1", {0, 0}}, {"eth2", {0, 0}}, {"eth3", {0, 0}}}},
    };
    for (const GroupCase& c : cases) {
        std::vector<Port> ports;
        PlatformUtils::platformInterfaces(c.platform, interfaces, ports);
        EXPECT_EQ(c.expected, places(ports)) << c.platform;
    }
}

TEST_F(PlatformInterfacesTest, ModemNamesOfThe440AndThe32)
{
    PlatformWorld::addInterface(sys(), "wwan0", "platform/f10f8000.usb3/usb4/4-1/4-1:1.6", "usb", 0x1519, 0x0443, "06");
    PlatformWorld::addInterface(sys(), "mlan0", "platform/d0070000.pcie/pci0000:00/0000:00:00.0/0000:01:00.0", "usb",
                                0x0bda, 0x8179);
    PlatformWorld::addInterface(sys(), "p1", "virtual");
    // Only some platforms rename: wwan0 becomes cell0 on 440-201 but keeps its name on 620-201,
    // mlan0 becomes wlan0 on 32-101, and p1 is never renamed.
    EXPECT_EQ("cell0", PlatformUtils::platformInterfaceName("440-201", interface("wwan0")));
    EXPECT_EQ("wwan0", PlatformUtils::platformInterfaceName("620-201", interface("wwan0")));
    EXPECT_EQ("wlan0", PlatformUtils::platformInterfaceName("32-101", interface("mlan0")));
    EXPECT_EQ("p1", PlatformUtils::platformInterfaceName("440-201", interface("p1")));

    std::vector<Port> ports;
    // Sorted, p1 comes first as a shared port, and the renamed wlan0 follows in slot 2.
    PlatformUtils::platformInterfaces("32w-103", {interface("mlan0"), interface("p1")}, ports);
    ASSERT_EQ(2u, ports.size());
    EXPECT_EQ("p1", ports[0].name);
    EXPECT_EQ("shared", ports[0].getMode());
    EXPECT_EQ("wlan0", ports[1].name);
    // Types come from the names before the renaming, and "mlan" names none.
    EXPECT_EQ(std::make_tuple(2, 1, 10, int(PORT_UNKNOWN)),
              std::make_tuple(ports[1].getSlot(), ports[1].getPort(), ports[1].getPrio(), ports[1].getType()));
}

TEST_F(PlatformInterfacesTest, ExtraPathsMakePortsOfBoardInterfaces)
{
    PlatformWorld::addInterface(sys(), "eth1", "platform/soc/f1070000.ethernet/net/eth1/x");
    PlatformWorld::addInterface(sys(), "lan4",
                                "platform/soc/f1072004.mdio/mdio_bus/f1072004.mdio-mii/f1072004.mdio-mii:04");
    std::vector<Port> ports;
    PlatformUtils::platformInterfaces("620-201", {interface("eth1"), interface("lan4")}, ports);
    EXPECT_TRUE(ports.empty());
    // `ports` is not cleared between the calls; the first call left it empty, so the two ports
    // counted here both come from 470e-202.
    PlatformUtils::platformInterfaces("470e-202", {interface("eth1"), interface("lan4")}, ports);
    EXPECT_EQ(2u, ports.size());
}

} // namespace
