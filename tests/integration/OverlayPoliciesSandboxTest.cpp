// Three daemons on one underlay segment, all in overlay 7, with policies
// between device groups 1-2 and 2-3 only: the device of group 2 carries
// traffic with both others, while the devices of groups 1 and 3, which know
// each other as peers, exchange nothing.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "integration/OverlayHarness.h"
#include "integration/OverlayTunnel.h"

namespace {

using overlaytest::HubTunnel;
using overlaytest::OverlayHub;
using overlaytest::OverlayNode;
using overlaytest::OverlayTunnel;

class ThreeDevicesInOneOverlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hub.ok()) << hub.error();
        ASSERT_TRUE(tunnel.stage()) << tunnel.error();
        for (size_t i = 0; i < hub.size(); ++i) {
            OverlayNode& node = hub.node(i);
            node.addEnvironment("QVR_CONFIG_FIFO=1");
            ASSERT_TRUE(node.start({"-v"})) << node.name();
            if (OverlayTunnel::configPipe(node).empty())
                FAIL() << node.name() << ": the daemon opened no configuration pipe \"hipconfig-fifo\"";
            ASSERT_TRUE(tunnel.configure(i)) << node.name();
        }
    }

    testsupport::ChildResult ping(size_t from, size_t to, const std::string& deadline)
    {
        return hub.node(from).exec({"ping", "-c", "2", "-i", "0.5", "-w", deadline, tunnel.identity(to).lsi}, 30);
    }

    std::string logs()
    {
        std::string text;
        for (size_t i = 0; i < hub.size(); ++i)
            text += "\n--- " + hub.node(i).name() + ":\n" + hub.node(i).log() + hub.node(i).stderrText();
        return text;
    }

    OverlayHub hub;
    HubTunnel tunnel {hub, {{1, 2}, {2, 3}}};
};

TEST_F(ThreeDevicesInOneOverlay, TheMiddleDeviceCarriesTrafficWithBothOthersAndTheOuterTwoNone)
{
    const std::vector<std::pair<size_t, size_t>> allowed {{0, 1}, {1, 0}, {1, 2}, {2, 1}};
    for (const auto& [from, to] : allowed) {
        const testsupport::ChildResult result = ping(from, to, "20");
        EXPECT_EQ(result.exitStatus, 0) << hub.node(from).name() << " -> " << hub.node(to).name() << "\n"
                                        << result.out << logs();
    }
    const std::string initiate = "Initiate BEX (data to send) for HIT ";
    EXPECT_NE(hub.node(0).log().find(initiate + tunnel.identity(1).hit), std::string::npos) << logs();
    // Both ends know each other and the underlay joins them: only the policy
    // keeps their frames from starting an exchange.
    for (const auto& [from, to] : std::vector<std::pair<size_t, size_t>> {{0, 2}, {2, 0}}) {
        const testsupport::ChildResult result = ping(from, to, "4");
        EXPECT_NE(result.exitStatus, 0) << hub.node(from).name() << " -> " << hub.node(to).name() << "\n" << result.out;
        EXPECT_EQ(hub.node(from).log().find(initiate + tunnel.identity(to).hit), std::string::npos) << logs();
    }
    const testsupport::ChildResult underlay = hub.node(0).exec({"ping", "-c", "1", "-W", "5", hub.node(2).address()});
    EXPECT_EQ(underlay.exitStatus, 0) << underlay.out << underlay.err;
}

} // namespace
