// A support bundle whose script takes a minute, then a DHCP change of a port
// group: the change stops the running dnsmasq at once and queues the launch
// of the new one, which must not wait for the bundle. The real dnsmasq serves
// port group 1 in namespace "ovl1" to a real udhcpc in "lan1".
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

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
        // Ends the minute-long script in hand.
        JobQueue::getSupportInstance().stop();
        DhcpConfig stop;
        stop.pg_id = 1;
        stop.configure();
        JobQueue::getInstance().stop();
        for (const char* ns : {"lan1", "ovl1"})
            testsupport::runProgram({"ip", "netns", "del", ns});
    }

    std::string member = testsupport::uniqueKernelName("sm");
    std::string client = testsupport::uniqueKernelName("sc");
    testsupport::TempDir profile;
    testsupport::SupportRecorder recorder {0, true};
};

TEST_F(SupportJobDhcpSandbox, DhcpChangeDoesNotWaitForASupportScript)
{
    ASSERT_TRUE(hostnettest::dhcpRecord(server("192.168.10.100", "192.168.10.149")).configure());
    pid_t old = 0;
    ASSERT_TRUE(testsupport::waitFor([&] { return (old = hostnettest::dnsmasqOfOvl1()) != 0; }));

    // The bundle script sleeps for a minute.
    const std::string started = profile.file("started");
    SupportPrograms programs;
    programs.sendBundle = profile.write("bundle", "#!/bin/sh\ntouch " + started + "\nexec sleep 60\n");
    std::filesystem::permissions(programs.sendBundle, std::filesystem::perms::owner_all);
    recorder.setPrograms(programs);
    testsupport::LogCapture log;
    supportFeature().createDiagnosticReport("support_package", "slow");
    ASSERT_TRUE(testsupport::waitFor([&] { return std::filesystem::exists(started); }));

    // The change stops the old instance; the new one serves the new range
    // while the script still sleeps.
    ASSERT_TRUE(hostnettest::dhcpRecord(server("192.168.10.150", "192.168.10.199")).configure());
    pid_t fresh = 0;
    const auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::waitFor([&] { return (fresh = hostnettest::dnsmasqOfOvl1()) != 0 && fresh != old; }, 20s));
    const std::string address = hostnettest::leaseInLan1(client);
    ASSERT_TRUE(hostnettest::has(address, "192.168.10.1")) << address;
    const int host = std::stoi(address.substr(11));
    EXPECT_GE(host, 150);
    EXPECT_LE(host, 199);
    const auto answered = std::chrono::steady_clock::now() - changed;
    EXPECT_EQ(0, log.count("WARNING", "support script stopped"));
    std::cout << "[  figures ] dnsmasq answered " << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()
              << " ms after the DHCP change, behind a support script of 60 s\n";
}

} // namespace
