// The port groups' ebtables and iptables commands built from a device
// configuration, with devices whose values do not parse left out; the NAT
// commands from the channel cache; which addresses are assigned devices; and
// device activity reports from logged frames.
#include "hostnet/LinuxNetManager.h"

#include <gtest/gtest.h>

#include "common/JsonUtil.h"
#include "common/StringUtils.h"
#include "support/ChannelConfig.h"
#include "support/LogCapture.h"

namespace {

using Texts = std::vector<std::string>;

// Devices d1 and d3 are locked to their MAC and d2 is not. Each e-device has exactly one value
// that does not parse: e1 an "ip" with trailing text, e2 an "ip_priv" of "x", e3 a two-byte MAC.
const char* const kRulesConfig = R"({
  "nodrik:OWN:attributes": {"device_activity": {"enabled": true, "seconds": 3600}},
  "nodrik:OWN:devices": {
    "d1": {"ip": "1.0.0.20", "ip_priv": "192.168.10.20", "mac": "02:00:00:00:00:14", "mac_lockdown": true},
    "d2": {"ip": "1.0.0.21", "ip_priv": "192.168.10.21", "mac": "02:00:00:00:00:15"},
    "d3": {"ip": "1.0.0.22", "ip_priv": "192.168.10.22", "mac": "02:00:00:00:00:16", "mac_lockdown": true},
    "e1": {"ip": "1.0.0.20;reboot", "ip_priv": "192.168.10.30", "mac": "02:00:00:00:00:17", "mac_lockdown": true},
    "e2": {"ip": "1.0.0.31", "ip_priv": "x", "mac": "02:00:00:00:00:18", "mac_lockdown": true},
    "e3": {"ip": "1.0.0.32", "ip_priv": "192.168.10.32", "mac": "aa:bb", "mac_lockdown": true}}
})";

// Port group 1 in namespace ovl1, with bridge hipbr1, tap hip1 and the single member eth1. When
// snat is false, the MASQUERADE rule is limited to sources in the LSI's /8 network, as the NAT
// test expects; when it is true, the rule has no source match at all.
PortGroupInfo group(bool snat)
{
    PortGroupInfo g;
    g.ovl_id = 1;
    g.index = 1;
    g.ovl_ns = "ovl1";
    g.bridge_device = "hipbr1";
    g.tap_device = "hip1";
    g.device_ifs = {"eth1"};
    g.snat = snat;
    return g;
}

// Joins each argv with single spaces so that whole commands can be compared as text.
Texts lines(const CommandList& commands)
{
    Texts out;
    for (const auto& argv : commands)
        out.push_back(join(' ', argv));
    return out;
}

TEST(PortGroupRulesTest, BridgeRulesFilterBroadcastsIsolateTheLsiAndLockDownDevicesInKeyOrder)
{
    testsupport::LogCapture log;
    auto config = testsupport::channelConfig(kRulesConfig);
    const Texts commands = lines(LinuxNetManager::bridgeRuleCommands(
        *config, IpPrefix::fromString("192.168.10.1/24"), IpPrefix::fromString("10.1.2.3/8"), group(false), "F", "B"));
    // Every command names the atomic file of its table: F for filter and B for broute.
    const std::string f = "ebtables -t filter --atomic-file F ";
    const std::string b = "ebtables -t broute --atomic-file B ";
    EXPECT_EQ(
        (Texts {
            f + "--atomic-init",
            b + "--atomic-init",
            f + "-A FORWARD -i hip1 --pkttype-type broadcast -p ipv4 --ip-destination 255.255.255.255/32 -j ACCEPT",
            f + "-A FORWARD -i hip1 --pkttype-type broadcast -p ipv4 --ip-destination ! 192.168.10.255/32 -j DROP",
            f + "-A INPUT -i eth1 -p ARP --arp-opcode 1 --arp-ip-dst 10.1.2.3/8 -j DROP",
            f + "-A OUTPUT -o eth1 -p ARP --arp-opcode 2 --arp-ip-src 10.1.2.3/8 -j DROP",
            b + "-N MAC_1.0.0.20 -P DROP",
            b + "-A MAC_1.0.0.20 --log --log-prefix lock-1.0.0.20: --log-ip --limit 24/day --limit-burst 1",
            b + "-A BROUTING -p IPv4 --ip-source 192.168.10.20 ! --src 02:00:00:00:00:14 -j MAC_1.0.0.20",
            b + "-N MAC_1.0.0.22 -P DROP",
            b + "-A MAC_1.0.0.22 --log --log-prefix lock-1.0.0.22: --log-ip --limit 24/day --limit-burst 1",
            b + "-A BROUTING -p IPv4 --ip-source 192.168.10.22 ! --src 02:00:00:00:00:16 -j MAC_1.0.0.22",
        }),
        commands);
    // Each unusable device is named once; its text reaches no command.
    for (const char* device : {"e1", "e2", "e3"}) {
        // Counts the ERROR messages that name device=<key>. Exactly one per unusable device proves
        // it is reported once and then dropped.
        int named = 0;
        for (const auto& m : log.messages())
            named += m.level == "ERROR" && m.line().find("device=" + std::string(device)) != std::string::npos;
        EXPECT_EQ(1, named) << device;
    }
}

// The log limit is how many times the device_activity period fits into a day. For example, 86400 /
// 3600 = 24 gives 24/day. A zero period, a disabled setting, or a period longer than a day (86400
// / 100000 rounds down to 0) all give 0/day.
TEST(PortGroupRulesTest, LogLimitAndOptionalRules)
{
    struct Case {
        const char* activity;
        const char* limit;
    } cases[] = {
        {R"({"enabled": true, "seconds": 3600})", "24/day"},
        {R"({"enabled": true, "seconds": 0})", "0/day"},
        {R"({"enabled": false, "seconds": 60})", "0/day"},
        {R"({"enabled": true, "seconds": 100000})", "0/day"},
    };
    for (const Case& c : cases) {
        auto config = testsupport::channelConfig(R"({"nodrik:OWN:attributes": {"device_activity": )" +
                                                 std::string(c.activity) + R"(}, "nodrik:OWN:devices": {
          "d1": {"ip": "1.0.0.20", "ip_priv": "192.168.10.20", "mac": "02:00:00:00:00:14", "mac_lockdown": true}}})");
        // Without "ovl_ip" no FORWARD rule, without members no ARP rule.
        PortGroupInfo bare = group(false);
        bare.device_ifs.clear();
        const Texts commands = lines(LinuxNetManager::bridgeRuleCommands(
            *config, IpPrefix(), IpPrefix::fromString("10.1.2.3/8"), bare, "F", "B"));
        ASSERT_EQ(5u, commands.size()) << c.activity;
        // The trailing space makes the match cover the whole limit value, not just a prefix of it.
        EXPECT_NE(std::string::npos, commands[3].find("--limit " + std::string(c.limit) + " ")) << commands[3];
    }
}

TEST(PortGroupRulesTest, NatMapsPrivateToOverlayAddressesAndMasqueradesOverlaySources)
{
    testsupport::LogCapture log;
    auto config = testsupport::channelConfig(R"({"devices": {
      "a": {"ip": "1.0.0.20", "ip_priv": "192.168.10.20"},
      "b": {"ip": "192.168.10.21", "ip_priv": "192.168.10.21"},
      "c": {"ip": "10.2.0.0/24", "ip_priv": "192.168.2.0/24"},
      "d": {"ip": "1.0.0.23 -j ACCEPT", "ip_priv": "192.168.10.23"},
      "e": {"ip": "10.3.0.0/24", "ip_priv": "192.168.3.0/25"},
      "f": {"ip": "10.4.0.9/16", "ip_priv": "192.168.4.9/16"}}})");
    const JsonHash* devices = config->getHash("devices");
    const IpAddr lsi = IpAddr::fromString("10.1.2.3");
    const std::string n = "iptables -t nat ";
    EXPECT_EQ((Texts {n + "-F overlay_snat", n + "-F overlay_dnat", n + "-F source_nat",
                      n + "-A overlay_snat -s 192.168.10.20/32 -j NETMAP --to 1.0.0.20/32",
                      n + "-A overlay_dnat -d 1.0.0.20/32 -j NETMAP --to 192.168.10.20/32",
                      n + "-A overlay_snat -s 192.168.2.0/24 -j NETMAP --to 10.2.0.0/24",
                      n + "-A overlay_dnat -d 10.2.0.0/24 -j NETMAP --to 192.168.2.0/24",
                      n + "-A overlay_snat -s 192.168.0.0/16 -j NETMAP --to 10.4.0.0/16",
                      n + "-A overlay_dnat -d 10.4.0.0/16 -j NETMAP --to 192.168.0.0/16",
                      n + "-A source_nat -o hipbr1 -m physdev --physdev-in hip1 -s 10.0.0.0/8 -j MASQUERADE"}),
              lines(LinuxNetManager::natCommands(group(false), devices, lsi)));
    // Both refusals are logged in device key order, and only the lengths case repeats the two
    // addresses.
    EXPECT_EQ((Texts {"ERROR port group rules: device skipped (unusable address): device=d",
                      "ERROR port group rules: device skipped (prefix lengths differ): device=e ip=10.3.0.0/24 "
                      "ip_priv=192.168.3.0/25"}),
              log.lines());
    // With snat set, the source restriction to the LSI network disappears. A null device hash
    // still yields the masquerade rule.
    EXPECT_EQ(n + "-A source_nat -o hipbr1 -m physdev --physdev-in hip1 -j MASQUERADE",
              lines(LinuxNetManager::natCommands(group(true), nullptr, lsi)).back());
}

// A prefix length is 0 to 32 in digits and nothing else; any other text
// refuses the device with the ERROR, on either side of the pair.
TEST(PortGroupRulesTest, NatTakesOnlyPrefixLengthsFromZeroToThirtyTwo)
{
    // snatRule is the expected overlay_snat rule without the "iptables -t nat " prefix. refused
    // says whether the single "unusable address" ERROR is expected.
    struct Case {
        std::string ip;
        std::string priv;
        const char* snatRule; // "" for none
        bool refused;
    } cases[] = {
        {"10.2.0.9/33", "192.168.2.9/33", "", true},
        {"10.2.0.9/-1", "192.168.2.9/32", "", true},
        {"10.2.0.9/32", "192.168.2.9/-1", "", true},
        {"10.2.0.9/abc", "192.168.2.9/32", "", true},
        {"10.2.0.9/24x", "192.168.2.9/24", "", true},
        {"10.2.0.9/24", "192.168.2.9/24x", "", true},
        {"10.2.0.9/", "192.168.2.9/32", "", true},
        {"10.2.0.9/32", "", "", true},
        {"10.2.0.9/24", "192.168.2.9/24", "-A overlay_snat -s 192.168.2.0/24 -j NETMAP --to 10.2.0.0/24", false},
        {"10.2.0.9/32", "192.168.2.9/32", "-A overlay_snat -s 192.168.2.9/32 -j NETMAP --to 10.2.0.9/32", false},
        {"10.2.0.9", "192.168.2.9/32", "-A overlay_snat -s 192.168.2.9/32 -j NETMAP --to 10.2.0.9/32", false},
        // Both the whole space: one network, nothing to map.
        {"10.2.0.9/0", "192.168.2.9/0", "", false},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        JsonHash devices;
        auto* device = new JsonHash();
        device->setString("ip", c.ip);
        device->setString("ip_priv", c.priv);
        devices.set("d", device);
        const Texts commands =
            lines(LinuxNetManager::natCommands(group(false), &devices, IpAddr::fromString("10.1.2.3")));
        // Only the NETMAP commands are kept, with the common prefix removed. An accepted device
        // gives two of them: the snat rule first, then the dnat rule.
        Texts mappings;
        for (const std::string& command : commands)
            if (command.find("NETMAP") != std::string::npos)
                mappings.push_back(command.substr(std::string("iptables -t nat ").size()));
        // The case's expected rule decides the count: two NETMAP commands when it names a rule,
        // none otherwise.
        EXPECT_EQ(*c.snatRule ? 2u : 0u, mappings.size()) << c.ip << " " << c.priv;
        if (*c.snatRule && !mappings.empty()) {
            EXPECT_EQ(c.snatRule, mappings[0]);
        }
        EXPECT_EQ(c.refused ? Texts {"ERROR port group rules: device skipped (unusable address): device=d"} : Texts {},
                  log.lines())
            << c.ip << " " << c.priv;
    }
}

struct Recorded {
    Texts commands;
    std::vector<std::pair<std::string, std::string>> events;
};

// The environment records every command and reports success for it. Each call to cachedDevices
// re-parses the text and returns a hash only when the text is a JSON object, null otherwise. The
// lambdas hold `out` by reference, so the Recorded object must outlive the manager.
NetManagerEnvironment recording(Recorded& out, std::string cachedDevices)
{
    NetManagerEnvironment environment;
    environment.runCommand = [&out](const std::vector<std::string>& argv) {
        out.commands.push_back(join(' ', argv));
        return true;
    };
    environment.cachedDevices = [cachedDevices] {
        std::unique_ptr<JsonNode> parsed(JsonUtil::parse(cachedDevices));
        return std::unique_ptr<JsonHash>(parsed && parsed->asHash() ? static_cast<JsonHash*>(parsed.release())
                                                                    : nullptr);
    };
    environment.publishDeviceEvent = [&out](const std::string& ip, const std::string& mac) {
        out.events.emplace_back(ip, mac);
    };
    return environment;
}

// With a null device hash, the manager falls back to the cached channel. The firewall script runs
// first, then the 3 flushes, so a's snat rule lands at index 4; its dnat rule and the masquerade
// rule make 7 commands.
TEST(PortGroupRulesTest, NatWithoutDevicesTakesTheCachedChannelAfterTheFirewallScript)
{
    Recorded recorded;
    LinuxNetManager manager(recording(recorded, R"({"a": {"ip": "1.0.0.20", "ip_priv": "192.168.10.20"}})"));
    manager.configureNat(group(true), nullptr);
    ASSERT_EQ(7u, recorded.commands.size());
    EXPECT_EQ("/etc/firewall.pg ovl1 hipbr1 hip1", recorded.commands[0]);
    EXPECT_EQ("iptables -t nat -A overlay_snat -s 192.168.10.20/32 -j NETMAP --to 1.0.0.20/32", recorded.commands[4]);
}

// A rule iptables refuses is reported; the rules after it still run.
TEST(PortGroupRulesTest, ARefusedNatRuleIsReportedAndTheRestStillRun)
{
    Recorded recorded;
    NetManagerEnvironment environment = recording(recorded, R"({"a": {"ip": "1.0.0.20", "ip_priv": "192.168.10.20"}})");
    const auto record = environment.runCommand;
    // The wrapper still records every command, but reports failure for the dnat rule only. All 7
    // commands therefore still run, and exactly one warning names the refused rule.
    environment.runCommand = [record](const std::vector<std::string>& argv) {
        return record(argv) && join(' ', argv).find("overlay_dnat -d") == std::string::npos;
    };
    LinuxNetManager manager(environment);
    testsupport::LogCapture log;
    manager.configureNat(group(true), nullptr);
    EXPECT_EQ(7u, recorded.commands.size());
    EXPECT_EQ((Texts {"WARNING port group rules: NAT command failed: ns=ovl1 cmd=iptables -t nat -A overlay_dnat -d "
                      "1.0.0.20/32 -j NETMAP --to 192.168.10.20/32"}),
              log.lines());
}

TEST(PortGroupRulesTest, ActivityOfAnAssignedDeviceIsReportedWithTheFramesSourceMac)
{
    Recorded recorded;
    LinuxNetManager manager(recording(recorded, "{}"));
    for (const char* ip : {"10.0.0.0/8", "192.168.1.7/32", "192.168.10.0/24"})
        manager.getDeviceAssignments().emplace(0, DeviceAssignment {IpPrefix::fromString(ip), {}, {}});
    EXPECT_TRUE(manager.isAssignedDevice(IpAddr::fromString("192.168.1.7")));
    EXPECT_TRUE(manager.isAssignedDevice(IpAddr::fromString("10.200.1.1")));
    EXPECT_FALSE(manager.isAssignedDevice(IpAddr::fromString("192.168.1.8")));

    // The MAC field holds the destination MAC, then the source MAC, then the two-byte ethertype.
    // Its second group of six bytes, 11:22:33:44:55:66, is the source MAC that gets reported.
    const std::string frame = "IN=hipbr1 OUT= MAC=aa:bb:cc:dd:ee:ff:11:22:33:44:55:66:08:00 ";
    struct Case {
        std::string data;
        std::pair<std::string, std::string> event;
    } cases[] = {
        {frame + "SRC=192.168.10.5 DST=192.168.10.255", {"192.168.10.5", "11:22:33:44:55:66"}},
        // A later field replaces an earlier one; a short MAC field gives no MAC.
        {"SRC=1.1.1.1 MAC=aa:bb SRC=192.168.10.6", {"192.168.10.6", ""}},
        // A source MAC that is not one goes on as "", never as its text.
        {"IN=hipbr1 MAC=aa:bb:cc:dd:ee:ff:1$:22:33:44:55:;6:08:00 SRC=192.168.10.7", {"192.168.10.7", ""}},
        {frame + "DST=192.168.10.255", {}},
        {frame + "SRC=172.16.0.1", {}},
        {frame + "SRC=not-an-address", {}},
    };
    for (const Case& c : cases) {
        // The events are cleared per case, so each case checks only the events that its own frame
        // produced.
        recorded.events.clear();
        std::unique_ptr<JsonHash> event(new JsonHash());
        event->setString("data", c.data);
        event->setInt("pgid", 1);
        manager.reportDeviceActivity(*event);
        if (c.event.first.empty())
            EXPECT_TRUE(recorded.events.empty()) << c.data;
        else
            EXPECT_EQ((std::vector {c.event}), recorded.events) << c.data;
    }
}

} // namespace
