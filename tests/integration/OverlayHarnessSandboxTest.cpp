// The end-to-end harness itself: two daemons, each in its own network and
// mount namespace, see each other across the veth pair and leave nothing
// behind; the bridge layout likewise.

#include <gtest/gtest.h>

#include "integration/OverlayHarness.h"
#include "support/TestIdentity.h"

namespace {

using overlaytest::OverlayNode;
using overlaytest::OverlayPair;
using overlaytest::readFile;
using overlaytest::waitFor;
using overlaytest::writeFile;

void writeProfile(testsupport::TestIdentity& identity, OverlayNode& node, const std::string& deviceId)
{
    const std::string profile = node.profileDir();
    writeFile(profile + "nodrik.conf", "log_level=INFO\nlog_dest=hip.log\n");
    writeFile(profile + "hip.conf", "udp_port=10500\nhip_sa_transforms=9,10\nesp_sa_transforms=9,10\n");
    ASSERT_TRUE(identity.writeDevice(profile, deviceId)) << identity.error();
    ASSERT_TRUE(identity.writeCaFolder(profile)) << identity.error();
}

TEST(OverlayHarness, TwoDaemonsRunInTheirOwnNamespacesAndLeaveNothingBehind)
{
    std::string netnsA;
    {
        OverlayPair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        netnsA = pair.a().netns();
        testsupport::TestIdentity identity;
        writeProfile(identity, pair.a(), "4711");
        writeProfile(identity, pair.b(), "4712");

        ASSERT_TRUE(pair.a().start());
        ASSERT_TRUE(pair.b().start());
        for (OverlayNode* node : {&pair.a(), &pair.b()}) {
            EXPECT_TRUE(waitFor([&] { return node->statusVars().find("hipd_state=running") != std::string::npos; }))
                << node->name() << ": " << node->stderrText() << node->log();
            // Each daemon's tap device is in its own namespace only.
            EXPECT_EQ(node->exec({"ip", "link", "show", "hip0"}).exitStatus, 0) << node->name();
        }
        EXPECT_NE(testsupport::runProgram({"ip", "link", "show", "hip0"}).exitStatus, 0);
        // The underlay between them works.
        const auto ping = pair.a().exec({"ping", "-c", "1", "-W", "5", pair.b().address()});
        EXPECT_EQ(ping.exitStatus, 0) << ping.out << ping.err << pair.a().exec({"ip", "addr"}).out
                                      << pair.a().exec({"ip", "route"}).out;
        // Each daemon has its own /etc/qvr: the device ids differ.
        EXPECT_EQ(readFile(pair.a().path("/etc/qvr/profiles/default/device_id")), "4711\n");
        EXPECT_EQ(readFile(pair.b().path("/etc/qvr/profiles/default/device_id")), "4712\n");

        EXPECT_EQ(pair.a().stop(), 0) << pair.a().log();
        EXPECT_EQ(pair.b().stop(), 0) << pair.b().log();
    }
    EXPECT_EQ(testsupport::runProgram({"ip", "netns", "list"}).out.find(netnsA), std::string::npos);
}

// The bridge layout: the test program's own namespace holds 10.77.0.1 on a
// bridge that both nodes reach, and gives it back with every link it made, so
// a second pair in the same program can take the address again.
TEST(OverlayHarness, TheBridgeLayoutJoinsBothNodesToThisNamespaceAndLeavesNothingBehind)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        OverlayPair pair {OverlayPair::Layout::Bridge};
        ASSERT_TRUE(pair.ok()) << pair.error();
        EXPECT_EQ("10.77.0.2", pair.a().address());
        EXPECT_EQ("10.77.0.3", pair.b().address());
        for (const auto& [node, target] :
             {std::pair {&pair.a(), std::string("10.77.0.1")}, std::pair {&pair.a(), pair.b().address()},
              std::pair {&pair.b(), std::string("10.77.0.1")}}) {
            const auto ping = node->exec({"ping", "-c", "1", "-W", "5", target});
            EXPECT_EQ(ping.exitStatus, 0) << node->name() << " -> " << target << ping.out << ping.err;
        }
    }
    EXPECT_EQ("", testsupport::runProgram({"ip", "-o", "link", "show", "type", "bridge"}).out);
    EXPECT_EQ("", testsupport::runProgram({"ip", "-o", "link", "show", "type", "veth"}).out);
}

} // namespace
