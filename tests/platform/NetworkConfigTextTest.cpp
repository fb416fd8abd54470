/*
 * Checks the text side of network configuration. Port lists in name=ifname,mode form become a
 * `Port` map, and `uci show` output becomes `UciShowLine` records. The helpers for both record a
 * test failure when parsing fails but still return what was read. From these inputs the tests
 * check the layout derived from the ports, the rendered network package against a golden file, the
 * show lines that parsing refuses, and which interface names count as safe.
 */
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/NetworkConfigText.h"
#include "platform/PlatformUtils.h"
#include "support/BuildTree.h"
#include "support/TempDir.h"

namespace {

// Parses lines like "port1=eth0,shared,prio:5"; if `readPortsByInterface` fails, only a failure is
// recorded, so later expectations still run on whatever entries were filled.
std::map<std::string, Port> portsFrom(const std::string& text)
{
    std::istringstream in(text);
    std::map<std::string, Port> ports;
    EXPECT_TRUE(PlatformUtils::readPortsByInterface(ports, in));
    return ports;
}

// On refusal `parseUciShow` leaves the offending line in `bad`, so the failure message names the
// exact line.
std::vector<UciShowLine> showLines(const std::string& text)
{
    std::vector<UciShowLine> lines;
    std::string bad;
    EXPECT_TRUE(parseUciShow(text, lines, bad)) << bad;
    return lines;
}

// Expected texts are read from the source tree, so any change to the rendered output needs the
// matching golden file changed with it.
std::string golden(const std::string& name)
{
    return testsupport::readFile(testsupport::sourceDir() + "/tests/platform/golden/" + name);
}

// Every part of the edge device's package at once: kept interface and
// switch sections, MAC addresses of managed sections, the none options, a
// VLAN parent among the device ports, an HA and a disabled port, a route,
// STP on.
TEST(NetworkConfigTextTest, EdgeDevicePackageAsAWhole)
{
    const auto ports = portsFrom("port1=eth0,shared,prio:5\n"
                                 "port2=eth1,device\n"
                                 "vlan1.100=eth1.100,device\n"
                                 "port3=eth2,ha\n"
                                 "port4=eth3,disabled\n"
                                 "Cellular=wwan1,shared,prio:20\n");
    const auto current = showLines("network.loopback=interface\n"
                                   "network.loopback.ifname='lo'\n"
                                   "network.loopback.proto='static'\n"
                                   "network.@switch[0]=switch\n"
                                   "network.@switch[0].name='switch0'\n"
                                   "network.@switch_vlan[0]=switch_vlan\n"
                                   "network.@switch_vlan[0].ports='0 1 2t'\n"
                                   "network.underlay=interface\n"
                                   "network.underlay.ifname='eth0'\n"
                                   "network.underlay.macaddr='02:00:00:00:00:10'\n"
                                   "network.underlay.proto='dhcp'\n"
                                   "network.overlay=interface\n"
                                   "network.overlay.ifname='eth1'\n"
                                   "network.overlay.macaddr='02:00:00:00:00:11'\n"
                                   "network.disabled=interface\n"
                                   "network.disabled.ifname='eth3'\n"
                                   "network.disabled.macaddr='02:00:00:00:00:13'\n"
                                   "network.hipbr=interface\n"
                                   "network.hipbr.type='bridge'\n"
                                   "network.hipbr.ifname='hip0' 'eth1'\n"
                                   "network.none=interface\n"
                                   "network.none.macaddr='02:00:00:00:00:99'\n"
                                   "network.none.mtu='1400'\n"
                                   "network.underlay_route_0=route\n"
                                   "network.underlay_route_0.interface='underlay'\n"
                                   "network.underlay_route_0.target='10.9.0.0'\n");
    // Traced from the port text above: vlan1.100 maps to eth1.100, so eth1 is the only VLAN
    // parent, and the ha port gives eth2. The shared ports make the underlay words eth0 (prio 5)
    // then wwan1 (prio 20), even though the name-keyed map holds Cellular before port1.
    const NodrikLayout layout = nodrikLayout(ports);
    EXPECT_EQ(std::set<std::string> {"eth1"}, layout.vlanParents);
    EXPECT_EQ("eth0", layout.master);
    EXPECT_EQ("eth2", layout.haBroadcast);
    EXPECT_EQ((std::vector<std::string> {"eth0", "wwan1"}), layout.underlayWords);
    // The whole package must match byte for byte, so a change in section order, quoting or spacing
    // fails here.
    EXPECT_EQ(golden("nodrik-network"), nodrikNetworkText(layout, current, false, true));
}

TEST(NetworkConfigTextTest, ShowTextThatCannotReachAFile)
{
    // Each line breaks one rule: a carriage return, tab, double quote or backslash inside a value;
    // a blank or hyphen in a name; a non-numeric anonymous index; or an empty section name.
    const char* refused[] = {
        "network.lan.ipaddr='1.2.3.4\r'", "network.lan.ipaddr='a\tb'", "network.lan.hostname='a\"b'",
        "network.lan.hostname='a\\nb'",   "network.l an.proto='dhcp'", "network.lan.pro-to='dhcp'",
        "network.lan=inter face",         "network.@switch[x]=switch", "network..proto='dhcp'",
    };
    for (const char* line : refused) {
        std::vector<UciShowLine> lines;
        std::string bad;
        // A valid section line comes first, so the refusal can only come from the second line.
        // `bad` must then equal that line exactly, without its newline.
        EXPECT_FALSE(parseUciShow(std::string("network.lan=interface\n") + line + "\n", lines, bad)) << line;
        EXPECT_EQ(line, bad);
    }
    // Lines without "=" or without a section are no lines of a section.
    const auto lines = showLines("network\nnetwork.lan\nnetwork=x\nnetwork.lan.dns='1.1.1.1' '8.8.8.8'\n"
                                 "network.@switch_vlan[12]=switch_vlan\n");
    // Of the five lines only two are kept: the dns option, whose quoted words are joined with one
    // space, and the anonymous section line, which has an empty option.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("1.1.1.1 8.8.8.8", lines[0].value);
    EXPECT_EQ("@switch_vlan[12]", lines[1].section);
    EXPECT_EQ("", lines[1].option);
}

TEST(NetworkConfigTextTest, InterfaceAndZoneNames)
{
    // Letters, digits, dot, hyphen and underscore pass, up to fifteen characters
    // ("abcdefghijklmno").
    for (const char* name : {"eth0", "eth0.100", "wwan1", "br-lan", "a_b", "abcdefghijklmno"})
        EXPECT_TRUE(isSafeInterfaceName(name)) << name;
    // Refused: empty, shell or quote characters, blanks, a trailing newline, a slash, and sixteen
    // characters, one past the longest accepted name.
    for (const char* name : {"", "eth0;reboot", "a'b", "a b", "$(x)", "abcdefghijklmnop", "eth0\n", "a/b"})
        EXPECT_FALSE(isSafeInterfaceName(name)) << name;
}

} // namespace
