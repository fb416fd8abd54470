// DHCP per port group and the overlay firewall on the sandbox's kernel: the
// real dnsmasq serving and relaying in namespace "ovl1" to a real udhcpc in
// "lan1", an instance adopted after a restart, pid files that must not be
// trusted, a dnsmasq that keeps exiting with 2, and the firewall script
// stand-in loading rules with the real iptables.
#include "hostnet/DhcpConfig.h"
#include "hostnet/DhcpFeature.h"
#include "hostnet/OverlayFirewallFeature.h"
#include "hostnet/ProcessCheck.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "Ovl1Sandbox.h"
#include "SandboxCommands.h"
#include "PortGroupTable.h"
#include "common/FileUtils.h"
#include "common/JsonUtil.h"
#include "features/HipService.h"
#include "features/JobQueue.h"
#include "netlink/LinuxNamespaces.h"
#include "support/BackgroundProgram.h"
#include "support/BuildTree.h"
#include "support/ChildProcess.h"
#include "support/KernelNames.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

using testsupport::runProgram;
using Texts = std::vector<std::string>;

// Records which port group ids are looked up.
hostnettest::PortGroupTable table;

// Serves port group 1 from .100 to .200 of the bridge's /24. The empty gateway and dns2 fields are
// part of the setting.
const char* const kServer = R"({"pg_id":1,"dhcp_type":"server","range_begin":"192.168.10.100",
    "range_end":"192.168.10.200","netmask":"255.255.255.0","lease_time":"12h","gateway":"",
    "dns1":"192.168.10.1","dns2":"","domain":"lan"})";
// The upstream address is the one the relay test gives to namespace "upstream".
const char* const kRelay = R"({"pg_id":1,"dhcp_type":"relay","upstream_server":"10.0.0.2"})";

using hostnettest::has;
using hostnettest::ip;
using hostnettest::threadNamespace;
using hostnettest::dhcpRecord;
using hostnettest::dnsmasqOfOvl1;
using hostnettest::leaseInLan1;
using hostnettest::makeOvl1WithLan;
using hostnettest::processName;

// Matches a whole log line exactly, including its level prefix.
bool logged(const testsupport::LogCapture& log, const std::string& line)
{
    const Texts lines = log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Keeps only the error lines and sorts them, so the order in which namespaces are handled does not
// affect the comparison.
Texts errors(const testsupport::LogCapture& log)
{
    Texts out;
    for (const std::string& line : log.lines())
        if (line.rfind("ERROR ", 0) == 0)
            out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

std::string readText(const std::string& path)
{
    std::string text;
    FileUtils::readFile(text, path);
    return text;
}

// Waits up to 5 s until either the signal probe fails for the pid or no process name can be read
// for it.
bool gone(pid_t pid)
{
    return testsupport::waitFor([&] { return kill(pid, 0) != 0 || processName(pid).empty(); }, std::chrono::seconds(5));
}

// Port group 1: namespace ovl1 with bridge hipbr1 (192.168.10.1/24), a
// member veth whose peer is the LAN client's interface in lan1.
class DhcpSandboxTest : public ::testing::Test {
protected:
    // The job queue is started because dnsmasq launches run as jobs on its thread. The thread's
    // own namespace is recorded so tests can check it comes back there. "keepme" is a namespace
    // that belongs to no port group.
    void SetUp() override
    {
        testsupport::programPaths();
        JobQueue::getInstance().start();
        // The generated configuration includes the system's file (the sandbox
        // lays an overlay over /etc).
        ASSERT_TRUE(FileUtils::writeFileAtomic("/etc/dnsmasq.conf", "").isOk());
        homeNamespace = threadNamespace();
        makeOvl1WithLan(member, client);
        ip({"netns", "add", "keepme"});
    }
    // A record carrying only pg_id stops port group 1, as the adoption test shows. runProgram's
    // result is ignored because not every test creates every namespace.
    void TearDown() override
    {
        DhcpConfig stop;
        stop.pg_id = 1;
        stop.configure();
        EXPECT_EQ(homeNamespace, threadNamespace());
        for (const char* ns : {"lan1", "upstream", "ovl1", "keepme"})
            runProgram({"ip", "netns", "del", ns});
    }

    // The bridge address is what the relay takes as its address, and it matches kServer's dns1.
    void addBridgeAddress() { ip({"-n", "ovl1", "addr", "add", "192.168.10.1/24", "dev", "hipbr1"}); }

    std::string lease() { return leaseInLan1(client); }

    // Unique kernel names keep veth names from colliding with interfaces that already exist.
    std::string member = testsupport::uniqueKernelName("dm");
    std::string client = testsupport::uniqueKernelName("dc");
    std::string homeNamespace;
    testsupport::TempDir scratch;
};

TEST_F(DhcpSandboxTest, ServerLeasesToTheLanAndIsAdoptedWhileItRunsTheSameSetting)
{
    addBridgeAddress();
    const DhcpConfig server = dhcpRecord(kServer);
    ASSERT_TRUE(server.configure());
    pid_t pid = 0;
    ASSERT_TRUE(testsupport::waitFor([&] { return (pid = dnsmasqOfOvl1()) != 0; }, std::chrono::seconds(2)));
    EXPECT_EQ("ovl1\n", runProgram({"ip", "netns", "identify", std::to_string(pid)}).out);

    const std::string address = lease();
    ASSERT_TRUE(has(address, "192.168.10.")) << address;
    const int host = std::stoi(address.substr(11));
    EXPECT_GE(host, 100);
    EXPECT_LE(host, 200);
    EXPECT_TRUE(testsupport::waitFor([&] { return has(readText(DhcpConfig::leasePath("ovl1")), address); }));

    // The daemon again, with the same setting: the instance is kept.
    testsupport::LogCapture log;
    // The same setting again finds the running instance and logs its PID instead of launching
    // another.
    EXPECT_TRUE(dhcpRecord(kServer).configure());
    EXPECT_TRUE(logged(log, "INFO dnsmasq instance already running: PID=" + std::to_string(pid))) << log.lines().size();
    EXPECT_EQ(pid, dnsmasqOfOvl1());

    // A record with only pg_id stops the instance and removes its configuration and pid files.
    DhcpConfig disabled;
    disabled.pg_id = 1;
    disabled.configure();
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(FileUtils::fileExists(DhcpConfig::confPath("ovl1")));
    EXPECT_FALSE(FileUtils::fileExists(DhcpConfig::pidPath("ovl1")));
}

// Goes through the feature, so the launch runs as a queued job and not on the test thread.
TEST_F(DhcpSandboxTest, TransparentModeLeavesNoDnsmasqAndTheQueueThreadComesHome)
{
    addBridgeAddress();
    DhcpFeaturePluggableImpl feature;
    std::unique_ptr<JsonNode> settings(JsonUtil::parse(kServer));
    feature.configure(*settings);
    pid_t pid = 0;
    ASSERT_TRUE(testsupport::waitFor([&] { return (pid = dnsmasqOfOvl1()) != 0; }, std::chrono::seconds(2)));

    // The launch ran in ovl1; the queue thread is back where it started.
    std::mutex mutex;
    std::string queueNamespace;
    // This job runs on the queue's thread after the launch, and records which namespace that
    // thread is in. The mutex guards the string, which the test thread polls.
    JobQueue::getInstance().postJob(new AsyncJob(
        [&](AsyncJob*) {
            std::lock_guard<std::mutex> guard(mutex);
            queueNamespace = threadNamespace();
        },
        "test"));
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return !queueNamespace.empty();
    }));
    EXPECT_EQ(homeNamespace, queueNamespace);

    // Transparent run mode stops the running instance.
    feature.runModeChanged(0, RUN_MODE_TRANSPARENT);
    EXPECT_TRUE(gone(pid));
    EXPECT_EQ(0, dnsmasqOfOvl1());
}

// Each pid file names something that is not this port group's dnsmasq: a live sleep, 0, -1, and
// text that is not a number. None of them may be adopted or signalled, and the sleep must still be
// running afterwards.
TEST_F(DhcpSandboxTest, UntrustedPidFilesAreRemovedWithoutSignallingAnything)
{
    addBridgeAddress();
    testsupport::BackgroundProgram sleeper({"sleep", "1000"});
    const DhcpConfig server = dhcpRecord(kServer);
    for (const std::string& text :
         {std::to_string(sleeper.pid()), std::string("0"), std::string("-1"), std::string("12abc")}) {
        ASSERT_TRUE(FileUtils::writeFileAtomic(DhcpConfig::pidPath("ovl1"), text + "\n").isOk());
        testsupport::LogCapture log;
        EXPECT_TRUE(server.configure());
        EXPECT_EQ(0, log.count("INFO", "dnsmasq instance already running")) << text;
        pid_t pid = 0;
        ASSERT_TRUE(testsupport::waitFor([&] { return (pid = dnsmasqOfOvl1()) != 0; }, std::chrono::seconds(2)))
            << text;
        EXPECT_EQ("sleep", processName(sleeper.pid())) << text;
        // The next round starts without an instance.
        kill(pid, SIGTERM);
        ASSERT_TRUE(gone(pid));
    }
}

TEST_F(DhcpSandboxTest, RelayForwardsTheLanToTheUpstreamServer)
{
    // Only the device's address on the bridge (none here): nothing to relay from.
    {
        testsupport::LogCapture log;
        // Without an address on the bridge, the relay has nothing to relay from and must fail
        // before launching.
        EXPECT_FALSE(dhcpRecord(kRelay).configure());
        EXPECT_TRUE(logged(log, "ERROR Failed to determine overlay IP for dnsmasq relay: pgid=1"));
        EXPECT_EQ(0, dnsmasqOfOvl1());
    }
    addBridgeAddress();
    const std::string up = testsupport::uniqueKernelName("du");
    ip({"netns", "add", "upstream"});
    ip({"-n", "ovl1", "link", "add", up, "type", "veth", "peer", "name", "eth0", "netns", "upstream"});
    ip({"-n", "ovl1", "addr", "add", "10.0.0.1/24", "dev", up});
    ip({"-n", "ovl1", "link", "set", up, "up"});
    ip({"-n", "upstream", "addr", "add", "10.0.0.2/24", "dev", "eth0"});
    ip({"-n", "upstream", "link", "set", "eth0", "up"});
    ip({"-n", "upstream", "route", "add", "192.168.10.0/24", "via", "10.0.0.1"});
    // The upstream server hands out only .50 to .60; --port=0 turns off its DNS.
    testsupport::BackgroundProgram upstream({"ip", "netns", "exec", "upstream", "dnsmasq", "--no-daemon", "--port=0",
                                             "--dhcp-range=192.168.10.50,192.168.10.60,255.255.255.0,12h",
                                             "--dhcp-leasefile=" + scratch.file("upstream-leases"),
                                             "--pid-file=", "--interface=eth0", "--conf-file=/dev/null"});

    ASSERT_TRUE(dhcpRecord(kRelay).configure());
    const std::string conf = readText(DhcpConfig::confPath("ovl1"));
    // The relay forwards from the bridge address to the upstream server.
    EXPECT_TRUE(has(conf, "\ndhcp-relay=192.168.10.1,10.0.0.2\nlog-dhcp\n")) << conf;
    ASSERT_TRUE(testsupport::waitFor([] { return dnsmasqOfOvl1() != 0; }, std::chrono::seconds(2)));
    const std::string address = lease();
    ASSERT_TRUE(has(address, "192.168.10.")) << address;
    // A lease inside 50..60 can only have come from the upstream server, not from a local range.
    const int host = std::stoi(address.substr(11));
    EXPECT_GE(host, 50);
    EXPECT_LE(host, 60);
}

// The stub is bind-mounted over the dnsmasq binary. It logs each command line to
// DNSMASQ_EXIT2_LOG, and every run exits with 2.
TEST_F(DhcpSandboxTest, ADnsmasqExitingWithTwoIsRunSixTimesAndTheSameSettingTriesAgain)
{
    addBridgeAddress();
    const std::string runs = scratch.file("runs");
    setenv("DNSMASQ_EXIT2_LOG", runs.c_str(), 1);
    const std::string stub = testsupport::sourceDir() + "/tools/dnsmasq-exit2";
    ASSERT_EQ(0, mount(stub.c_str(), "/usr/sbin/dnsmasq", nullptr, MS_BIND, nullptr));
    auto runCount = [&] {
        std::vector<std::string> lines;
        FileUtils::readLines(lines, runs);
        return lines.size();
    };
    testsupport::LogCapture log;
    DhcpFeaturePluggableImpl feature;
    std::unique_ptr<JsonNode> settings(JsonUtil::parse(kServer));
    const auto start = std::chrono::steady_clock::now();
    feature.configure(*settings);
    EXPECT_TRUE(testsupport::waitFor([&] { return logged(log, "ERROR Failed to launch dnsmasq: rc=2 ns=ovl1"); },
                                     std::chrono::seconds(30)));
    // One push makes six runs, taking at least 10 s in all, before the failure is logged once.
    EXPECT_EQ(6u, runCount());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const std::string line = readText(runs).substr(0, readText(runs).find('\n'));
    EXPECT_EQ("/usr/sbin/dnsmasq -C " + DhcpConfig::confPath("ovl1") + " -x " + DhcpConfig::pidPath("ovl1"), line);

    // The same setting pushed again is not treated as already applied, so six more runs bring the
    // count to 12.
    feature.configure(*settings);
    EXPECT_TRUE(testsupport::waitFor([&] { return runCount() > 6; }, std::chrono::seconds(5)));
    // The stub stays until the retrying job has ended.
    EXPECT_TRUE(testsupport::waitFor([&] { return log.count("ERROR", "Failed to launch dnsmasq") == 2; },
                                     std::chrono::seconds(30)));
    EXPECT_EQ(12u, runCount());
    // The detaching unmount and the unset variable restore the real binary and environment for
    // later tests.
    umount2("/usr/sbin/dnsmasq", MNT_DETACH);
    unsetenv("DNSMASQ_EXIT2_LOG");
}

class FirewallSandboxTest : public DhcpSandboxTest {
protected:
    void SetUp() override
    {
        DhcpSandboxTest::SetUp();
        ip({"netns", "add", "ovl2"});
        addBridgeAddress();
        setenv("FIREWALL_CONFIG_LOG", scriptLog.c_str(), 1);
        KeyValueMap config {{OverlayFirewallFeaturePluggableImpl::kScriptKey,
                             testsupport::sourceDir() + "/tools/firewall-config-standin"}};
        feature.initialize(config, nullptr);
    }
    void TearDown() override
    {
        unsetenv("FIREWALL_CONFIG_LOG");
        unsetenv("FIREWALL_CONFIG_EXIT");
        runProgram({"ip", "netns", "del", "ovl2"});
        DhcpSandboxTest::TearDown();
    }
    void update(const std::string& text)
    {
        JsonHash setting;
        ASSERT_TRUE(JsonUtil::parseInto(text, setting)) << text;
        feature.updateFirewallConfig(setting);
    }
    // The script's runs, sorted: namespaces come in the store's order.
    Texts takeLog()
    {
        Texts lines;
        FileUtils::readLines(lines, scriptLog);
        FileUtils::removeFile(scriptLog);
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    // One ping from lan1 to the bridge address, waiting at most 1 s.
    bool pingAnswers()
    {
        return runProgram({"ip", "netns", "exec", "lan1", "ping", "-c", "1", "-W", "1", "192.168.10.1"}).exitStatus ==
               0;
    }

    OverlayFirewallFeaturePluggableImpl feature;
    std::string scriptLog = scratch.file("firewall.log");
    std::string rules = OverlayFirewallFeaturePluggableImpl::rulesPath();
};

TEST_F(FirewallSandboxTest, RulesAreLoadedInEveryPortGroupNamespaceAndSwitchedOff)
{
    ip({"-n", "lan1", "addr", "add", "192.168.10.7/24", "dev", client});
    ASSERT_TRUE(pingAnswers());

    update(R"({"enabled":true})");
    // Enabled with no rules, the rules file holds only a newline.
    EXPECT_EQ("\n", readText(rules));
    struct stat info {};
    ASSERT_EQ(0, lstat(rules.c_str(), &info));
    // The rules file is written with mode 0640 and is owned by root.
    EXPECT_EQ(0640u, info.st_mode & 07777);
    EXPECT_EQ(0u, info.st_uid);
    EXPECT_EQ((Texts {rules + " ovl1 netns=ovl1", rules + " ovl2 netns=ovl2"}), takeLog());

    // The non-string rule 1 is left out of the file. The ICMP drop rule then blocks the ping.
    update(R"({"enabled":true,"rules":[1,"-A INPUT -p icmp -j DROP"]})");
    EXPECT_EQ("-A INPUT -p icmp -j DROP\n", readText(rules));
    takeLog();
    EXPECT_FALSE(pingAnswers());

    // Only a JSON true enables.
    update(R"({"enabled":"true"})");
    // A string "true" counts as disabled, so each port group namespace gets a disable run.
    EXPECT_EQ((Texts {"disable ovl1 netns=ovl1", "disable ovl2 netns=ovl2"}), takeLog());
    EXPECT_TRUE(pingAnswers());
    // keepme is not a port group's: the script never ran there.
    EXPECT_EQ("", runProgram({"ip", "netns", "exec", "keepme", "iptables", "-w", "-S", "fw_rules"}).out);
}

TEST_F(FirewallSandboxTest, FailuresAreReportedPerNamespaceAndBrokenRulesAreRefused)
{
    setenv("FIREWALL_CONFIG_EXIT", "3", 1);
    {
        testsupport::LogCapture log;
        update(R"({"enabled":false})");
        EXPECT_EQ((Texts {"ERROR firewall-config.sh failed to run: ns=ovl1",
                          "ERROR firewall-config.sh failed to run: ns=ovl2"}),
                  errors(log));
    }
    unsetenv("FIREWALL_CONFIG_EXIT");
    takeLog();

    update(R"({"enabled":true,"rules":["-A INPUT -p tcp -j DROP"]})");
    takeLog();
    testsupport::LogCapture log;
    // A rule containing a newline is refused whole: the previous rules file stays and the script
    // does not run.
    update(R"({"enabled":true,"rules":["-A INPUT -p udp -j DROP\n-F INPUT"]})");
    EXPECT_EQ(1, log.count("ERROR", "firewall rule holds a control character, not applied"));
    EXPECT_EQ("-A INPUT -p tcp -j DROP\n", readText(rules));
    EXPECT_EQ(Texts {}, takeLog());
}

} // namespace
