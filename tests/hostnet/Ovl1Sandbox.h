#pragma once

// The world of the DHCP sandbox tests: port group 1 as namespace "ovl1" with
// bridge hipbr1, a member veth whose peer is a LAN client's interface in
// namespace "lan1", the dnsmasq that serves it and a one-shot udhcpc there.

#include <sys/types.h>

#include <string>

#include <gtest/gtest.h>

#include "SandboxCommands.h"
#include "common/FileUtils.h"
#include "common/JsonUtil.h"
#include "hostnet/DhcpConfig.h"
#include "hostnet/ProcessCheck.h"
#include "support/ChildProcess.h"

namespace hostnettest {

// Namespaces ovl1 and lan1, the bridge (without an address) and the veth
// pair `member` (in ovl1, on the bridge) and `client` (in lan1), all up.
inline void makeOvl1WithLan(const std::string& member, const std::string& client)
{
    ip({"netns", "add", "ovl1"});
    ip({"netns", "add", "lan1"});
    ip({"-n", "ovl1", "link", "set", "lo", "up"});
    ip({"-n", "ovl1", "link", "add", "hipbr1", "type", "bridge"});
    ip({"link", "add", member, "type", "veth", "peer", "name", client, "netns", "lan1"});
    ip({"link", "set", member, "netns", "ovl1"});
    ip({"-n", "ovl1", "link", "set", member, "master", "hipbr1", "up"});
    ip({"-n", "ovl1", "link", "set", "hipbr1", "up"});
    ip({"-n", "lan1", "link", "set", client, "up"});
}

// A one-shot lease for the LAN client; the address it was offered, or
// udhcpc's words when there was none.
inline std::string leaseInLan1(const std::string& client)
{
    const auto result =
        testsupport::runProgram({"ip", "netns", "exec", "lan1", "udhcpc", "-i", client, "-n", "-q", "-t", "5"});
    const std::string text = result.out + result.err;
    const size_t at = text.find("lease of ");
    return at == std::string::npos ? text : text.substr(at + 9, text.find(' ', at + 9) - at - 9);
}

inline std::string processName(pid_t pid)
{
    std::string name;
    FileUtils::readFirstLine(name, "/proc/" + std::to_string(pid) + "/comm");
    return name;
}

// The running dnsmasq that the pid file of ovl1 names; 0 while there is none.
inline pid_t dnsmasqOfOvl1()
{
    std::string text;
    FileUtils::readFirstLine(text, DhcpConfig::pidPath("ovl1"));
    const pid_t pid = parsePidText(text);
    return pid > 0 && processName(pid) == "dnsmasq" ? pid : 0;
}

inline DhcpConfig dhcpRecord(const std::string& text)
{
    JsonHash setting;
    EXPECT_TRUE(JsonUtil::parseInto(text, setting));
    DhcpConfig config;
    config.fromJson(setting);
    return config;
}

} // namespace hostnettest
