/*
 * Checks the naming and lookup helpers of PlatformUtils and the Port value type. Model names are
 * built from a product type, a platform id and a prefix, and platform ids get character tests.
 * Port labels are formatted from slot, port, VLAN tag and type, and types and shared priorities
 * are assigned across a port list. A character-stripping helper, Port's JSON, MAC and copy
 * behaviour, and the NullUpdater singleton are also covered. Table-driven tests stream each row's
 * inputs into the failure message, and a test that installs a product definition restores it
 * before returning.
 */
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PlatformWorld.h"
#include "platform/PlatformUpdater.h"
#include "platform/PlatformUtils.h"
#include "platform/Port.h"
#include "support/LogCapture.h"

namespace {

using testsupport::PlatformWorld;

// One model-name row: the product type installed before the call, the id and prefix passed to
// modelName, and the name it must return.
struct ModelCase {
    const char* productType;
    const char* platform;
    const char* prefix;
    const char* expected;
};

TEST(PlatformNamesTest, ModelNameOfAnId)
{
    // In the DEFAULT_PREFIX rows the name's first part follows the installed product type, since
    // the two types give different first parts. An empty id, or one that starts with '-', gives an
    // empty string whatever the prefix.
    const ModelCase cases[] = {
        {"nodrik", "411e-201", "DEFAULT_PREFIX", "Tessaro-410e"},
        {"nodrik", "411g-n-201", "KTR", "KTR-410og"},
        {"oru", "831f-201", "DEFAULT_PREFIX", "Ostrel-830f"},
        {"oru", "831-201", "DEFAULT_PREFIX", "Ostrel-830"},
        {"oru", "830-201", "Ostrel", "Ostrel-830"},
        {"nodrik", "711-205", "Ostrel", "Ostrel"},
        {"nodrik", "620-102", "Tessaro", "Tessaro-620"},
        {"nodrik", "711v-105", "Tessaro", "Tessaro-6v"},
        {"nodrik", "470gd", "Tessaro", "Tessaro-470gd"},
        {"nodrik", "", "Tessaro", ""},
        {"nodrik", "-201", "Tessaro", ""},
    };
    for (const ModelCase& c : cases) {
        // product is static and installs the built-in definition with only the product type
        // changed, so no PlatformWorld object is needed. Each row's definition stays in force
        // until the restore below.
        PlatformWorld::product(c.productType);
        EXPECT_EQ(c.expected, PlatformUtils::modelName(c.platform, c.prefix)) << c.platform << " " << c.prefix;
    }
    // Puts back the product definition so later tests do not see the last row's product type.
    DeviceUtils::restoreProductDefinition();
}

// Empty and one-character ids ("", "x", "620") are mixed in so that each check meets ids where the
// position it inspects may not exist.
TEST(PlatformNamesTest, IdTestsLookOnlyWhereTheIdHasCharacters)
{
    EXPECT_TRUE(PlatformUtils::isVirtualPlatform("620v-105"));
    EXPECT_FALSE(PlatformUtils::isVirtualPlatform("620"));
    EXPECT_FALSE(PlatformUtils::isVirtualPlatform(""));
    EXPECT_TRUE(PlatformUtils::hasModemVariant("470d-202"));
    EXPECT_FALSE(PlatformUtils::hasModemVariant("470w-202"));
    // A bare "x" counts as the generic platform and "x1" does not; wantPci is expected true for
    // that generic id.
    EXPECT_TRUE(PlatformUtils::isGenericPlatform("x"));
    EXPECT_FALSE(PlatformUtils::isGenericPlatform("x1"));
    EXPECT_TRUE(PlatformUtils::isPlatform32("32w-103"));
    EXPECT_TRUE(PlatformUtils::wantPci("x"));
    // wantPci depends on the suffix as well as the model: 417-102 wants PCI and 417-101 does not.
    EXPECT_TRUE(PlatformUtils::wantPci("417-102"));
    EXPECT_FALSE(PlatformUtils::wantPci("417-101"));
    EXPECT_FALSE(PlatformUtils::wantPci("411e-201"));
    EXPECT_TRUE(PlatformUtils::wantUsb("411g-201"));
    EXPECT_FALSE(PlatformUtils::wantUsb("620v-105"));
    // A name with no table entry maps to an empty platform id.
    EXPECT_EQ("", PlatformUtils::lookupPlatform("kvm"));
    EXPECT_TRUE(PlatformUtils::isKnownDmiVendor("Axiomtek"));
    EXPECT_FALSE(PlatformUtils::isKnownDmiVendor(""));
}

// One formatPortLabel row: slot, port, VLAN tag, a PORT_* type or a raw int outside them, the
// interface name and the expected label.
struct LabelCase {
    int slot;
    int port;
    int vlanTag;
    int type;
    const char* name;
    const char* expected;
};

TEST(PlatformNamesTest, PortLabels)
{
    // Slot 0 and slot 1 give the same wired label, and a wired port ignores its tag even when the
    // tag is negative. WiFi and cellular labels carry slot.port, a VLAN label adds the tag, and
    // the unnamed type 7 falls back to "slot.port.tag".
    const LabelCase cases[] = {
        {1, 3, 0, PORT_WIRED, "eth2", "port3"},
        {0, 3, 0, PORT_WIRED, "eth2", "port3"},
        {2, 1, 0, PORT_WIFI, "wlan0", "WiFi2.1"},
        {1, 1, 10, PORT_VLAN, "eth0.10", "vlan1.10"},
        {3, 2, 0, PORT_CELL, "cell1", "Cellular3.2"},
        {1, 2, -4, PORT_WIRED, "p2", "port2"},
        {2, 4, 5, 7, "eth9", "2.4.5"},
    };
    testsupport::LogCapture capture;
    for (const LabelCase& c : cases)
        EXPECT_EQ(c.expected, PlatformUtils::formatPortLabel(c.slot, c.port, c.vlanTag, c.type, c.name));
    // No row may log, not even the raw type 7; only PORT_UNKNOWN warns.
    EXPECT_EQ(0u, capture.lines().size());
}

TEST(PlatformNamesTest, UnknownTypeLabelsByNameWithOneWarningEach)
{
    testsupport::LogCapture capture;
    // With PORT_UNKNOWN the label comes from the interface name. wwan0 gives "Cellular1", mlan0
    // gives a WiFi label with slot.port, and enp3s0 gives a wired label.
    EXPECT_EQ("Cellular1", PlatformUtils::formatPortLabel(1, 1, 0, PORT_UNKNOWN, "wwan0"));
    EXPECT_EQ("Cellular1", PlatformUtils::formatPortLabel(1, 1, 0, PORT_UNKNOWN, "wwan0"));
    EXPECT_EQ("WiFi2.1", PlatformUtils::formatPortLabel(2, 1, 0, PORT_UNKNOWN, "mlan0"));
    EXPECT_EQ("port4", PlatformUtils::formatPortLabel(1, 4, 0, PORT_UNKNOWN, "enp3s0"));
    // Four calls give four warnings, so a repeated call with the same device still warns.
    EXPECT_EQ(4, capture.count("WARNING", "PlatformUtils::unknownPortTypeLabel() called"));
    // The first captured line fixes the exact warning text, including the device name.
    EXPECT_EQ("WARNING PlatformUtils::unknownPortTypeLabel() called: dev=wwan0", capture.lines().at(0));
}

TEST(PlatformNamesTest, TypesByNameAndSharedPriorities)
{
    std::vector<Port> ports;
    for (const char* name : {"eth0", "p1", "wwan0", "cell1", "wlan0", "mlan0", "veth"})
        ports.emplace_back(name);
    ports[1].setType(PORT_VLAN); // a type already known stays
    // Only ports still of unknown type are filled, so p1 keeps VLAN. eth0 becomes wired, wwan0 and
    // cell1 cellular, and wlan0 WiFi. mlan0 and veth stay unknown, although formatPortLabel names
    // mlan0 as WiFi.
    PlatformUtils::assignTypesByName(ports);
    std::vector<int> types;
    for (const Port& port : ports)
        types.push_back(port.getType());
    EXPECT_EQ((std::vector<int> {PORT_WIRED, PORT_VLAN, PORT_CELL, PORT_CELL, PORT_WIFI, PORT_UNKNOWN, PORT_UNKNOWN}),
              types);

    // Ports 1, 2, 0 and 4 are marked shared in that order; ports 5 and 6 keep the empty default
    // mode.
    for (size_t i : {1, 2, 0, 4})
        ports[i].setMode("shared");
    // Port 3 is not shared, so its preset priority 99 must survive the assignment.
    ports[3].setMode("device");
    ports[3].setPrio(99);
    // The expected values step by 10 across the shared ports: eth0 0, p1 10, wwan0 20 and wlan0
    // 30. Device port 3 is skipped.
    PlatformUtils::assignSharedPriorities(ports);
    EXPECT_EQ(0, ports[0].getPrio());
    EXPECT_EQ(10, ports[1].getPrio()) << "a shared vlan port before the first wired one";
    EXPECT_EQ(20, ports[2].getPrio());
    EXPECT_EQ(99, ports[3].getPrio());
    EXPECT_EQ(30, ports[4].getPrio());
}

TEST(PlatformNamesTest, RemoveCharsRemovesEveryOccurrence)
{
    // removeChars edits its argument in place as well as returning it. Every quote and the newline
    // are removed, and stripping every character of "eth0 eth1" then leaves an empty string.
    std::string text = "'eth0' 'eth1'\n";
    EXPECT_EQ("eth0 eth1", removeChars(text, "'\n"));
    EXPECT_EQ("eth0 eth1", text);
    EXPECT_EQ("", removeChars(text, "eth01 "));
}

TEST(PortTest, JsonForm)
{
    Port port("eth0");
    port.setType(PORT_WIRED);
    port.setMode("shared");
    port.setIfIndex(3);
    // The ids are written in decimal: 0x10d3 as 4307, and 0xFFFF0000 as 4294901760, so the vendor
    // id prints unsigned.
    port.setDevId(0x10d3);
    port.setVendorId(0xFFFF0000u);
    port.setBusType("pci");
    port.setSlot(1);
    port.setPortAndVlanTag(2, 0);
    std::ostringstream out;
    port.writeJson(out);
    // An unset ip is left out, and with tag 0 no VLAN field appears after "port".
    EXPECT_EQ("{\"name\":\"eth0\",\"type\":\"wired\",\"mode\":\"shared\",\"ifi\":3,\"dev_id\":4307,"
              "\"vendor_id\":4294901760,\"bus_type\":\"pci\",\"slot\":1,\"port\":2}",
              out.str());

    port.setIp("10.0.0.1");
    // Type 7 has no name and is written as "unknown"; the quote in the mode checks that JSON
    // strings are escaped.
    port.setType(7);
    port.setMode("dis\"abled");
    // Writing through the NetInterface reference must still give the full Port form, with slot and
    // port.
    const NetInterface& asInterface = port;
    std::ostringstream again;
    asInterface.writeJson(again);
    EXPECT_EQ("{\"name\":\"eth0\",\"type\":\"unknown\",\"mode\":\"dis\\\"abled\",\"ip\":\"10.0.0.1\",\"ifi\":3,"
              "\"dev_id\":4307,\"vendor_id\":4294901760,\"bus_type\":\"pci\",\"slot\":1,\"port\":2}",
              again.str());
}

// Six hex pairs are read as one 48-bit number in written order. Anything other than exactly six
// valid pairs (bad hex, empty, five or seven pairs) gives 0.
TEST(PortTest, MacAsNumber)
{
    const std::pair<const char*, uint64_t> cases[] = {
        {"00:00:00:00:00:0a", 10},
        {"02:00:00:00:01:00", 0x020000000100ull},
        {"ff:ff:ff:ff:ff:ff", 0xffffffffffffull},
        {"zz", 0},
        {"", 0},
        {"00:00:00:00:00", 0},
        {"00:00:00:00:00:0a:0b", 0},
    };
    for (const auto& [mac, expected] : cases) {
        Port port("eth0");
        port.setMac(mac);
        EXPECT_EQ(expected, port.macAsNumber()) << mac;
    }
}

TEST(PortTest, CopiesAreDeepAndKeepTheInterface)
{
    NetInterface interface("eth1");
    interface.setIp("192.0.2.1");
    interface.setMac("00:00:00:00:00:01");
    interface.setIfIndex(7);
    interface.netns = "blue";
    // A Port built from a NetInterface keeps its name, ip, netns and ifindex, but starts with an
    // unknown type and an empty mode.
    Port port(interface);
    port.setZone("lan");
    Port copy = port;
    // Changing the original after copying must not reach the copy, so zone and name are held
    // separately in each.
    port.setZone("wan");
    port.name = "eth2";
    EXPECT_EQ("eth1", copy.name);
    EXPECT_EQ("lan", copy.getZone());
    EXPECT_EQ("192.0.2.1", copy.ip);
    EXPECT_EQ("blue", copy.netns);
    EXPECT_EQ(7u, copy.ifindex);
    EXPECT_EQ(PORT_UNKNOWN, copy.getType());
    EXPECT_EQ("", copy.getMode());
}

TEST(PlatformUpdaterTest, NullUpdaterDoesNothingAndIsOne)
{
    NullUpdater* seen[8] = {};
    std::vector<std::thread> threads;
    // Eight threads call instance() at once and each stores the address it got; all must equal the
    // later address, so concurrent first use yields one object.
    for (NullUpdater*& slot : seen)
        threads.emplace_back([&slot] { slot = &NullUpdater::instance(); });
    for (std::thread& thread : threads)
        thread.join();
    for (NullUpdater* updater : seen)
        EXPECT_EQ(&NullUpdater::instance(), updater);

    PlatformUpdater& updater = NullUpdater::instance();
    // Every operation reports failure, and request fills the message with "Not implemented".
    EXPECT_FALSE(updater.applyPorts(false));
    EXPECT_FALSE(updater.applyPorts(true));
    std::string message;
    EXPECT_FALSE(updater.request("anything", message));
    EXPECT_EQ("Not implemented", message);
}

} // namespace
