// A host of a working tunnel moves its underlay address, as a user would with
// `ip addr`: the daemon learns it from route netlink, moves its association
// to the new address and tells the peer, which checks the new address before
// its SAs follow. The tunnel keeps working without a new base exchange.

#include <gtest/gtest.h>

#include <string>

#include "integration/OverlayHarness.h"
#include "integration/OverlayTunnel.h"

namespace {

using overlaytest::OverlayNode;
using overlaytest::OverlayPair;
using overlaytest::OverlayTunnel;

int occurrences(const std::string& text, const std::string& what)
{
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

class TunnelReaddress : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair.ok()) << pair.error();
        ASSERT_TRUE(tunnel.stage()) << tunnel.error();
    }

    std::string startBoth() { return tunnel.startBoth(); }

    testsupport::ChildResult ping(const OverlayNode& from, const OverlayNode& to, const char* count = "3")
    {
        return from.exec({"ping", "-c", count, "-i", "0.5", "-w", "20", tunnel.identity(to).lsi}, 30);
    }

    // Runs `ip` in the node's namespace; its failure text, or "".
    std::string ip(const OverlayNode& node, std::vector<std::string> args)
    {
        args.insert(args.begin(), "ip");
        testsupport::ChildResult r = node.exec(args);
        return r.exitStatus == 0 ? "" : r.out + r.err;
    }

    std::string logs() const { return tunnel.logs(); }

    OverlayPair pair;
    OverlayTunnel tunnel {pair};
};

TEST_F(TunnelReaddress, MovedAddressCarriesTheTunnelWithoutANewExchange)
{
    if (std::string why = startBoth(); !why.empty())
        GTEST_SKIP() << why;
    OverlayNode& a = pair.a();
    OverlayNode& b = pair.b();
    // The daemon knows its underlay address from the start.
    ASSERT_TRUE(a.waitForLog("Preferred address selected: 10.77.0.1, interface: " + pair.vethA())) << logs();
    EXPECT_EQ(a.log().find("Could not select preferred address"), std::string::npos) << logs();

    testsupport::ChildResult first = ping(a, b);
    ASSERT_EQ(first.exitStatus, 0) << first.out << first.err << logs();
    ASSERT_TRUE(a.waitForLog("Base exchange completed")) << logs();
    ASSERT_TRUE(b.waitForLog("Base exchange completed")) << logs();

    // The new address stays when the old one goes (a fresh namespace does
    // not promote secondary addresses by default).
    ASSERT_EQ(a.exec({"sysctl", "-qw", "net.ipv4.conf." + pair.vethA() + ".promote_secondaries=1"}).exitStatus, 0);
    ASSERT_EQ(ip(a, {"addr", "add", "10.77.0.11/24", "dev", pair.vethA()}), "");
    ASSERT_EQ(ip(a, {"addr", "del", "10.77.0.1/24", "dev", pair.vethA()}), "");

    EXPECT_TRUE(a.waitForLog("10.77.0.1 ")) << logs(); // "Address deleted: (n)10.77.0.1 "
    EXPECT_TRUE(a.waitForLog("Readdressing association with")) << logs();
    EXPECT_TRUE(a.waitForLog("Update initiated (readdress)")) << logs();
    EXPECT_TRUE(b.waitForLog("Address check succeeded for 10.77.0.11 (preferred=yes).")) << logs();
    EXPECT_TRUE(b.waitForLog("Update completed (readdress)")) << logs();
    EXPECT_NE(a.log().find("Address deleted: "), std::string::npos) << logs();
    EXPECT_EQ(occurrences(a.log(), "Tx UPDATE(readdress)(SEQ="), 1) << logs();
    // B moved only after the check.
    const std::string bLog = b.log();
    EXPECT_LT(bLog.find("Address check succeeded"), bLog.find("Update completed (readdress)")) << logs();

    testsupport::ChildResult later = ping(a, b);
    EXPECT_EQ(later.exitStatus, 0) << later.out << later.err << logs();
    testsupport::ChildResult back = ping(b, a);
    EXPECT_EQ(back.exitStatus, 0) << back.out << back.err << logs();
    EXPECT_TRUE(a.waitForLog("Update completed (rekey)")) << logs();
    for (OverlayNode* node : {&a, &b})
        EXPECT_EQ(occurrences(node->log(), "Base exchange completed"), 1) << node->name() << logs();
}

} // namespace
