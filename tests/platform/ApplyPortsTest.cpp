#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ApplianceWorld.h"
#include "common/KeyValueFile.h"
#include "device/DeviceUtils.h"
#include "platform/PlatformProbes.h"
#include "platform/PlatformUtils.h"
#include "support/LogCapture.h"
#include "support/TestTiming.h"

namespace {

using testsupport::ApplianceWorld;

// The package an appliance runs with before its ports are applied.
const char* const kNetwork = "package network\n"
                             "\n"
                             "config interface 'loopback'\n"
                             "\toption ifname 'lo'\n"
                             "\toption proto 'static'\n"
                             "\n"
                             "config interface 'hip0'\n"
                             "\toption ifname 'hip0'\n";

// One section the committed package must hold. It is compared with ApplianceWorld::section, which
// runs from the section's "config" line through its last option line and gives "" when the section
// is missing.
struct Expected {
    const char* section;
    std::string text; // the whole section as the stand-in commits it
};

// One edge-device apply. The fields are the ports file, the starting package, an optional stp
// file, whether transparent_mode exists, the sections to check, the expected underlay file text,
// and the master_interface expected in both hip.conf and hip.conf.user.
struct NodrikCase {
    const char* name;
    const char* ports;
    const char* network; // null: kNetwork
    // Written into the test folder, which ApplianceWorld made the working directory.
    const char* stp; // null: no file
    bool transparent;
    std::vector<Expected> sections;
    const char* underlayFile;
    const char* master;
};

// The fixed head of every expected hipbr bridge. extra holds whatever follows mtu, e.g.
// bridge("\tlist ifname 'hip0'\n") is the head plus the single hip0 member.
std::string bridge(const std::string& extra)
{
    return "config interface 'hipbr'\n\toption type 'bridge'\n\toption proto 'static'\n\toption mtu '1500'\n" + extra;
}

TEST(ApplyPortsTest, EdgeDeviceSections)
{
    // As the expectations show: several shared wired ports form an 'underlay' bridge and one forms
    // a plain underlay with force_link and metric (prio:10 gives metric '10'). Shared wireless
    // ports are only named in the underlay file. Device ports become overlay, overlay2, overlay3…
    // and join hipbr. A port whose VLAN child is used becomes 'disabled', and an stp file turns on
    // STP only when its first word is "on".
    const NodrikCase cases[] = {
        {"bridged uplink with Wi-Fi",
         "port1=eth0,shared\nport2=eth1,shared\nWiFi=wlan0,shared,prio:20\n",
         nullptr,
         nullptr,
         false,
         {{"underlay",
           "config interface 'underlay'\n\toption type 'bridge'\n\tlist ifname 'eth0'\n\tlist ifname 'eth1'\n"},
          {"hipbr", bridge("\tlist ifname 'hip0'\n")}},
         "underlay wlan0\n",
         "underlay"},
        {"one wired uplink",
         "port1=eth0,shared,prio:10\nport2=eth1,device\n",
         nullptr,
         nullptr,
         false,
         {{"underlay",
           "config interface 'underlay'\n\toption ifname 'eth0'\n\toption force_link '0'\n\toption metric '10'\n"},
          {"overlay", "config interface 'overlay'\n\toption ifname 'eth1'\n\toption proto 'static'\n"}},
         "eth0\n",
         "eth0"},
        {"only wireless uplinks",
         "WiFi=wlan0,shared\nCellular=wwan1,shared\n",
         nullptr,
         nullptr,
         false,
         {{"underlay",
           "config interface 'underlay'\n\toption ifname ''\n\toption force_link '0'\n\toption metric '0'\n"}},
         "wlan0 wwan1\n",
         ""},
        {"VLAN parent",
         "port1=eth0,shared\nvlan1.100=eth0.100,device\n",
         nullptr,
         nullptr,
         false,
         {{"disabled",
           "config interface 'disabled'\n\toption ifname 'eth0'\n\toption enabled '0'\n\toption proto 'static'\n"},
          {"overlay", "config interface 'overlay'\n\toption ifname 'eth0.100'\n\toption proto 'static'\n"},
          {"hipbr", bridge("\tlist ifname 'hip0'\n\tlist ifname 'eth0.100'\n")}},
         "\n",
         ""},
        {"three device ports with STP",
         "port1=eth0,shared\nport2=eth1,device\nport3=eth2,device\nport4=eth3,device\n",
         nullptr,
         "on\n",
         false,
         {{"overlay2", "config interface 'overlay2'\n\toption ifname 'eth2'\n\toption proto 'static'\n"},
          {"overlay3", "config interface 'overlay3'\n\toption ifname 'eth3'\n\toption proto 'static'\n"},
          {"hipbr", bridge("\toption stp '1'\n\toption priority '61440'\n\tlist ifname 'hip0'\n"
                           "\tlist ifname 'eth1'\n\tlist ifname 'eth2'\n\tlist ifname 'eth3'\n")}},
         "eth0\n",
         "eth0"},
        {"STP only when the first line is on",
         "port1=eth0,shared\nport2=eth1,device\nport3=eth2,device\n",
         nullptr,
         "on off\n",
         false,
         {{"hipbr", bridge("\tlist ifname 'hip0'\n\tlist ifname 'eth1'\n\tlist ifname 'eth2'\n")}},
         "eth0\n",
         "eth0"},
        {"transparent mode",
         "port1=eth0,shared\nport2=eth1,shared\nport3=eth2,device\nport4=eth3,ha\n",
         nullptr,
         nullptr,
         true,
         {{"hipbr", bridge("\tlist ifname 'hip0'\n")},
          {"tmbr", "config interface 'tmbr'\n\toption type 'bridge'\n\toption mtu '1500'\n\tlist ifname 'eth2'\n"
                   "\tlist ifname 'eth0'\n\tlist ifname 'eth1'\n\toption proto 'static'\n"},
          {"ha", "config interface 'ha'\n\toption ifname 'eth3'\n\toption proto 'static'\n"}},
         "underlay\n",
         "underlay"},
        {"hip0 addresses move to the underlay",
         "port1=eth0,shared\n",
         "package network\n\nconfig interface 'hip0'\n\toption ifname 'hip0'\n\toption proto 'static'\n"
         "\toption ipaddr '192.168.7.1'\n\toption netmask '255.255.255.0'\n\toption macaddr '02:00:00:00:00:01'\n",
         nullptr,
         false,
         {{"underlay",
           "config interface 'underlay'\n\toption ifname 'eth0'\n\toption force_link '0'\n\toption metric '0'\n"
           "\toption ipaddr '192.168.7.1'\n\toption netmask '255.255.255.0'\n\toption proto 'static'\n"},
          {"hipbr", bridge("\tlist ifname 'hip0'\n")}},
         "eth0\n",
         "eth0"},
        {"routes of both bridges become underlay routes",
         "port1=eth0,shared\n",
         "package network\n\nconfig route 'underlay_route_0'\n\toption interface 'underlay'\n"
         "\toption target '10.1.0.0'\n\nconfig route 'hipbr_route_1'\n\toption interface 'hipbr'\n"
         "\toption target '10.2.0.0'\n\toption gateway '10.0.0.1'\n",
         nullptr,
         false,
         {{"underlay_route_0", "config route 'underlay_route_0'\n\toption interface 'underlay'\n"
                               "\toption target '10.1.0.0'\n"},
          {"underlay_route_1", "config route 'underlay_route_1'\n\toption gateway '10.0.0.1'\n"
                               "\toption interface 'underlay'\n\toption target '10.2.0.0'\n"}},
         "eth0\n",
         "eth0"},
    };
    // A new world per case puts back the previous case's files, environment and product definition
    // before the next case starts.
    for (const NodrikCase& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceWorld world;
        world.writeConfig("ports", c.ports);
        world.writePackage("network", c.network != nullptr ? c.network : kNetwork);
        if (c.stp != nullptr)
            world.dir().write("stp", c.stp);
        if (c.transparent)
            world.writeConfig("transparent_mode", "");
        // hip.conf starts at eth9 so the master check proves the apply rewrote it: "eth0" for one
        // wired uplink, "underlay" for a bridged one, "" for wireless-only uplinks.
        world.writeConfig("hip.conf", "master_interface=eth9\n");

        EXPECT_TRUE(PlatformUtils::applyPorts(true));
        for (const Expected& e : c.sections)
            EXPECT_EQ(e.text, world.section(e.section)) << e.section << " of\n" << world.package("network");
        // The underlay file names the uplink the apply chose, followed by any shared wireless
        // ports; the VLAN case expects only a line end.
        EXPECT_EQ(c.underlayFile, world.readConfig("underlay"));
        EXPECT_EQ(c.master, getKeyValue(world.config("hip.conf"), "master_interface"));
        EXPECT_EQ(c.master, getKeyValue(world.config("hip.conf.user"), "master_interface"));
        const std::string staged = world.dir().file("root/tmp/.uci/network");
        EXPECT_NE(0, access(staged.c_str(), F_OK)) << "the package is committed";
    }
}

TEST(ApplyPortsTest, EdgeDeviceRecordsItsHaLinkAndLeavesTheFirewallBridge)
{
    ApplianceWorld world;
    world.writeConfig("ports", "port1=eth0,shared\nport2=eth2,ha\nport3=eth1,ha\n");
    world.writePackage("network", kNetwork);
    world.writePackage("firewall", "package firewall\n\nconfig zone 'shared_network'\n"
                                   "\tlist network 'underlay'\n\tlist network 'hipbr'\n");
    EXPECT_TRUE(PlatformUtils::applyPorts(true));
    EXPECT_EQ("eth1", getKeyValue(world.config("nodrik.conf"), "ha_broadcast_interface"));
    EXPECT_EQ("package firewall\n\nconfig zone 'shared_network'\n\tlist network 'underlay'\n\n",
              world.package("firewall"));
    // Kept sections, the managed hip0 dropped.
    EXPECT_EQ("config interface 'loopback'\n\toption ifname 'lo'\n\toption proto 'static'\n",
              world.section("loopback"));
    // The starting package's hip0 section is dropped, while loopback is kept exactly as it was.
    EXPECT_EQ("", world.section("hip0"));
}

// The oru product on platform 831-201 groups shared ports by their zone: option. A single port
// gives a plain interface, and two ports give an STP bridge. proto defaults to dhcp, and a zone
// section already saved keeps its address options and proto while its ifname and bridge type are
// replaced.
TEST(ApplyPortsTest, ManagementServerZones)
{
    struct ServerCase {
        const char* name;
        const char* ports;
        const char* network;
        std::vector<Expected> sections;
        // Texts that must appear nowhere in the committed package, e.g. the stale disabled3
        // section and its eth9.
        std::vector<const char*> absent;
    };
    const ServerCase cases[] = {
        {"zones in name order",
         "port1=eth0,shared,zone:wan\nport2=eth1,shared,zone:lan\nport3=eth2,shared,zone:lan\n",
         kNetwork,
         {{"lan", "config interface 'lan'\n\toption type 'bridge'\n\toption stp '1'\n\tlist ifname 'eth1'\n"
                  "\tlist ifname 'eth2'\n\toption proto 'dhcp'\n"},
          {"wan", "config interface 'wan'\n\toption ifname 'eth0'\n\toption proto 'dhcp'\n"}},
         {}},
        {"saved zone options",
         "port1=eth1,shared,zone:lan\n",
         "package network\n\nconfig interface 'lan'\n\toption ifname 'eth7'\n\toption proto 'static'\n"
         "\toption ipaddr '10.0.0.1'\n\toption netmask '255.0.0.0'\n\toption type 'bridge'\n",
         {{"lan", "config interface 'lan'\n\toption ifname 'eth1'\n\toption ipaddr '10.0.0.1'\n"
                  "\toption netmask '255.0.0.0'\n\toption proto 'static'\n"}},
         {}},
        {"disabled ports, device and ha left out",
         "port1=eth0,disabled\nport2=eth1\nport3=eth2,device\nport4=eth3,ha\nport5=eth4,shared,zone:lan\n",
         "package network\n\nconfig interface 'disabled3'\n\toption ifname 'eth9'\n\n"
         "config switch\n\toption name 'switch0'\n\toption reset '1'\n\nconfig switch_vlan\n\toption vlan '1'\n",
         {{"disabled", "config interface 'disabled'\n\toption ifname 'eth0'\n\toption proto 'static'\n"},
          {"disabled2", "config interface 'disabled2'\n\toption ifname 'eth1'\n\toption proto 'static'\n"}},
         {"disabled3", "eth2", "eth3", "eth9"}},
    };
    // The product and platform come from the constructor, so each case runs as a management
    // server.
    for (const ServerCase& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceWorld world("oru", "831-201");
        world.writeConfig("ports", c.ports);
        world.writePackage("network", c.network);
        EXPECT_TRUE(PlatformUtils::applyPorts(true));
        const std::string committed = world.package("network");
        for (const Expected& e : c.sections)
            EXPECT_EQ(e.text, world.section(e.section)) << e.section << " of\n" << committed;
        for (const char* text : c.absent)
            EXPECT_EQ(std::string::npos, committed.find(text)) << text << " in\n" << committed;
        // Only the first case has two sections with lan first. wan sits on port1, so lan coming
        // first in the file shows zones are written in name order rather than port order.
        if (c.sections.size() == 2 && std::string(c.sections[0].section) == "lan") {
            EXPECT_LT(committed.find("'lan'"), committed.find("'wan'"));
        }
        // A starting package with switch sections must keep them unchanged after the apply.
        if (std::string(c.network).find("switch") != std::string::npos) {
            EXPECT_NE(std::string::npos, committed.find("config switch\n\toption name 'switch0'\n\toption reset '1'\n"))
                << committed;
            EXPECT_NE(std::string::npos, committed.find("config switch_vlan\n\toption vlan '1'\n")) << committed;
        }
        // This product's file names its package itself.
        const std::vector<std::string> calls = world.calls();
        // Checks the last seven characters for " import". The size test keeps compare in range and
        // rejects a call that is nothing but " import".
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
            return call.size() > 7 && call.compare(call.size() - 7, 7, " import") == 0;
        }));
        // Nothing of the edge device's settings.
        EXPECT_EQ("", world.readConfig("underlay"));
        // The edge-device files must stay empty for a management server.
        EXPECT_EQ("", world.readConfig("hip.conf"));
    }
}

TEST(ApplyPortsTest, UnsupportedProductOrNoUciChangesNothing)
{
    ApplianceWorld world("nodrik_app_shield");
    world.writeConfig("ports", "port1=eth0,shared\n");
    world.writePackage("network", kNetwork);
    testsupport::LogCapture capture;
    EXPECT_FALSE(PlatformUtils::applyPorts(true));
    EXPECT_FALSE(PlatformUtils::applyPorts(false));
    EXPECT_EQ(std::vector<std::string> {"ERROR PlatformUtils::applyPorts(): unsupported product type: "
                                        "type=nodrik_app_shield"},
              capture.lines());
    EXPECT_TRUE(world.calls().empty());
}

// What the runs left in the appliance's /tmp besides the stand-in's staging.
std::vector<std::string> privateFolders(const ApplianceWorld& world)
{
    std::vector<std::string> names;
    DIR* dir = opendir(world.dir().file("root/tmp").c_str());
    // A folder that cannot be opened yields a non-empty list, so the caller's expectation of an
    // empty list fails instead of passing.
    if (dir == nullptr)
        return {"unreadable"};
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != ".keep" && name != ".uci")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

// A failed import or commit leaves the appliance as it was: the package,
// hip's uplink, the HA link and the underlay file.
TEST(ApplyPortsTest, FailedImportOrCommitKeepsEverything)
{
    // failVerb without a count makes the verb fail on every call. Even a failing import is
    // expected to log the commit error line exactly once.
    for (const char* verb : {"import", "commit"}) {
        SCOPED_TRACE(verb);
        ApplianceWorld world;
        world.writeConfig("ports", "port1=eth0,shared\nport2=eth1,shared\nport3=eth2,ha\n");
        world.writePackage("network", kNetwork);
        world.writeConfig("hip.conf", "master_interface=eth5\n");
        world.writeConfig("hip.conf.user", "master_interface=eth5\n");
        world.writeConfig("nodrik.conf", "ha_broadcast_interface=eth6\n");
        world.writeConfig("underlay", "eth5\n");
        world.failVerb(verb);

        testsupport::LogCapture capture;
        // Calls the edge-device path directly, without the product check of applyPorts.
        EXPECT_FALSE(PlatformUtils::applyPortsNodrik());
        EXPECT_EQ(1, capture.count("ERROR", "PlatformUtils::applyPorts: error running uci commit network"));
        EXPECT_EQ(kNetwork, world.package("network"));
        EXPECT_EQ("master_interface=eth5\n", world.readConfig("hip.conf"));
        EXPECT_EQ("master_interface=eth5\n", world.readConfig("hip.conf.user"));
        EXPECT_EQ("ha_broadcast_interface=eth6\n", world.readConfig("nodrik.conf"));
        EXPECT_EQ("eth5\n", world.readConfig("underlay"));
        // The saved package was imported back, and the private folder is gone.
        const std::vector<std::string> calls = world.calls();
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
            return call.find("/network.old import network") != std::string::npos;
        })) << testing::PrintToString(calls);
        // A " set " call would mean settings were laid over the restored package.
        for (const std::string& call : calls)
            EXPECT_EQ(std::string::npos, call.find(" set ")) << "no wireless settings over the old package";
        // The apply's own folder under root/tmp must be removed even on failure.
        EXPECT_EQ(std::vector<std::string> {}, privateFolders(world));
    }
}

// A commit that fails once: the new package was staged already, and the
// saved one is imported and committed over it.
TEST(ApplyPortsTest, FailedCommitPutsTheSavedPackageBack)
{
    // failVerb("commit", 1) fails only the first commit, so the restore's own commit succeeds and
    // no restore error is logged.
    ApplianceWorld world;
    world.writeConfig("ports", "port1=eth0,shared\nport2=eth1,device\n");
    world.writePackage("network", kNetwork);
    world.failVerb("commit", 1);
    testsupport::LogCapture capture;
    EXPECT_FALSE(PlatformUtils::applyPortsNodrik());
    EXPECT_EQ(0, capture.count("ERROR", "PlatformUtils::applyPorts: error restoring the network configuration"));
    EXPECT_EQ(std::string(kNetwork) + "\n", world.package("network"));
    EXPECT_NE(0, access(world.dir().file("root/tmp/.uci/network").c_str(), F_OK)) << "nothing left staged";
    // The underlay file must not be created by an apply that failed.
    EXPECT_NE(0, access(world.config("underlay").c_str(), F_OK));
}

// A uci that hangs, or ends but leaves something running that holds its
// output, is stopped at its deadline or at its end: the apply fails in time
// and the saved package is back.
TEST(ApplyPortsTest, UciStoppedByItsDeadlineFailsTheApplyAndPutsTheSavedPackageBack)
{
    using Clock = std::chrono::steady_clock;
    // hang makes commit sleep a minute. linger makes it end but leave a child holding its output
    // for a minute. Both must be cut off by programDeadline.
    for (const char* how : {"hang", "linger"}) {
        SCOPED_TRACE(how);
        ApplianceWorld world;
        PlatformProbes probes;
        // Short, yet long enough for the calls that do end on a loaded machine.
        probes.programDeadline = testsupport::scaled(std::chrono::seconds(2));
        // The destructor of ApplianceWorld puts default probes back, so this deadline does not
        // outlive the case.
        setPlatformProbes(probes);
        world.writeConfig("ports", "port1=eth0,shared\nport2=eth1,device\n");
        world.writePackage("network", kNetwork);
        if (std::string(how) == "hang")
            world.hangVerb("commit", 1);
        else
            world.lingerVerb("commit", 1);
        testsupport::LogCapture capture;
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(PlatformUtils::applyPortsNodrik());
        // Far below the minute the stand-in would hold on.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(40));
        // Exactly one stop is expected, because only the first commit misbehaves and the restore's
        // commit ends normally.
        EXPECT_EQ(1, capture.count("ERROR", "uci stopped: past its deadline, or what it left running held its output"));
        EXPECT_EQ(0, capture.count("ERROR", "PlatformUtils::applyPorts: error restoring the network configuration"));
        EXPECT_EQ(std::string(kNetwork) + "\n", world.package("network"));
        EXPECT_NE(0, access(world.config("underlay").c_str(), F_OK));
    }
}

// Each ports file holds one name that must be refused before uci runs: a semicolon, a quote in a
// zone, a 16-character interface name, and a blank inside a name.
TEST(ApplyPortsTest, NamesThatCouldRunCommandsAreRefused)
{
    struct BadCase {
        const char* product;
        const char* ports;
        const char* log;
    };
    const BadCase cases[] = {
        {"nodrik", "port1=eth0;reboot,shared\n",
         "ERROR PlatformUtils::applyPorts: invalid interface name in ports file: interface=eth0;reboot"},
        {"oru", "port1=eth0,shared,zone:a'b\n",
         "ERROR PlatformUtils::applyPorts: invalid zone in ports file: zone=a'b"},
        {"nodrik", "port1=eth0,shared\nport2=a-very-long-interface,device\n",
         "ERROR PlatformUtils::applyPorts: invalid interface name in ports file: interface=a-very-long-interface"},
        {"oru", "port1=eth0 x,shared\n",
         "ERROR PlatformUtils::applyPorts: invalid interface name in ports file: interface=eth0 x"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.ports);
        ApplianceWorld world(c.product);
        world.writeConfig("ports", c.ports);
        world.writePackage("network", kNetwork);
        testsupport::LogCapture capture;
        EXPECT_FALSE(PlatformUtils::applyPorts(true));
        EXPECT_EQ(std::vector<std::string> {c.log}, capture.lines());
        EXPECT_TRUE(world.calls().empty());
        EXPECT_EQ(kNetwork, world.package("network"));
        for (const char* file : {"underlay", "hip.conf", "hip.conf.user", "nodrik.conf"})
            EXPECT_NE(0, access(world.config(file).c_str(), F_OK)) << file;
    }
}

// Runs every failing input for both products: no ports file, a file holding only a comment, a
// failing uci show, and a show whose value holds a tab.
TEST(ApplyPortsTest, MissingOrEmptyPortsFileAndUciThatCannotShow)
{
    struct Case {
        const char* ports; // null: no file
        bool failShow;
        const char* error;
        // Defaults to kNetwork, so only the tab case has to name its package.
        const char* network = kNetwork;
    };
    // A tab in a value: what uci shows must not bring lines of its own.
    const std::string tab = std::string(kNetwork) + "\toption hostname 'a\tb'\n";
    const Case cases[] = {
        {nullptr, false, "PlatformUtils::applyPorts: can't read ports file"},
        {"# nothing\n", false, "PlatformUtils::applyPorts: ports file is empty"},
        {"port1=eth0,shared\n", true, "PlatformUtils::applyPorts: uci show network returned error"},
        {"port1=eth0,shared\n", false, "PlatformUtils::applyPorts: unexpected text in uci show network", tab.c_str()},
    };
    for (const char* product : {"nodrik", "oru"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(product) + " " + c.error);
            ApplianceWorld world(product);
            if (c.ports != nullptr)
                world.writeConfig("ports", c.ports);
            world.writePackage("network", c.network);
            if (c.failShow)
                world.failVerb("show");
            testsupport::LogCapture capture;
            EXPECT_FALSE(PlatformUtils::applyPorts(true));
            // Each case must log its own error exactly once. The whole log is printed to help
            // diagnose a failure.
            EXPECT_EQ(1, capture.count("ERROR", c.error)) << testing::PrintToString(capture.lines());
            // The package must be left byte for byte as written.
            EXPECT_EQ(c.network, world.package("network"));
            EXPECT_NE(0, access(world.config("underlay").c_str(), F_OK));
        }
    }
}

// getUnderlayPorts and getHipbrMembers must both fail while no underlay file exists.
TEST(ApplyPortsTest, UnderlayPortsAndBridgeMembers)
{
    ApplianceWorld world;
    std::vector<Port> ports;
    std::vector<std::string> members;
    EXPECT_FALSE(PlatformUtils::getUnderlayPorts(ports));
    EXPECT_FALSE(PlatformUtils::getHipbrMembers(members));

    // The names are split on blanks and line ends, so a leading or trailing blank does not create
    // an empty name.
    world.writeConfig("underlay", "underlay wlan0\n wwan1 \n");
    EXPECT_TRUE(PlatformUtils::getUnderlayPorts(ports));
    // The 'underlay' bridge is listed but, with no package to expand it, adds no port.
    ASSERT_EQ(2u, ports.size()) << "without a network package the bridge has no members";

    world.writePackage("network", "package network\n\nconfig interface 'underlay'\n\tlist ifname 'eth0'\n"
                                  "\tlist ifname 'eth1'\n\nconfig interface 'hipbr'\n\tlist ifname 'hip0'\n"
                                  "\tlist ifname 'eth2'\n");
    // Cleared so that the second count does not depend on what the first call left in the vector.
    ports.clear();
    EXPECT_TRUE(PlatformUtils::getUnderlayPorts(ports));
    std::string names;
    for (const Port& port : ports)
        names += port.name + ":" + port.getMode() + " ";
    // The bridge name is replaced in place by its members eth0 and eth1. Every port is expected to
    // report the shared mode.
    EXPECT_EQ("eth0:shared eth1:shared wlan0:shared wwan1:shared ", names);
    EXPECT_TRUE(PlatformUtils::getHipbrMembers(members));
    // hipbr's hip0 member is not returned, only eth2.
    EXPECT_EQ(std::vector<std::string> {"eth2"}, members);
}

} // namespace
