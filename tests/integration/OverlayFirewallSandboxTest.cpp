// The overlay firewall and DHCP features in a running appliance daemon: B of
// the managed pair runs as the firmware kind, and the management server
// stand-in pushes "firewall" and "dhcp_settings" onto B's own attributes.
// The firewall script (the stand-in, named by nodrik.conf) runs in the port
// group's namespace only, not in a foreign one; the DHCP setting finds no port group, as no
// Platform feature answers the lookup in this system.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "integration/ManagedOverlay.h"
#include "support/BuildTree.h"
#include "support/TempDir.h"

namespace {

using namespace overlaytest;

class OverlayFirewallSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair.ok()) << pair.error();
        ASSERT_TRUE(managed.stage()) << managed.error();
        pair.b().addEnvironment("QVR_SERVICE_KIND=firmware");
        pair.b().addEnvironment("FIREWALL_CONFIG_LOG=" + scriptLog);
        ManagedOverlay::addSetting(pair.b(), "firewall_config_script=" + testsupport::sourceDir() +
                                                 "/tools/firewall-config-standin");
    }

    OverlayPair pair {OverlayPair::Layout::Bridge};
    ManagedOverlay managed {pair};
    testsupport::TempDir scratch;
    const std::string scriptLog = scratch.file("firewall.log");
};

TEST_F(OverlayFirewallSandbox, PushedSettingsReachTheAppliancesFeatures)
{
    std::unique_ptr<testsupport::ManagementServerStandin> server = managed.startServer();
    ASSERT_GT(server->port(), 0);
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        ASSERT_TRUE(node->start()) << node->name();
    ASSERT_TRUE(waitFor([&] { return ManagedOverlay::configured(pair.b()); }, 60)) << managed.logs();

    // The port group's namespace and a foreign one, in the daemon's own
    // store (its /run is private); they go with the daemon's mount namespace.
    for (const char* ns : {"ovl7", "keepme"})
        ASSERT_EQ(0, inDaemon(pair.b(), {"ip", "netns", "add", ns}).exitStatus);
    const std::string own = "nodrik:" + managed.b().uid + ":attributes";
    ASSERT_TRUE(server->control("push " + own + R"( {"firewall":{"enabled":false},"dhcp_settings":{"pg_id":7,)" +
                                R"("range_begin":"192.168.10.100","range_end":"192.168.10.200",)" +
                                R"("netmask":"255.255.255.0","lease_time":"12h"}})"));
    std::string calls;
    EXPECT_TRUE(waitFor(
        [&] {
            FileUtils::readFile(calls, scriptLog);
            return !calls.empty();
        },
        30))
        << managed.logs();
    EXPECT_EQ("disable ovl7 netns=ovl7\n", calls);
    EXPECT_TRUE(waitFor([&] { return managed.logs().find("Port group not found") != std::string::npos; }, 10))
        << managed.logs();
}

} // namespace
