// The per-frame policy check on a device model filled by hand: cache hits,
// HA standby, address ownership, broadcast handling, block and overlay
// policies, VLAN admission and return-path learning.
#include "policy/PolicyCheck.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/EthernetFrames.h"
#include "support/FakePolicyModel.h"
#include "support/LogCapture.h"

namespace {

using testsupport::EthernetFrames;
using testsupport::FakePolicyModel;

// The two-device world of FakePolicyModel::two with its cache and check.
struct World {
    // Builds the two-device model and a cache large enough that no test here evicts.
    World()
    {
        model.two();
        cache.setMaxEntries(1000);
    }

    // Runs the full check on one frame and its length, as the datapath would.
    PolicyDecision check(int32_t portGroup, const std::vector<uint8_t>& frame)
    {
        return policy.packetPolicyCheck(portGroup, frame.data(), frame.size());
    }

    // The cached verdict of a frame's key; DROP with fromCache false when absent.
    PolicyDecision cached(int32_t portGroup, const std::vector<uint8_t>& frame)
    {
        PolicyCacheKey key;
        EXPECT_TRUE(PolicyCacheKey::fromFrame(portGroup, frame.data(), frame.size(), key));
        // On a miss this stays as constructed, which the comment above gives as DROP, not from the
        // cache.
        PolicyDecision decision;
        cache.lookup(key, decision);
        return decision;
    }

    FakePolicyModel model;
    PolicyCache cache;
    // Declared after model and cache, so both exist before the check is built on them.
    PolicyCheck policy {model, cache};
};

class PolicyCheckTest : public testing::Test, protected World {};

// A computed drop: a drop returned on a miss has fromCache false.
constexpr PolicyDecision kDrop {POLICY_CHECK_RESULT_DROP, false, 0};

// The first frame is computed and sent to the peer's LSI; the second hits the cache with the same
// action and value.
TEST_F(PolicyCheckTest, ASecondFrameOfAFlowIsAnsweredFromTheCache)
{
    auto frame = EthernetFrames::ipv4("10.1.0.5", "10.2.0.9");
    PolicyDecision first = check(2, frame);
    EXPECT_EQ(first, (PolicyDecision {POLICY_CHECK_RESULT_TX_LSI, false, model.lsiOf("peer")}));
    PolicyDecision second = check(2, frame);
    EXPECT_EQ(second, (PolicyDecision {POLICY_CHECK_RESULT_TX_LSI, true, model.lsiOf("peer")}));
    EXPECT_TRUE(model.dirty);
}

// In standby the drop is computed once, then cached like any verdict.
TEST_F(PolicyCheckTest, AnHaStandbyDropsEveryNewFlowAndCachesTheDrop)
{
    model.standby = true;
    auto frame = EthernetFrames::ipv4("10.1.0.5", "10.2.0.9");
    EXPECT_EQ(check(2, frame), kDrop);
    EXPECT_EQ(check(2, frame), (PolicyDecision {POLICY_CHECK_RESULT_DROP, true, 0}));
}

TEST_F(PolicyCheckTest, AFrameTooShortForItsHeadersIsDroppedAndNotCached)
{
    auto frame = EthernetFrames::ipv4("10.1.0.5", "10.2.0.9");
    // 20 bytes cannot hold the 14-byte Ethernet header plus a 20-byte IPv4 header, so there is no
    // key. Each check computes a drop and nothing is stored.
    frame.resize(20);
    EXPECT_EQ(check(2, frame), kDrop);
    EXPECT_EQ(check(2, frame), kDrop);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(policy.packetPolicyCheck(2, nullptr, 0), kDrop);
}

// Port group is part of the key, so the same frame on groups 2 and 3 makes two forward entries.
// Both learn the same reverse key on group -1, the second overwriting the first, for 3 entries in
// all.
TEST_F(PolicyCheckTest, FlowsThatDifferOnlyInPortGroupAreTwoEntries)
{
    auto frame = EthernetFrames::ipv4("10.1.0.5", "10.2.0.9");
    model.portGroups = {2, 3};
    check(2, frame);
    check(3, frame);
    // Each forward flow and its learned reverse entry (port group -1).
    EXPECT_EQ(cached(2, frame).action, POLICY_CHECK_RESULT_TX_LSI);
    EXPECT_EQ(cached(3, frame).action, POLICY_CHECK_RESULT_TX_LSI);
    EXPECT_EQ(cache.size(), 3u);
}

// Each case starts a fresh World, so discoveries and cache do not carry over. Every case is
// dropped and the drop is cached. Only sources seen on a port group with an unmapped address or
// the peer's address are reported as discovered; the reserved VLAN does not stop that report.
TEST_F(PolicyCheckTest, OwnershipOfTheAddressesDecidesBeforeAnyPolicy)
{
    struct Case {
        const char* name;
        int32_t portGroup;
        std::vector<uint8_t> frame;
        std::vector<std::string> discovered;
    };
    std::vector<Case> cases = {
        {"unmapped source on a port group", 2, EthernetFrames::ipv4("172.16.0.1", "10.2.0.9"), {"172.16.0.1"}},
        {"unmapped source from the overlay", -1, EthernetFrames::ipv4("172.16.0.1", "10.1.0.5"), {}},
        {"peer's address on a port group", 2, EthernetFrames::ipv4("10.2.0.7", "10.2.0.9"), {"10.2.0.7"}},
        {"own address from the overlay", -1, EthernetFrames::ipv4("10.1.0.7", "10.1.0.5"), {}},
        {"reserved VLAN", 2, EthernetFrames::ipv4("10.1.0.5", "10.2.0.9", 4095), {}},
        {"reserved VLAN, unmapped source", 2, EthernetFrames::ipv4("172.16.0.2", "10.2.0.9", 4095), {"172.16.0.2"}},
        {"unmapped destination", 2, EthernetFrames::ipv4("10.1.0.5", "172.16.0.3"), {}},
        {"not IP", 2, EthernetFrames::header(0x88cc), {}},
    };
    for (const Case& c : cases) {
        World world;
        EXPECT_EQ(world.check(c.portGroup, c.frame), kDrop) << c.name;
        EXPECT_EQ(world.cached(c.portGroup, c.frame), (PolicyDecision {POLICY_CHECK_RESULT_DROP, true, 0})) << c.name;
        EXPECT_EQ(world.model.discoveries(), c.discovered) << c.name;
    }
}

TEST_F(PolicyCheckTest, OnlyMulticastAndLimitedBroadcastAreFlooded)
{
    struct Case {
        const char* destination;
        PolicyCheckResult expected;
    };
    // 192.168.1.255 may be a subnet broadcast, but the check cannot tell: it
    // is unicast to an unmapped host.
    for (Case c : {Case {"192.168.1.255", POLICY_CHECK_RESULT_DROP},
                   Case {"255.255.255.255", POLICY_CHECK_RESULT_TX_FLOOD_LOCAL_AND_REMOTE},
                   Case {"239.1.2.3", POLICY_CHECK_RESULT_TX_FLOOD_LOCAL_AND_REMOTE},
                   Case {"224.0.0.251", POLICY_CHECK_RESULT_TX_FLOOD_LOCAL_AND_REMOTE}}) {
        EXPECT_EQ(check(2, EthernetFrames::ipv4("10.1.0.5", c.destination)).action, c.expected) << c.destination;
    }
    // With its source mapped to this device's own HIT, IPv6 multicast to ff02::1 floods too.
    model.deviceMap.push_back({"fd01::/64", FakePolicyModel::kOwnHit});
    EXPECT_EQ(check(2, EthernetFrames::ipv6("fd01::5", "ff02::1")).action,
              POLICY_CHECK_RESULT_TX_FLOOD_LOCAL_AND_REMOTE);
}

// On port group 2, a broadcast floods only when the device has a single group or the source maps
// to group 2 alone. Mapping to another group, to two groups or to none drops it.
TEST_F(PolicyCheckTest, BroadcastFloodsFromTheSourcesOwnPortGroupOnly)
{
    struct Case {
        const char* name;
        std::vector<int32_t> groups;
        std::vector<FakePolicyModel::Mapping> groupMap;
        PolicyCheckResult expected;
    };
    std::vector<Case> cases = {
        {"one group", {2}, {}, POLICY_CHECK_RESULT_TX_FLOOD_LOCAL_AND_REMOTE},
        {"source in the ingress group", {2, 3}, {{"10.1.0.0/24", "2"}}, POLICY_CHECK_RESULT_TX_FLOOD_LOCAL_AND_REMOTE},
        {"source in another group", {2, 3}, {{"10.1.0.0/24", "3"}}, POLICY_CHECK_RESULT_DROP},
        {"source in two groups", {2, 3}, {{"10.1.0.0/24", "2"}, {"10.1.0.0/16", "3"}}, POLICY_CHECK_RESULT_DROP},
        {"source in no group", {2, 3}, {}, POLICY_CHECK_RESULT_DROP},
    };
    for (const Case& c : cases) {
        // Every case sends the same frame, so without the clear the first case's verdict would
        // answer the rest from the cache.
        cache.clear();
        model.portGroups = c.groups;
        model.portGroupMap = c.groupMap;
        EXPECT_EQ(check(2, EthernetFrames::ipv4("10.1.0.5", "255.255.255.255")).action, c.expected) << c.name;
    }
    // From the overlay, port group -1, a broadcast from the peer's range floods locally only.
    EXPECT_EQ(check(-1, EthernetFrames::ipv4("10.2.0.5", "255.255.255.255")).action,
              POLICY_CHECK_RESULT_TX_FLOOD_LOCAL);
}

// The suppression record lists every group the source maps to, here 3 and 4 from the two
// overlapping ranges, each followed by a comma and a space.
TEST_F(PolicyCheckTest, SuppressedBroadcastNamesThePossibleIngressGroups)
{
    model.debug = true;
    model.portGroups = {2, 3, 4};
    model.portGroupMap = {{"10.1.0.0/24", "3"}, {"10.1.0.0/16", "4"}};
    testsupport::LogCapture log;
    check(2, EthernetFrames::ipv4("10.1.0.5", "255.255.255.255"));
    // Exactly one such record is written for one frame.
    EXPECT_EQ(log.count("INFO", "supressing broadcast/multicast"), 1);
    EXPECT_NE(std::find(log.lines().begin(), log.lines().end(),
                        "INFO supressing broadcast/multicast: ingress_pg=2 src=10.1.0.5 dst=255.255.255.255 "
                        "possible_ingress_pgs=[3, 4, ]"),
              log.lines().end());
}

// The forward verdict also stores the reply's key, on port group -1 with MACs and addresses
// swapped, as TX_PG to the ingress group 2. The reply is therefore a cache hit on its very first
// check.
TEST_F(PolicyCheckTest, AMatchedFlowToARemoteHostLearnsItsReplyPath)
{
    auto frame = EthernetFrames::ipv4("10.1.0.5", "10.2.0.9");
    EXPECT_EQ(check(2, frame), (PolicyDecision {POLICY_CHECK_RESULT_TX_LSI, false, model.lsiOf("peer")}));
    auto reply =
        EthernetFrames::ipv4("10.2.0.9", "10.1.0.5", std::nullopt, EthernetFrames::kDstMac, EthernetFrames::kSrcMac);
    EXPECT_EQ(cached(-1, reply), (PolicyDecision {POLICY_CHECK_RESULT_TX_PG, true, 2}));
    EXPECT_EQ(check(-1, reply), (PolicyDecision {POLICY_CHECK_RESULT_TX_PG, true, 2}));
}

TEST_F(PolicyCheckTest, WithoutLearningTheOverlaySideFloodsLocally)
{
    // A reply whose forward flow was never seen, and a flow between two
    // hosts behind this device.
    EXPECT_EQ(check(-1, EthernetFrames::ipv4("10.2.0.9", "10.1.0.5")).action, POLICY_CHECK_RESULT_TX_FLOOD_LOCAL);
    model.devices["own"].getOverlayPolicies() = {FakePolicyModel::item("7", "10.1.0.0/16", {4}, {4})};
    model.devices["own"].setUnderlayPolicies({{"7", "own"}});
    EXPECT_EQ(check(2, EthernetFrames::ipv4("10.1.0.5", "10.1.0.6")).action, POLICY_CHECK_RESULT_TX_FLOOD_LOCAL);
}

TEST_F(PolicyCheckTest, AnArpRequestIsUnicastToItsTargetAndLearnsNothing)
{
    auto arp = EthernetFrames::arpRequest("10.1.0.5", "10.2.0.9");
    EXPECT_EQ(check(2, arp), (PolicyDecision {POLICY_CHECK_RESULT_TX_LSI, false, model.lsiOf("peer")}));
    // Broadcast destination MAC: no reverse entry.
    EXPECT_EQ(cache.size(), 1u);
}

// Only computed verdicts are logged. The repeated frame is a cache hit and writes nothing, and the
// failing check logs its key without an action.
TEST_F(PolicyCheckTest, WithPolicyDebugEachMissLogsItsVerdict)
{
    model.debug = true;
    testsupport::LogCapture log;
    auto frame = EthernetFrames::ipv4("10.1.0.5", "10.2.0.9");
    check(2, frame);
    check(2, frame);
    check(2, EthernetFrames::ipv4("10.1.0.5", "172.16.0.1"));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string> {
                  "INFO policy check OK: key=[2, 02:00:00:00:00:01, 02:00:00:00:00:02, 0, 10.1.0.5, 10.2.0.9] "
                  "action=POLICY_CHECK_RESULT_TX_LSI",
                  "INFO policy check failed: key=[2, 02:00:00:00:00:01, 02:00:00:00:00:02, 0, 10.1.0.5, 172.16.0.1]",
              }));
}

// The helper adds a block between own and peer. The check drops the flow and records the block
// once at TRACE, with both addresses.
TEST_F(PolicyCheckTest, ABlockPolicyWinsOverAnOverlayPolicy)
{
    model.blockBetweenTheTwo();
    testsupport::LogCapture log(BasicLog::TRACE);
    EXPECT_EQ(check(2, EthernetFrames::ipv4("10.1.0.5", "10.2.0.9")), kDrop);
    EXPECT_EQ(log.count("TRACE", "policy blocked"), 1);
    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "TRACE policy blocked: src_ip=10.1.0.5 dest_ip=10.2.0.9"),
              lines.end());
}

// The default overlay admits untagged frames only, so VLAN 5 is dropped with a TRACE record naming
// the tag.
TEST_F(PolicyCheckTest, AnOverlayAdmitsOnlyTheTagsOfItsVlanPolicy)
{
    testsupport::LogCapture log(BasicLog::TRACE);
    EXPECT_EQ(check(2, EthernetFrames::ipv4("10.1.0.5", "10.2.0.9", 5)), kDrop);
    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "TRACE no end-to-end policy found: src_ip=10.1.0.5 dest_ip=10.2.0.9 VLAN=5"),
              lines.end());
    // Priority-tagged (VLAN 0) is untagged.
    EXPECT_EQ(check(2, EthernetFrames::ipv4("10.1.0.5", "10.2.0.9", 0xe000)).action, POLICY_CHECK_RESULT_TX_LSI);
    // A block applies whatever the tag.
    model.blockBetweenTheTwo();
    // Clears the cached VLAN 5 drop so the block is actually evaluated, and clears the log so the
    // count covers only this check.
    cache.clear();
    log.clear();
    EXPECT_EQ(check(2, EthernetFrames::ipv4("10.1.0.5", "10.2.0.9", 5)), kDrop);
    EXPECT_EQ(log.count("TRACE", "policy blocked"), 1);
}

// Each case resets the working two-device world, clears the cache, then breaks one condition.
// Every one must turn the usual TX_LSI into a drop.
TEST_F(PolicyCheckTest, SkippedPoliciesGiveDrop)
{
    struct Case {
        const char* name;
        std::function<void(FakePolicyModel&)> change;
    };
    std::vector<Case> cases = {
        {"own device disabled", [](FakePolicyModel& m) { m.devices["own"].setEnabled(false); }},
        {"overlay disabled", [](FakePolicyModel& m) { m.overlays["7"].setEnabled(false); }},
        {"overlay missing", [](FakePolicyModel& m) { m.overlays.clear(); }},
        {"peer disabled", [](FakePolicyModel& m) { m.devices["peer"].setEnabled(false); }},
        {"peer missing", [](FakePolicyModel& m) { m.devices.erase("peer"); }},
        {"peer HIT changed", [](FakePolicyModel& m) { m.devices["peer"].setHit("2001:10::2:3"); }},
        {"own user not authenticated", [](FakePolicyModel& m) { m.devices["own"].setUAuthEnabled(true); }},
        {"peer user not authenticated", [](FakePolicyModel& m) { m.devices["peer"].setUAuthEnabled(true); }},
        {"no underlay pairing", [](FakePolicyModel& m) { m.devices["own"].setUnderlayPolicies({}); }},
        {"peer policy names other groups",
         [](FakePolicyModel& m) {
             m.devices["peer"].getOverlayPolicies() = {FakePolicyModel::item("7", "10.2.0.0/16", {9}, {})};
         }},
    };
    auto frame = EthernetFrames::ipv4("10.1.0.5", "10.2.0.9");
    for (const Case& c : cases) {
        model.two();
        cache.clear();
        c.change(model);
        EXPECT_EQ(check(2, frame), kDrop) << c.name;
    }
    // A user-authentication requirement on own is met when own is listed as allowed, so the flow
    // passes again.
    model.two();
    model.devices["own"].setUAuthEnabled(true);
    model.uauthAllowed = {"own"};
    cache.clear();
    EXPECT_EQ(check(2, frame).action, POLICY_CHECK_RESULT_TX_LSI);
}

TEST_F(PolicyCheckTest, WithThePlatformDescriptionTheDestinationsPortGroupIsTheTarget)
{
    model.platform = true;
    model.portGroups = {2, 3};
    model.portGroupMap = {{"10.1.0.0/24", "2"}, {"10.1.1.0/24", "3"}};
    model.devices["own"].getOverlayPolicies() = {FakePolicyModel::item("7", "10.1.0.0/16", {4}, {4})};
    model.devices["own"].setUnderlayPolicies({{"7", "own"}});
    EXPECT_EQ(check(2, EthernetFrames::ipv4("10.1.0.5", "10.1.1.6")),
              (PolicyDecision {POLICY_CHECK_RESULT_TX_PG, false, 3}));
}

TEST_F(PolicyCheckTest, EastWestRepliesFindTheGroupThatSawTheRequest)
{
    // Both hosts behind this device, on groups 2 and 3, without the platform
    // description: the first frame floods; its reply, seen on group 3, finds
    // the request's entry under its own reverse key and goes to group 2.
    model.portGroups = {2, 3};
    model.devices["own"].getOverlayPolicies() = {FakePolicyModel::item("7", "10.1.0.0/16", {4}, {4})};
    model.devices["own"].setUnderlayPolicies({{"7", "own"}});
    auto request = EthernetFrames::ipv4("10.1.0.5", "10.1.1.6");
    auto reply =
        EthernetFrames::ipv4("10.1.1.6", "10.1.0.5", std::nullopt, EthernetFrames::kDstMac, EthernetFrames::kSrcMac);
    // No entry has been learned yet, so the first request floods locally.
    EXPECT_EQ(check(2, request).action, POLICY_CHECK_RESULT_TX_FLOOD_LOCAL);
    // The reply is computed (fromCache false) but finds the request's stored entry under its own
    // reverse key, which gives group 2.
    EXPECT_EQ(check(3, reply), (PolicyDecision {POLICY_CHECK_RESULT_TX_PG, false, 2}));
    // The reply in turn stored the path back to it, so the request now hits the cache with group
    // 3.
    EXPECT_EQ(check(2, request), (PolicyDecision {POLICY_CHECK_RESULT_TX_PG, true, 3}));
}

TEST_F(PolicyCheckTest, AVerdictOfAModelChangedMeanwhileIsNotCached)
{
    // The configuration thread applies a change (and clears the cache) while
    // this frame is being evaluated: its verdict must not outlive the clear.
    bool once = true;
    // The hook runs during evaluation; clearing only on its first call models a single change
    // arriving mid-check.
    model.onHitLookup = [&] {
        if (once)
            cache.clear();
        once = false;
    };
    auto frame = EthernetFrames::ipv4("10.1.0.5", "10.2.0.9");
    // The verdict still reaches the caller; it is only kept out of the cache.
    EXPECT_EQ(check(2, frame).action, POLICY_CHECK_RESULT_TX_LSI);
    EXPECT_EQ(cache.size(), 0u);
    // The next frame is computed afresh and stored, so the third check is a hit.
    EXPECT_EQ(check(2, frame).fromCache, false);
    EXPECT_EQ(check(2, frame).fromCache, true);
}

// Four threads check 2000 frames each, over 50 sources and a destination per thread, while another
// thread clears the cache without pause. Every answer, computed or cached, must be TX_LSI to the
// peer.
TEST_F(PolicyCheckTest, ConcurrentChecksAndClearsAgree)
{
    model.portGroups = {2, 3};
    std::atomic<bool> stop {false};
    std::atomic<int> wrong {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                auto frame = EthernetFrames::ipv4("10.1.0." + std::to_string(i % 50), "10.2.0." + std::to_string(t));
                PolicyDecision d = check(2, frame);
                if (d.action != POLICY_CHECK_RESULT_TX_LSI || d.value != model.lsiOf("peer"))
                    ++wrong;
            }
        });
    }
    std::thread clearer([&] {
        while (!stop)
            cache.clear();
    });
    for (std::thread& t : threads)
        t.join();
    // The clearer stops only after all checkers finish, so clears overlap every check.
    stop = true;
    clearer.join();
    EXPECT_EQ(wrong, 0);
}

} // namespace
