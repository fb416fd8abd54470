// The host network manager without the kernel: its name rules, the listing
// of the port-group interfaces, the queries before any configure, the
// refusals of configure that come before the host is touched, and the state
// files.
#include "hostnet/LinuxNetManager.h"

#include <gtest/gtest.h>

#include "device/PlatformConfig.h"
#include "support/LogCapture.h"
#include "support/PathVariableDir.h"

namespace {

using testsupport::StateDir;

// Wired eth0..eth2, a wifi port wlan0, a port interface eth9 that no link
// names; links: shared 2 over eth0, device 5 (eth1), device 9 (wlan0),
// device 11 (eth2), mgmt 3 (eth0).
const char* const kPlatform = R"({
  "ports": [
    {"label": "p0", "type": "wired", "interfaces": [{"ifname": "eth0"}]},
    {"label": "p1", "type": "wired", "interfaces": [{"ifname": "eth1"}, {"ifname": "eth9"}]},
    {"label": "p2", "type": "wifi", "interfaces": [{"ifname": "wlan0"}]},
    {"label": "p3", "type": "wired", "interfaces": [{"ifname": "eth2"}]}],
  "links": [
    {"id": 2, "role": "shared", "name": "uplink", "interfaces": ["eth0"],
     "ip_configs": [{"addrfam": "ipv4", "proto": "static", "ipaddr": "192.0.2.10/24", "gateway": "192.0.2.1"}]},
    {"id": 5, "role": "device", "interfaces": ["eth1"]},
    {"id": 9, "role": "device", "interfaces": ["wlan0"]},
    {"id": 11, "role": "device", "interfaces": ["eth2"]},
    {"id": 3, "role": "mgmt", "interfaces": ["eth0"]}]})";

// Loads the JSON into a fresh PlatformConfig. A failed load is recorded as a non-fatal test
// failure, but the object is still returned, so the checks that follow still run.
std::unique_ptr<PlatformConfig> platformOf(const std::string& json)
{
    auto platform = std::make_unique<PlatformConfig>();
    EXPECT_TRUE(platform->load(json));
    return platform;
}

// Copies the links in the order getLinks gives them and picks one by position. The case comments
// treat that order as the JSON order, e.g. index 3 in kPlatform is device 11. An index past the
// end throws from at().
PlatformLink linkAt(const PlatformConfig& platform, size_t index)
{
    std::vector<PlatformLink> links;
    platform.getLinks(links);
    return links.at(index);
}

// An environment that never reaches the daemon or the kernel.
NetManagerEnvironment offline(bool transparent, std::string lsi, std::string hit)
{
    // The lambdas capture by value because they outlive this function. openNetlink yields an empty
    // pointer, so no socket is ever opened.
    NetManagerEnvironment environment;
    environment.transparentMode = [transparent] { return transparent; };
    // AF_INET6 gets the HIT string; every other family, AF_INET included, gets the LSI string.
    environment.localOverlayAddress = [lsi, hit](int family) { return family == AF_INET6 ? hit : lsi; };
    environment.openNetlink = [] { return std::unique_ptr<Netlink>(); };
    return environment;
}

TEST(LinuxNetManagerTest, NamesFollowTheIndexOrTheOrdinalPerRoleAndPortType)
{
    auto platform = platformOf(kPlatform);
    auto twoShared = platformOf(R"({"ports": [{"type": "wired", "interfaces": [{"ifname": "a"}, {"ifname": "b"}]}],
      "links": [{"id": 1, "role": "shared", "interfaces": ["a", "b"]}, {"id": 2, "role": "shared", "interfaces": ["a", "b"]}]})");
    // n is the number handed to the name functions. The cases show that a negative n makes them
    // fall back to the link's ordinal among links of its role and port type. For example, the
    // second of twoShared's shared links gets "underlay2" with n = -1 and "underlay3" with n = 3.
    // Shared links never get overlay or hip names.
    struct Case {
        const PlatformConfig* platform;
        size_t link;
        int n;
        std::string bridge, overlay, hip;
    } cases[] = {
        {platform.get(), 1, 3, "hipbr3", "ovl3", "hip3"},
        // Ordinal: device 11 is the second device link on a wired port, device 9
        // the first on a wifi port although it comes second.
        {platform.get(), 3, -1, "hipbr2", "ovl2", "hip2"},
        {platform.get(), 2, 0, "hipbr1", "ovl1", "hip1"},
        {twoShared.get(), 0, -1, "underlay", "", ""},
        {twoShared.get(), 1, -1, "underlay2", "", ""},
        {twoShared.get(), 1, 3, "underlay3", "", ""},
        // One interface: no bridge; mgmt: no names at all.
        {platform.get(), 0, 4, "", "", ""},
        {platform.get(), 4, 2, "", "", ""},
    };
    // Each expectation streams the link index and n, so a failure names its case.
    for (const Case& c : cases) {
        PlatformLink link = linkAt(*c.platform, c.link);
        EXPECT_EQ(c.bridge, LinuxNetManager::getBridgeName(*c.platform, link, c.n)) << c.link << " " << c.n;
        EXPECT_EQ(c.overlay, LinuxNetManager::getOverlayIfName(*c.platform, link, c.n)) << c.link << " " << c.n;
        EXPECT_EQ(c.hip, LinuxNetManager::getHipIfName(*c.platform, link, c.n)) << c.link << " " << c.n;
    }
}

TEST(LinuxNetManagerTest, ListsLinkInterfacesBridgesAndDisabledPortInterfaces)
{
    auto platform = platformOf(kPlatform);
    // The list starts non-empty to show that the function appends and leaves earlier entries in
    // place.
    std::vector<PortGroupInterface> list {{"kept", "x", 0, "y"}};
    LinuxNetManager::getPortGroupInterfaces(platform.get(), list);
    // Device links are listed in the namespace configure gives them: device 11
    // is the third device link, so ovl3, although its ordinal is 2.
    const std::vector<PortGroupInterface> expected {
        {"kept", "x", 0, "y"},          {"eth0", "shared", 2, "default"},
        {"eth1", "device", 5, "ovl1"},  {"hipbr1", "device", 5, "ovl1"},
        {"wlan0", "device", 9, "ovl2"}, {"hipbr2", "device", 9, "ovl2"},
        {"eth2", "device", 11, "ovl3"}, {"hipbr3", "device", 11, "ovl3"},
        {"eth0", "mgmt", 3, "default"}, {"eth9", "disabled", -1, "default"},
    };
    // eth9 belongs to port p1 but no link names it, so it comes last as "disabled" with id -1 in
    // "default". Shared and mgmt entries also stay in "default".
    EXPECT_EQ(expected, list);
}

TEST(LinuxNetManagerTest, ListingWithoutAReadablePlatformFileAppendsNothing)
{
    // The config dir now holds an unparsable platform.json, which the call below must read itself
    // because it is passed nullptr.
    testsupport::ConfigDir config;
    config.write("platform.json", "{not json");
    testsupport::LogCapture log;
    std::vector<PortGroupInterface> list;
    LinuxNetManager::getPortGroupInterfaces(nullptr, list);
    EXPECT_TRUE(list.empty());
    // Exactly one warning is logged, and the earlier empty-list check shows that nothing is
    // appended.
    EXPECT_EQ(1, log.count("WARNING", "Failed to load platform.json"));
}

TEST(LinuxNetManagerTest, QueriesBeforeConfigureReportAbsence)
{
    // Construction alone configures nothing. The empty addresses do not matter, because configure
    // is never called here.
    LinuxNetManager manager(offline(false, "", ""));
    // An interface unknown to the manager reports "default" rather than an empty name.
    EXPECT_EQ("default", manager.getNamespaceOfInterface("eth1"));
    EXPECT_TRUE(manager.getPortGroupIds().empty());
    EXPECT_TRUE(manager.getDevicePortGroups(IpPrefix::fromString("192.168.1.7/32")).empty());
    // The sentinel values show that a failed lookup returns false without writing to the output
    // record.
    PortGroupInfo record;
    record.ovl_ns = "untouched";
    record.index = 42;
    EXPECT_FALSE(manager.getPortGroup(7, record));
    EXPECT_EQ("untouched", record.ovl_ns);
    EXPECT_EQ(42, record.index);
}

TEST(LinuxNetManagerTest, ConfigureRefusesBeforeTouchingTheHost)
{
    auto platform = platformOf(kPlatform);
    struct Case {
        bool transparent;
        std::string lsi, hit;
        const char* level;
        const char* message;
    } cases[] = {
        {true, "1.0.0.1", "2001:10::1", "DEBUG", "Not configuring overlay PGs in transparent mode"},
        {false, "1.0.0.1", "", "ERROR", "unable to configure port groups (local LSI data unavailable)"},
        {false, "", "2001:10::1", "ERROR", "unable to configure port groups (local LSI data unavailable)"},
        {false, "1.0.0.1", "not-an-address", "ERROR", "unable to configure port groups (local LSI data unavailable)"},
    };
    for (const Case& c : cases) {
        // Capturing at DEBUG level is needed to count the transparent-mode message. Each case gets
        // its own capture and manager, so the counts do not add up across cases.
        testsupport::LogCapture log(BasicLog::DEBUG);
        LinuxNetManager manager(offline(c.transparent, c.lsi, c.hit));
        // The first case has valid addresses, so the transparent-mode refusal is checked before
        // the addresses are. The other cases lose an LSI, lose a HIT, or carry an unparsable HIT,
        // and all three end in the same error.
        EXPECT_FALSE(manager.configure(*platform, true)) << c.message;
        EXPECT_FALSE(manager.isConfigured());
        EXPECT_EQ(1, log.count(c.level, c.message)) << c.hit;
    }

    testsupport::LogCapture log;
    LinuxNetManager manager(offline(false, "1.0.0.1", "2001:10::1"));
    // Both addresses are valid here, so the refusal can only come from the link list being empty.
    EXPECT_FALSE(manager.configure(*platformOf(R"({"ports": []})"), true));
    EXPECT_EQ(1, log.count("WARNING", "LinuxNetManager - no link configuration found"));
}

TEST(LinuxNetManagerTest, StateFilesDescribeSharedLinksAndDeviceAssignments)
{
    // The state files that externalize writes are read back from this directory.
    StateDir state;
    LinuxNetManager manager(offline(false, "", ""));
    DeviceAssignments& assignments = manager.getDeviceAssignments();
    // The second assignment's ids are inserted as {3, 1} but written as "1,3". An assignment with
    // no ids still gets its line, ending in a bare colon.
    assignments.emplace(24, DeviceAssignment {IpPrefix::fromString("10.7.0.0/24"), {}, {}});
    assignments.emplace(32, DeviceAssignment {IpPrefix::fromString("192.168.1.7/32"), {}, {3, 1}});

    // Only shared link 2 reaches ul_info; device and mgmt links add no lines. Its type comes from
    // the port of eth0, its name is quoted, and its IP configs are numbered from 1.
    manager.externalize(*platformOf(kPlatform));
    EXPECT_EQ("2.type=wired\n2.name=\"uplink\"\n2.ifnames=eth0\n2.ip.1.addr_fam=ipv4\n2.ip.1.proto=static\n"
              "2.ip.1.ipaddr=192.0.2.10/24\n2.ip.1.gateway=192.0.2.1\n",
              state.read("ul_info"));
    EXPECT_EQ("10.7.0.0/24:\n192.168.1.7/32:1,3\n", state.read("device_map"));

    // DHCP: only the family and the protocol; static without gateway: no
    // gateway line; name servers joined.
    manager.externalize(
        *platformOf(R"({"ports": [{"type": "cell", "interfaces": [{"ifname": "wwan0"}, {"ifname": "b"}]}],
      "links": [{"id": 4, "role": "shared", "name": "lte", "interfaces": ["wwan0", "b"], "ip_configs": [
        {"addrfam": "ipv4", "proto": "dhcp", "ipaddr": "10.0.0.1/8", "gateway": "10.0.0.254"},
        {"addrfam": "ipv6", "proto": "static", "ipaddr": "fd00::2/64", "dns": ["fd00::53", "fd00::54"]}]}]})"));
    // The second write replaces the file rather than appending to it. Each key is prefixed with
    // link id 4 and the config's number.
    EXPECT_EQ("4.type=cell\n4.name=\"lte\"\n4.ifnames=wwan0,b\n4.ip.1.addr_fam=ipv4\n4.ip.1.proto=dhcp\n"
              "4.ip.2.addr_fam=ipv6\n4.ip.2.proto=static\n4.ip.2.ipaddr=fd00::2/64\n4.ip.2.dns=fd00::53,fd00::54\n",
              state.read("ul_info"));

    // A platform with no shared link still rewrites ul_info, here as an empty file, so stale
    // shared-link data does not survive.
    manager.externalize(*platformOf(R"({"links": [{"id": 5, "role": "device", "interfaces": ["eth1"]}]})"));
    EXPECT_EQ("", state.read("ul_info"));
}

// A server-chosen link name must not add keys or break lines of "ul_info".
TEST(LinuxNetManagerTest, LinkNameCannotAddLinesToTheUnderlayFile)
{
    StateDir state;
    LinuxNetManager manager(offline(false, "", ""));
    // The name carries a quote, a newline followed by a fake key, a backslash, a carriage return
    // and the control byte 0x01.
    manager.externalize(*platformOf(R"({"links": [{"id": 2, "role": "shared", "interfaces": ["eth0"],
      "name": "up\"link\n2.ifnames=evil\\\r\u0001"}]})"));
    // The quote becomes \", the backslash \\, and the newline, carriage return and 0x01 become
    // \x0a, \x0d and \x01. This keeps the injected "2.ifnames" inside one quoted value on a single
    // line. The type is empty because this platform has no ports.
    EXPECT_EQ("2.type=\n2.name=\"up\\\"link\\x0a2.ifnames=evil\\\\\\x0d\\x01\"\n2.ifnames=eth0\n",
              state.read("ul_info"));
}

} // namespace
