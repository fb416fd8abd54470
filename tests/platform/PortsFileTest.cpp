/*
 * Tests the ports file, whose lines read "label=interface,attributes" and place each interface by
 * slot, port and VLAN tag. parsePortLabel turns a label into those numbers and a type, and
 * parsePortLine and formatPortLine read and write one line. readPorts, readPortsByInterface and
 * findPort read a whole file. writePorts replaces the file, and a reader running beside it must
 * only ever see a complete list. The last tests merge configured settings into detected ports by
 * position or by name, add configured VLAN ports under the port_vlan capability, and look up each
 * platform's serial console devices.
 */
#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/BasicLog.h"
#include "device/DeviceUtils.h"
#include "platform/PlatformUtils.h"
#include "platform/Port.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// One label row. Rows that are not recognised expect slot 1, port 0, tag 0 and type -1.
struct PortLabelCase {
    const char* label;
    bool recognised;
    int slot;
    int port;
    int tag;
    int type;
};

TEST(PortsFileTest, LabelsGiveSlotPortAndTag)
{
    const PortLabelCase cases[] = {
        {"port", false, 1, 0, 0, -1},
        {"vlan", false, 1, 0, 0, -1},
        {"Cellular", true, 2, 1, 0, PORT_CELL},
        {"WiFi", true, 2, 1, 0, PORT_WIFI},
        {"port1", true, 1, 1, 0, PORT_WIRED},
        {"port2.3", true, 2, 3, 0, PORT_WIRED},
        {"port1.2.3", true, 1, 2, 0, PORT_WIRED},
        {"port1.", true, 1, 1, 0, PORT_WIRED},
        {"portx", true, 1, 0, 0, PORT_WIRED},
        {"vlan1.100", true, 1, 1, 100, PORT_VLAN},
        {"vlan2.1.100", true, 2, 1, 100, PORT_VLAN},
        {"vlan1.2.3.4", true, 1, 3, 4, PORT_VLAN},
        {"Cellular2.1", true, 2, 1, 0, PORT_CELL},
        // A piece without a digit cannot place the port.
        {"port1.x", false, 1, 0, 0, -1},
        {"vlan1.x", false, 1, 0, 0, -1},
        {"port9.99999999999", false, 1, 0, 0, -1},
        {"eth0", false, 1, 0, 0, -1},
        {"Port1", false, 1, 0, 0, -1},
    };
    for (const PortLabelCase& c : cases) {
        // Outputs start at -7 so the table shows that slot, port and tag are reset to 1, 0 and 0
        // even for a refused label. type keeps its -1 unless the label is recognised.
        int slot = -7;
        int port = -7;
        int tag = -7;
        int type = -1;
        EXPECT_EQ(c.recognised, PlatformUtils::parsePortLabel(c.label, slot, port, tag, type)) << c.label;
        EXPECT_EQ(c.slot, slot) << c.label;
        EXPECT_EQ(c.port, port) << c.label;
        EXPECT_EQ(c.tag, tag) << c.label;
        EXPECT_EQ(c.type, type) << c.label;
    }
}

// Parses one label and value into a Port and writes it back as one line, giving the normalised
// form for comparison.
std::string roundTrip(const std::string& label, const std::string& value)
{
    Port port;
    EXPECT_TRUE(PlatformUtils::parsePortLine(label, value, port)) << label;
    std::ostringstream out;
    EXPECT_TRUE(PlatformUtils::formatPortLine({port}, out));
    return out.str();
}

TEST(PortsFileTest, LinesAreWrittenBackInTheirWrittenForm)
{
    // A line with no mode is written as disabled, and zero prio, vendor_id and dev_id are left
    // out. A bad or overflowing number is dropped, and an earlier valid prio is kept. dev_id:-1
    // wraps to 4294967295, and zone keeps its last value and is written before media and bus_type.
    const std::pair<const char*, const char*> cases[][2] = {
        {{"Cellular2.1", "wwan1,shared,prio:20,vendor_id:4505,dev_id:36977"},
         {"Cellular2.1=wwan1,shared,prio:20,vendor_id:4505,dev_id:36977\n", ""}},
        {{"Cellular", "wwan1,shared"}, {"Cellular2.1=wwan1,shared\n", ""}},
        {{"WiFi", "wlan0,shared"}, {"WiFi2.1=wlan0,shared\n", ""}},
        {{"port1", "eth0"}, {"port1=eth0,disabled\n", ""}},
        {{"port1", "eth0,shared,prio:0,vendor_id:0,dev_id:0"}, {"port1=eth0,shared\n", ""}},
        {{"port1", "eth0,shared,prio:10,prio:x"}, {"port1=eth0,shared,prio:10\n", ""}},
        {{"port1", "eth0,shared,prio:99999999999"}, {"port1=eth0,shared\n", ""}},
        {{"port1", "eth0,shared,dev_id:0x10"}, {"port1=eth0,shared\n", ""}},
        {{"port1", "eth0,shared,dev_id:-1"}, {"port1=eth0,shared,dev_id:4294967295\n", ""}},
        {{"port1", "eth0,shared,media:copper,bus_type:pci,zone:lan,zone:wan"},
         {"port1=eth0,shared,zone:wan,media:copper,bus_type:pci\n", ""}},
        {{"vlan1.100", "eth0.100,device"}, {"vlan1.100=eth0.100,device\n", ""}},
        // Not recognised: type unknown, written under the label of its name.
        {{"port", "wlan0,shared"}, {"WiFi0=wlan0,shared\n", ""}},
        {{"port", "eth0,shared"}, {"port0=eth0,shared\n", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c[1].first, roundTrip(c[0].first, c[0].second)) << c[0].first << "=" << c[0].second;
}

TEST(PortsFileTest, AttributesThatCannotBeReadAreLogged)
{
    struct Case {
        const char* value;
        std::vector<std::string> logs;
        uint32_t devId;
    };
    // Unreadable or out-of-range ids warn, a key with no value logs an error and an unknown key
    // warns. Hex "0x10" is dropped with no log, and dev_id stays 0 in each failing case.
    const Case cases[] = {
        {"eth0,shared,dev_id:abc",
         {"WARNING Error reading device ID from ports file. Invalid Argument exception: ex=no number"},
         0},
        {"eth0,shared,vendor_id:",
         {"WARNING Error reading device ID from ports file. Invalid Argument exception: ex=no number"},
         0},
        {"eth0,shared,dev_id:0x10", {}, 0},
        {"eth0,shared,dev_id:36977", {}, 36977},
        {"eth0,shared,dev_id:99999999999999999999999",
         {"WARNING Error reading device ID from ports file. Invalid Argument exception: ex=out of range"},
         0},
        {"eth0,shared,prio", {"ERROR error parsing port attribute: elem=prio"}, 0},
        {"eth0,shared,speed:10", {"WARNING unsupported port attribute: key=speed"}, 0},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture capture;
        Port port;
        // The line is still accepted and the name kept, whatever the attribute problem.
        EXPECT_TRUE(PlatformUtils::parsePortLine("port1", c.value, port));
        EXPECT_EQ(c.logs, capture.lines()) << c.value;
        EXPECT_EQ(c.devId, port.getDevId()) << c.value;
        EXPECT_EQ("eth0", port.name);
    }
}

TEST(PortsFileTest, ReadersTakeLinesInLabelOrder)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("ports", "port3=wwan1,device\n"
                                                "Cellular=wwan1,shared,prio:20\n"
                                                "port2.2=eth2,device\n"
                                                "port1=eth0,shared # uplink\n"
                                                "port4=\n"
                                                "vlan1.100=eth0.100,device\n");

    std::map<std::string, Port> byName;
    // Keys are interface names, and wwan1 appears on two lines, so only one wwan1 entry remains
    // from the six lines.
    ASSERT_TRUE(PlatformUtils::readPortsByInterface(byName, path));
    ASSERT_EQ(4u, byName.size()) << "a line without interface is skipped";
    // Upper case sorts first: the "Cellular" line names wwan1.
    EXPECT_EQ("shared", byName["wwan1"].getMode());
    EXPECT_EQ(PORT_CELL, byName["wwan1"].getType());
    EXPECT_EQ(20, byName["wwan1"].getPrio());

    std::vector<Port> ports;
    // readPorts keeps both wwan1 lines. The expected order follows slot, then port, then tag
    // rather than file order: eth0 (1.1), eth0.100 (1.1.100), wwan1 (1.3), wwan1 (Cellular, 2.1),
    // eth2 (2.2).
    ASSERT_TRUE(PlatformUtils::readPorts(ports, path));
    std::string order;
    for (const Port& port : ports)
        order += port.name + " ";
    EXPECT_EQ("eth0 eth0.100 wwan1 wwan1 eth2 ", order);

    Port found;
    // findPort accepts "slot.port", "slot.port.tag", a bare port number in slot 1, or the label
    // exactly as it is written in the file.
    EXPECT_TRUE(PlatformUtils::findPort("2.1", found, path));
    EXPECT_EQ("wwan1", found.name);
    EXPECT_EQ("shared", found.getMode()) << "\"Cellular\" is slot 2, port 1";
    EXPECT_TRUE(PlatformUtils::findPort("2.2", found, path));
    EXPECT_EQ("eth2", found.name);
    EXPECT_TRUE(PlatformUtils::findPort("1.1.100", found, path));
    EXPECT_EQ("eth0.100", found.name);
    EXPECT_TRUE(PlatformUtils::findPort("3", found, path));
    EXPECT_EQ("wwan1", found.name);
    EXPECT_EQ("device", found.getMode());
    EXPECT_TRUE(PlatformUtils::findPort("Cellular", found, path));
    EXPECT_EQ("shared", found.getMode());
    Port untouched("keep");
    // Each id misses for one of these reasons: nothing is at that place, the label differs from
    // the written one, a piece is not numeric, or the id is empty. A miss must leave the
    // out-parameter unchanged.
    for (const char* id : {"port2", "Cellular2.1", "2.3", "x.1", "1.y", "", "9"})
        EXPECT_FALSE(PlatformUtils::findPort(id, untouched, path)) << id;
    EXPECT_EQ("keep", untouched.name);
}

TEST(PortsFileTest, EmptyAndMissingFiles)
{
    testsupport::TempDir dir;
    std::vector<Port> ports;
    std::map<std::string, Port> byName;
    // An empty file reads as success with no ports; a missing file, or a target directory that
    // does not exist, is a failure.
    EXPECT_TRUE(PlatformUtils::readPorts(ports, dir.write("ports", "")));
    EXPECT_TRUE(ports.empty());
    EXPECT_FALSE(PlatformUtils::readPorts(ports, dir.file("missing")));
    EXPECT_FALSE(PlatformUtils::readPortsByInterface(byName, dir.file("missing")));
    Port port;
    EXPECT_FALSE(PlatformUtils::findPort("1", port, dir.file("missing")));
    EXPECT_FALSE(PlatformUtils::writePorts({port}, dir.file("no/such/dir/ports")));
}

// Two lists of different lengths written in turn: a reader sees one of them
// whole, never a cut or empty file.
TEST(PortsFileTest, AReaderBesideTheWriterSeesWholeFiles)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("ports");
    // lists[0] holds eth1 to eth3 and lists[1] holds eth1 to eth23, so a reader can check a whole
    // file by its length and last name.
    std::vector<Port> lists[2];
    for (int n = 0; n < 2; ++n) {
        for (int i = 1; i <= 3 + 20 * n; ++i) {
            Port port("eth" + std::to_string(i));
            port.setType(PORT_WIRED);
            port.setSlot(1);
            port.setPortAndVlanTag(i, 0);
            port.setMode(i == 1 ? "shared" : "device");
            lists[n].push_back(port);
        }
    }
    // The file exists before the reader starts, so a failed read can only come from a write in
    // progress.
    ASSERT_TRUE(PlatformUtils::writePorts(lists[0], path));

    std::atomic<bool> done {false};
    std::atomic<int> bad {0};
    std::atomic<int> reads {0};
    std::thread reader([&] {
        while (!done.load()) {
            std::vector<Port> ports;
            // A read is bad if it fails, has a length other than 3 or 23, or ends on a name that
            // does not match its length, as a cut or mixed file would.
            if (!PlatformUtils::readPorts(ports, path) || (ports.size() != 3 && ports.size() != 23) ||
                ports.back().name != "eth" + std::to_string(ports.size()))
                ++bad;
            ++reads;
        }
    });
    // Alternating the lists makes every write change the file's length.
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(PlatformUtils::writePorts(lists[i % 2], path));
    done = true;
    reader.join();
    EXPECT_EQ(0, bad.load()) << "of " << reads.load() << " reads";
}

// Builds a placed port: any positive tag makes it a VLAN port, otherwise it is wired.
Port placed(const std::string& name, int slot, int number, int tag, const std::string& mode, int prio)
{
    Port port(name);
    port.setSlot(slot);
    port.setPortAndVlanTag(number, tag);
    port.setMode(mode);
    port.setPrio(prio);
    port.setType(tag > 0 ? PORT_VLAN : PORT_WIRED);
    return port;
}

TEST(PortsFileTest, ConfiguredSettingsMergeIntoDetectedPorts)
{
    std::vector<Port> configured = {placed("eth9", 1, 2, 0, "device", 30), placed("eth0.7", 1, 1, 7, "device", 0)};
    configured[0].setZone("lan");
    std::vector<Port> detected = {placed("eth0", 1, 1, 0, "", 5), placed("eth1", 1, 2, 0, "shared", 5)};

    // The merge prints each detected port's type and priority before settings apply, so both lines
    // show prio 5.
    testing::internal::CaptureStdout();
    // eth0 at 1.1 has no configured wired port there, since eth0.7 is at 1.1 with tag 7, so it
    // gets the default mode "disabled" and keeps prio 5. eth1 at 1.2 takes eth9's mode, prio and
    // zone even though the names differ.
    PlatformUtils::mergePortSettingsByPosition(detected, configured, "disabled");
    EXPECT_EQ("Port type: wired Port Prio: 5\nPort type: wired Port Prio: 5\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ("disabled", detected[0].getMode());
    EXPECT_EQ(5, detected[0].getPrio());
    EXPECT_EQ("device", detected[1].getMode());
    EXPECT_EQ(30, detected[1].getPrio());
    EXPECT_EQ("lan", detected[1].getZone());

    std::vector<Port> byName = {placed("eth9", 3, 3, 0, "shared", 5), placed("eth8", 3, 4, 0, "", 5)};
    // eth9 takes its configured settings although it sits at 3.3; eth8 has no match and gets the
    // default mode.
    PlatformUtils::mergePortSettingsByName(byName, configured, "shared");
    EXPECT_EQ("device", byName[0].getMode());
    EXPECT_EQ(30, byName[0].getPrio());
    EXPECT_EQ("shared", byName[1].getMode());
    EXPECT_EQ(0, byName[1].getPrio()) << "by name, prio starts at 0";

    // The capability is global, so its prior state is recorded and it is removed afterwards only
    // if it was absent before.
    const bool had = DeviceUtils::hasCapability("port_vlan");
    // Without port_vlan no port is added. With it eth0.7 is appended once, and a repeat call does
    // not add it again.
    PlatformUtils::addConfiguredVlanPorts(detected, configured);
    EXPECT_EQ(had ? 3u : 2u, detected.size());
    DeviceUtils::addCapability("port_vlan");
    PlatformUtils::addConfiguredVlanPorts(detected, configured);
    PlatformUtils::addConfiguredVlanPorts(detected, configured);
    if (!had)
        DeviceUtils::removeCapability("port_vlan");
    ASSERT_EQ(3u, detected.size()) << "a VLAN port found by position is not added again";
    EXPECT_EQ("eth0.7", detected[2].name);
    EXPECT_EQ(7, detected[2].getVlanTag());
    EXPECT_EQ(PORT_VLAN, detected[2].getType());
}

TEST(PortsFileTest, SerialConsoleOfThePlatform)
{
    // Each platform maps to fixed device names, with several separated by a space. The virtual
    // platform gets /dev/ttyS1 only when that node exists on this host.
    EXPECT_EQ("/dev/ttyXRUSB0", PlatformUtils::serialConsoleDevices("411e-201"));
    EXPECT_EQ("/dev/ttyXR0 /dev/ttyXR1", PlatformUtils::serialConsoleDevices("470gd-203"));
    EXPECT_EQ("/dev/ttyFTDI1-1-1.0", PlatformUtils::serialConsoleDevices("440-201"));
    EXPECT_EQ(access("/dev/ttyS1", F_OK) == 0 ? "/dev/ttyS1" : "", PlatformUtils::serialConsoleDevices("620v-105"));
}

} // namespace
