// The port-group driver end to end: one run configures a port group over a
// veth of the sandbox, shows it and takes it down again, with the firewall
// script stand-in as the installation's /etc/firewall.pg.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "support/BuildTree.h"
#include "support/ChildProcess.h"
#include "support/KernelNames.h"
#include "support/TempDir.h"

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

} // namespace
