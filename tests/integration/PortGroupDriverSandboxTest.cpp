// The port-group driver end to end: one run configures a port group over a
// veth of the sandbox, shows it and takes it down again, with the firewall
// script stand-in as the installation's /etc/firewall.pg; runs one after the
// other leave nothing of the port groups a later run no longer has.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "support/BuildTree.h"
#include "support/ChildProcess.h"
#include "support/KernelNames.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

using testsupport::runProgram;

TEST(PortGroupDriverSandboxTest, ConfiguresShowsAndDestroysAPortGroup)
{
    testsupport::TempDir dir;
    const std::string port = testsupport::uniqueKernelName("pd");
    const std::string peer = testsupport::uniqueKernelName("pe");
    ASSERT_EQ(0, runProgram({"ip", "link", "add", port, "type", "veth", "peer", "name", peer}).exitStatus);
    ASSERT_TRUE(
        FileUtils::copyFile(testsupport::sourceDir() + "/tools/firewall-pg-standin", "/etc/firewall.pg").isOk());
    chmod("/etc/firewall.pg", 0755);
    const std::string platform = dir.write("platform.json", R"({"ports": [{"label": "a", "type": "wired",
        "interfaces": [{"ifname": ")" + port + R"("}]}],
      "links": [{"id": 2, "role": "shared", "name": "uplink", "interfaces": ["lo"]},
                {"id": 5, "role": "device", "interfaces": [")" + port +
                                                                R"("]}]})");
    const std::string channels = dir.write("channels.json", R"({"nodrik:OWN:attributes": {"peer_id": 1},
      "nodrik:OWN:devices": {}, "nodrik:OWN:policy": {},
      "peer:1:attributes": {"nodrik_uid": "OWN", "lsi": "1.0.0.1", "hit": "2001:10::1"}})");
    dir.write("state/.keep", "");

    const auto run = runProgram(
        {testsupport::buildDir() + "/tools/portgroup-driver", platform, channels, "configure", "show", "destroy"},
        {"QVR_STATE_DIR=" + dir.file("state/"), "FIREWALL_PG_LOG=" + dir.file("firewall.log")});
    EXPECT_EQ(0, run.exitStatus) << run.err;
    EXPECT_EQ(0u, run.out.find("port group 5: index 1 ns ovl1 bridge hipbr1 mac ")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find(" tap hip1 members " + port + "\n")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("interface " + port + " role device link 5 ns ovl1\n")) << run.out;
    EXPECT_EQ("/etc/firewall.pg ovl1 hipbr1 hip1 netns=ovl1\n", testsupport::readFile(dir.file("firewall.log")));
    EXPECT_EQ("2.type=\n2.name=\"uplink\"\n2.ifnames=lo\n", testsupport::readFile(dir.file("state/ul_info")));
    // Taken down: no namespace left, the port back here.
    EXPECT_EQ("", runProgram({"ip", "netns", "list"}).out);
    EXPECT_TRUE(testsupport::linkExists(port));
    runProgram({"ip", "link", "del", port});
}

// DHCP clients of this sandbox that have not ended: processes in its mount
// namespace named udhcpc, or still named after the driver that forked them
// (a client not yet started when its driver run ended). A driver run's
// clients outlive it, so they are no children of anything here.
int sandboxDhcpClients()
{
    struct stat own {};
    stat("/proc/self/ns/mnt", &own);
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string proc = entry.path().string();
        std::string comm;
        std::string state;
        struct stat mounts {};
        if (!FileUtils::readFirstLine(comm, proc + "/comm").isOk() || (comm != "udhcpc" && comm != "portgroup-drive") ||
            stat((proc + "/ns/mnt").c_str(), &mounts) != 0 || mounts.st_ino != own.st_ino ||
            mounts.st_dev != own.st_dev || !FileUtils::readFirstLine(state, proc + "/stat").isOk())
            continue;
        count += state.find(") Z") == std::string::npos ? 1 : 0;
    }
    return count;
}

// Whether the bridge's pid file names its running client: how a later run
// finds it.
bool clientListed(const std::string& bridge)
{
    std::string pid = testsupport::readFile("/var/run/udhcpc-" + bridge + ".pid");
    while (!pid.empty() && pid.back() == '\n')
        pid.pop_back();
    std::string comm;
    return !pid.empty() && FileUtils::readFirstLine(comm, "/proc/" + pid + "/comm").isOk() && comm == "udhcpc";
}

// A daemon started three times: with two port groups, with the same two
// (their clients adopted, not doubled), then with one of them and taken
// down. Whichever link is left, no namespace, no client and no member of the
// other stays behind.
TEST(PortGroupDriverSandboxTest, ARunWithFewerPortGroupsTakesDownWhatEarlierRunsLeft)
{
    ASSERT_TRUE(
        FileUtils::copyFile(testsupport::sourceDir() + "/tools/firewall-pg-standin", "/etc/firewall.pg").isOk());
    chmod("/etc/firewall.pg", 0755);
    for (int left : {5, 9}) {
        SCOPED_TRACE("link left: " + std::to_string(left));
        testsupport::TempDir dir;
        const std::string a = testsupport::uniqueKernelName("pd");
        const std::string b = testsupport::uniqueKernelName("pd");
        for (const std::string& port : {a, b})
            ASSERT_EQ(0, runProgram({"ip", "link", "add", port, "type", "veth", "peer", "name",
                                     testsupport::uniqueKernelName("pe")})
                             .exitStatus);
        auto link = [](int id, const std::string& member) {
            return R"({"id": )" + std::to_string(id) + R"(, "role": "device", "interfaces": [")" + member +
                   R"("], "ip_configs": [{"addrfam": "ipv4", "proto": "dhcp"}]})";
        };
        const std::string both = dir.write("both.json", R"({"links": [)" + link(5, a) + ", " + link(9, b) + "]}");
        const std::string one = dir.write("one.json", R"({"links": [)" + link(left, left == 5 ? a : b) + "]}");
        const std::string channels = dir.write("channels.json", R"({"nodrik:OWN:attributes": {"peer_id": 1},
          "nodrik:OWN:devices": {}, "nodrik:OWN:policy": {},
          "peer:1:attributes": {"nodrik_uid": "OWN", "lsi": "1.0.0.1", "hit": "2001:10::1"}})");
        dir.write("state/.keep", "");
        // The clients a run leaves hold its output: it goes to a file, not
        // to a pipe that would stay open after the run.
        const std::string log = dir.file("driver.log");
        auto driver = [&](const std::string& platform, std::vector<std::string> commands) {
            std::vector<std::string> argv {"sh",
                                           "-c",
                                           "exec \"$0\" \"$@\" >>\"$DRIVER_LOG\" 2>&1",
                                           testsupport::buildDir() + "/tools/portgroup-driver",
                                           platform,
                                           channels};
            argv.insert(argv.end(), commands.begin(), commands.end());
            const auto run = runProgram(argv, {"QVR_STATE_DIR=" + dir.file("state/"), "DRIVER_LOG=" + log});
            EXPECT_EQ(0, run.exitStatus) << testsupport::readFile(log);
        };

        driver(both, {"configure"});
        EXPECT_TRUE(testsupport::waitFor([] {
            return sandboxDhcpClients() == 2 && clientListed("hipbr1") && clientListed("hipbr2");
        })) << sandboxDhcpClients();
        driver(both, {"configure"});
        EXPECT_EQ(2, sandboxDhcpClients());
        driver(one, {"configure", "destroy"});

        EXPECT_EQ("", runProgram({"ip", "netns", "list"}).out);
        EXPECT_TRUE(testsupport::waitFor([] { return sandboxDhcpClients() == 0; })) << sandboxDhcpClients();
        for (const std::string& port : {a, b}) {
            EXPECT_TRUE(testsupport::linkExists(port)) << port;
            EXPECT_EQ(std::string::npos, runProgram({"ip", "link", "show", port}).out.find("master")) << port;
            runProgram({"ip", "link", "del", port});
        }
    }
}

} // namespace
