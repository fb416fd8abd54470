// A host of a working tunnel moves its underlay address, as a user would with
// `ip addr`: the daemon learns it from route netlink, moves its association
// to the new address and tells the peer, which checks the new address before
// its SAs follow. The tunnel keeps working without a new base exchange. A
// host that loses its only IPv4 address moves to IPv6 where the peer has an
// IPv6 address, and closes the association where it has none.

#include <gtest/gtest.h>

#include <string>

#include "integration/OverlayHarness.h"
#include "integration/OverlayTunnel.h"

namespace {

using overlaytest::countOf;
using overlaytest::hasVar;
using overlaytest::OverlayNode;
using overlaytest::OverlayPair;
using overlaytest::OverlayTunnel;
using overlaytest::saOf;
using overlaytest::SaRecord;
using overlaytest::waitFor;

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
        FAIL() << why;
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
    EXPECT_EQ(countOf(a.log(), "Tx UPDATE(readdress)(SEQ="), 1) << logs();
    // B moved only after the check.
    const std::string bLog = b.log();
    EXPECT_LT(bLog.find("Address check succeeded"), bLog.find("Update completed (readdress)")) << logs();

    testsupport::ChildResult later = ping(a, b);
    EXPECT_EQ(later.exitStatus, 0) << later.out << later.err << logs();
    testsupport::ChildResult back = ping(b, a);
    EXPECT_EQ(back.exitStatus, 0) << back.out << back.err << logs();
    EXPECT_TRUE(a.waitForLog("Update completed (rekey)")) << logs();
    for (OverlayNode* node : {&a, &b})
        EXPECT_EQ(countOf(node->log(), "Base exchange completed"), 1) << node->name() << logs();
}

// Both ends of the veth also carry an IPv6 address; A loses its only IPv4
// address once the tunnel runs over IPv4.
class TunnelDualStack : public TunnelReaddress {
protected:
    static constexpr const char* kV6A = "fd00:77::1";
    static constexpr const char* kV6B = "fd00:77::2";

    void SetUp() override
    {
        TunnelReaddress::SetUp();
        if (HasFatalFailure())
            return;
        // No duplicate detection: the addresses are usable at once.
        ASSERT_EQ(ip(pair.a(), {"addr", "add", std::string(kV6A) + "/64", "dev", pair.vethA(), "nodad"}), "");
        ASSERT_EQ(ip(pair.b(), {"addr", "add", std::string(kV6B) + "/64", "dev", pair.vethB(), "nodad"}), "");
    }

    // "" once the tunnel runs over IPv4 and A's IPv4 address is gone, else
    // why the build cannot be tested (a failure is a test failure).
    std::string tunnelThenDropIpv4()
    {
        if (std::string why = startBoth(); !why.empty())
            return why;
        testsupport::ChildResult first = ping(pair.a(), pair.b());
        EXPECT_EQ(first.exitStatus, 0) << first.out << first.err << logs();
        for (OverlayNode* node : {&pair.a(), &pair.b()})
            EXPECT_TRUE(node->waitForLog("Base exchange completed")) << logs();
        EXPECT_TRUE(waitFor([&] { return !saOf(pair.a(), "out").empty() && !saOf(pair.a(), "in").empty(); })) << logs();
        EXPECT_EQ(ip(pair.a(), {"addr", "del", "10.77.0.1/24", "dev", pair.vethA()}), "");
        return "";
    }

    // Whether the node's SA of that direction runs between those addresses.
    bool saBetween(const OverlayNode& node, const char* dir, const std::string& src, const std::string& dst)
    {
        SaRecord sa = saOf(node, dir);
        return !sa.empty() && sa.at("src_addr") == src && sa.at("dst_addr") == dst;
    }
};

TEST_F(TunnelDualStack, LosingTheOnlyIpv4AddressMovesBothEndsToIpv6)
{
    tunnel.setUnderlay(pair.b(), {pair.b().address(), kV6B});
    if (std::string why = tunnelThenDropIpv4(); !why.empty())
        FAIL() << why;
    if (HasFailure())
        return;
    OverlayNode& a = pair.a();
    OverlayNode& b = pair.b();
    EXPECT_TRUE(a.waitForLog("Found new address family " + std::string(kV6A) + ".")) << logs();
    EXPECT_TRUE(a.waitForLog("Found peer address of new address family " + std::string(kV6B) + ".")) << logs();
    EXPECT_TRUE(a.waitForLog("Update initiated (readdress)")) << logs();
    EXPECT_EQ(countOf(a.log(), "Found new address family"), 1) << logs();
    // A's SAs move at once; B's follow its check of A's new address.
    EXPECT_TRUE(waitFor([&] { return saBetween(a, "out", kV6A, kV6B) && saBetween(a, "in", kV6B, kV6A); }))
        << overlaytest::stateFile(a, "sadb.state") << logs();
    EXPECT_TRUE(b.waitForLog("Update completed (readdress)")) << logs();
    EXPECT_TRUE(waitFor([&] { return saBetween(b, "out", kV6B, kV6A) && saBetween(b, "in", kV6A, kV6B); }))
        << overlaytest::stateFile(b, "sadb.state") << logs();

    testsupport::ChildResult there = ping(a, b);
    EXPECT_EQ(there.exitStatus, 0) << there.out << there.err << logs();
    testsupport::ChildResult back = ping(b, a);
    EXPECT_EQ(back.exitStatus, 0) << back.out << back.err << logs();
    for (OverlayNode* node : {&a, &b})
        EXPECT_EQ(countOf(node->log(), "Base exchange completed"), 1) << node->name() << logs();
}

TEST_F(TunnelDualStack, WithoutAPeerAddressOfTheNewFamilyTheAssociationCloses)
{
    if (std::string why = tunnelThenDropIpv4(); !why.empty())
        FAIL() << why;
    if (HasFailure())
        return;
    OverlayNode& a = pair.a();
    EXPECT_TRUE(a.waitForLog("Found new address family " + std::string(kV6A) + ".")) << logs();
    EXPECT_TRUE(a.waitForLog("Could not find suitable peer address for new address " + std::string(kV6A) +
                             ". Closing association."))
        << logs();
    EXPECT_EQ(a.log().find("Found peer address of new address family"), std::string::npos) << logs();
    EXPECT_EQ(countOf(a.log(), "Found new address family"), 1) << logs();
    // The association is gone with its SAs.
    EXPECT_TRUE(waitFor([&] {
        return hasVar(a, "assoc.count=0") && hasVar(a, "sadb.tunnels=0") && saOf(a, "out").empty() &&
               saOf(a, "in").empty();
    })) << a.statusVars()
        << overlaytest::stateFile(a, "sadb.state") << logs();
}

} // namespace
