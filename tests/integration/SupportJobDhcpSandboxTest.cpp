// A support bundle whose script runs for an hour, then a DHCP change of a
// port group: the change stops the running dnsmasq at once and queues the
// launch of the new one, which must not wait for the bundle. The real dnsmasq
// serves port group 1 in namespace "ovl1" to a real udhcpc in "lan1".
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "features/JobQueue.h"
#include "hostnet/DhcpConfig.h"
#include "hostnet/Ovl1Sandbox.h"
#include "hostnet/PortGroupTable.h"
#include "services/SupportFeature.h"
#include "services/SupportRecorder.h"
#include "support/ChildProcess.h"
#include "support/KernelNames.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;

// From the DHCP change to the new dnsmasq: the stop of the old one and the
// launch job on the main queue, about 0.2 s even under load. The first lease
// comes about 3 s later (dnsmasq pings an address before it offers it, and
// udhcpc's retries add 3 s each), so it is no measure of the queue.
constexpr std::chrono::milliseconds kRelaunchAfterChange = 5s;
constexpr std::chrono::milliseconds kSanitizerAllowance = 5s;

hostnettest::PortGroupTable table;

std::string server(const std::string& first, const std::string& last)
{
    return R"({"pg_id":1,"dhcp_type":"server","range_begin":")" + first + R"(","range_end":")" + last +
           R"(","netmask":"255.255.255.0","lease_time":"12h","gateway":"","dns1":"192.168.10.1","dns2":"",
           "domain":"lan"})";
}

// Port group 1: namespace ovl1 with bridge hipbr1 (192.168.10.1/24) and a
// member veth whose peer is the LAN client's interface in lan1. Both job
// queues run, as in the daemon.
class SupportJobDhcpSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::programPaths();
        JobQueue::getInstance().start();
        JobQueue::getSupportInstance().start();
        ASSERT_TRUE(FileUtils::writeFileAtomic("/etc/dnsmasq.conf", "").isOk());
        hostnettest::makeOvl1WithLan(member, client);
        hostnettest::ip({"-n", "ovl1", "addr", "add", "192.168.10.1/24", "dev", "hipbr1"});
        recorder.curlConfig = [](const std::string&) { return std::make_unique<JsonHash>(); };
    }
    void TearDown() override
    {
        // Ends the script in hand.
        JobQueue::getSupportInstance().stop();
        DhcpConfig stop;
        stop.pg_id = 1;
        stop.configure();
        JobQueue::getInstance().stop();
        if (script > 0) {
            EXPECT_TRUE(testsupport::processEnded(script));
        }
        for (const char* ns : {"lan1", "ovl1"})
            testsupport::runProgram({"ip", "netns", "del", ns});
    }

    std::string member = testsupport::uniqueKernelName("sm");
    std::string client = testsupport::uniqueKernelName("sc");
    testsupport::TempDir profile;
    testsupport::SupportRecorder recorder {0, true};
    pid_t script = 0;
};

TEST_F(SupportJobDhcpSandbox, DhcpChangeDoesNotWaitForASupportScript)
{
    ASSERT_TRUE(hostnettest::dhcpRecord(server("192.168.10.100", "192.168.10.149")).configure());
    pid_t old = 0;
    ASSERT_TRUE(testsupport::waitFor([&] { return (old = hostnettest::dnsmasqOfOvl1()) != 0; }));

    // The bundle script runs for an hour, far past every wait below, so that
    // a launch queued behind it could not come in time whatever the load;
    // it also ends once the test is gone, so that a test killed midway
    // leaves nothing behind.
    SupportPrograms programs;
    programs.sendBundle = profile.write("bundle", R"(#!/bin/sh
echo $$ > "$0.pid"
end=$(($(date +%s) + 3600))
while [ $(date +%s) -lt $end ] && kill -0 $PPID 2>/dev/null; do sleep 1; done
)");
    std::filesystem::permissions(programs.sendBundle, std::filesystem::perms::owner_all);
    recorder.setPrograms(programs);
    testsupport::LogCapture log;
    supportFeature().createDiagnosticReport("support_package", "slow");
    script = testsupport::pidInFile(programs.sendBundle + ".pid");
    ASSERT_GT(script, 0);

    // The change stops the old instance; the new one serves the new range
    // while the script still runs. The wait only gives a loaded machine room:
    // the time is held to the product's bound, up to the launch job's own
    // record of the run that started the new instance.
    DhcpConfig change = hostnettest::dhcpRecord(server("192.168.10.150", "192.168.10.199"));
    const size_t logged = log.messages().size();
    const auto changed = std::chrono::steady_clock::now();
    const auto sinceChange = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed);
    };
    ASSERT_TRUE(change.configure());
    pid_t fresh = 0;
    ASSERT_TRUE(testsupport::waitFor([&] { return (fresh = hostnettest::dnsmasqOfOvl1()) != 0 && fresh != old; }, 20s))
        << "no new dnsmasq " << sinceChange().count() << " ms after the DHCP change, while the support script runs";
    // The last run since the change: a run that found the old instance still
    // on the interface is made again.
    const std::vector<testsupport::CapturedLog> records = log.messages();
    std::optional<testsupport::CapturedLog> launch;
    for (size_t i = logged; i < records.size(); ++i)
        if (records[i].text == "running shell command" && !records[i].params.empty() &&
            records[i].params[0].rfind("cmd=/usr/sbin/dnsmasq ", 0) == 0)
            launch = records[i];
    ASSERT_TRUE(launch.has_value()) << testing::PrintToString(log.lines());
    const auto launched = std::chrono::duration_cast<std::chrono::milliseconds>(launch->at - changed);
    const std::string address = hostnettest::leaseInLan1(client);
    const auto answered = sinceChange();
    ASSERT_TRUE(hostnettest::has(address, "192.168.10.1")) << address;
    const int host = std::stoi(address.substr(11));
    EXPECT_GE(host, 150);
    EXPECT_LE(host, 199);
    EXPECT_LE(launched, testsupport::productBound(kRelaunchAfterChange, kSanitizerAllowance));
    EXPECT_FALSE(testsupport::processEnded(script));
    EXPECT_EQ(0, log.count("WARNING", "support script stopped"));
    std::cout << "[  figures ] launch of the new dnsmasq " << launched.count() << " ms, first lease of the new range "
              << answered.count() << " ms after the DHCP change, beside a support script of an hour\n";
}

} // namespace
