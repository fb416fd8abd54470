/*
 * Checks the link record that keeps a link's flags, addresses and per-family monitor scores, using
 * a wired link from makeLink. The helpers write straight into the containers the record hands out
 * per family, so no monitor has to run. updateOk then derives family scores and flag bits from
 * them, and computeFailed reads the result.
 */
#include <gtest/gtest.h>

#include <memory>

#include "linkmon/Monitorable.h"
#include "support/FakeClock.h"

namespace {

using Kind = MonitoredPlatformLink::Kind;

MonitoredPlatformLink makeLink(const std::string& name = "eth0", int32_t priority = 10)
{
    return MonitoredPlatformLink(name, 3, priority, name, Kind::Wired);
}

void addAddress(Monitorable& link, const std::string& text)
{
    const IpPrefix prefix = IpPrefix::fromString(text);
    // addressesOf returns the family's own list, so this push_back is what addressText and
    // hasAddress later see.
    link.addressesOf(prefix.family()).push_back(prefix);
}

void report(Monitorable& link, uint16_t family, const std::string& monitor, int32_t score)
{
    // Reporting to the same monitor name again overwrites its score.
    link.scoresOf(family)[monitor].setScore(score);
}

TEST(MonitorableTest, TextsOfStateAddressesAndScores)
{
    MonitoredPlatformLink link = makeLink();
    link.setFlags(Monitorable::UP | Monitorable::OK_V4 | 0x1000);
    // The hex shows every bit, including 0x1000, which no named field prints; a new link's 0x1001
    // plus these bits gives 0x1007.
    EXPECT_EQ("0x1007,prio:10,enabled:1,up:1,failed:0,ok_v4:1,ok_v6:0", link.stateText());

    EXPECT_EQ("eth0/", link.addressText());
    addAddress(link, "2001:db8::10/64");
    addAddress(link, "192.0.2.10/24");
    // IPv4 is listed before IPv6 whatever the adding order, and each address is followed by a
    // space.
    EXPECT_EQ("eth0/192.0.2.10/24 2001:db8::10/64 ", link.addressText());

    MonitorScore score;
    // A fresh score reads 1. Results follow newest first, so adding 1 then 2 gives (2,1), and
    // dropOldest removes the 1.
    EXPECT_EQ("1", score.text());
    score.setScore(2);
    score.addResult(MonitorResult("lm_ping", 1));
    score.addResult(MonitorResult("lm_ping", 2));
    EXPECT_EQ("2 (2,1)", score.text());
    score.dropOldest();
    EXPECT_EQ("2 (2)", score.text());
}

TEST(MonitorableTest, NewLinkIsEnabledAndPublishedButNeitherUpNorOk)
{
    MonitoredPlatformLink link = makeLink();
    EXPECT_EQ(0x1001u, link.getFlags());
    EXPECT_EQ(-1, link.getGroup());
    EXPECT_EQ(0, link.score(AF_INET));
    EXPECT_EQ(0, link.score(AF_INET6));
    EXPECT_TRUE(link.computeFailed());

    // The first updateOk reports a change and sets four bits, two of which clearChanges removes
    // (0x130D to 0x100D), so a repeat returns false.
    EXPECT_TRUE(link.updateOk(0));
    EXPECT_EQ(0x1001u | 0x4 | 0x8 | 0x100 | 0x200, link.getFlags());
    link.clearChanges();
    EXPECT_FALSE(link.updateOk(0));
    EXPECT_EQ(0x100Du, link.getFlags());
}

TEST(MonitorableTest, FamilyScoreIsVetoedByAnyZeroAndConfirmedByAnyTwo)
{
    struct Case {
        std::vector<int32_t> scores;
        int32_t expected;
    };
    // No score or only a 1 keeps the family at 1, a 2 lifts it to 2, and a 0 anywhere wins over
    // any 2.
    for (const Case& c : std::vector<Case> {{{}, 1}, {{1}, 1}, {{2, 1}, 2}, {{2, 1, 0}, 0}, {{0, 2}, 0}}) {
        MonitoredPlatformLink link = makeLink();
        link.setFlags(Monitorable::UP);
        addAddress(link, "192.0.2.10/24");
        int n = 0;
        for (int32_t s : c.scores)
            report(link, AF_INET, "m" + std::to_string(n++), s);
        link.updateOk(0);
        EXPECT_EQ(c.expected, link.score(AF_INET)) << ::testing::PrintToString(c.scores);
        // A veto also takes the family's ok bit, with its change bit.
        EXPECT_EQ(c.expected != 0, (link.getFlags() & Monitorable::OK_V4) != 0);
        EXPECT_EQ(0, link.score(AF_INET6)) << "no IPv6 address";
    }
}

TEST(MonitorableTest, ActiveMonitorMustConfirmTheOnlyFamilyWithAddresses)
{
    MonitoredPlatformLink link = makeLink();
    link.setFlags(Monitorable::UP);
    addAddress(link, "2001:db8::10/64");
    link.updateOk(0);
    EXPECT_FALSE(link.computeFailed()) << "no monitor attached";

    // Once the monitor is listed in monitorsOf, its report counts: a 1 fails the link and only a 2
    // confirms it.
    link.monitorsOf(AF_INET6)["lm_ping-eth0-ipv6"] = 1;
    report(link, AF_INET6, "lm_ping-eth0-ipv6", 1);
    EXPECT_TRUE(link.computeFailed());
    report(link, AF_INET6, "lm_ping-eth0-ipv6", 2);
    EXPECT_FALSE(link.computeFailed());

    link.clearFlags(Monitorable::UP);
    EXPECT_TRUE(link.computeFailed());
}

TEST(MonitorableTest, FailedSinceKeepsTheFirstFailure)
{
    testsupport::FakeClock clock;
    MonitoredPlatformLink link = makeLink();
    link.setFailed(true);
    // A repeated setFailed(true) five seconds later keeps this first stamp; setFailed(false)
    // resets it to 0.
    const int64_t first = link.getFailedSince();
    EXPECT_NE(0, first);
    clock.advance(5'000'000);
    link.setFailed(true);
    EXPECT_EQ(first, link.getFailedSince());
    EXPECT_TRUE(link.getFlags() & Monitorable::FAILED);
    link.setFailed(false);
    EXPECT_EQ(0, link.getFailedSince());
    EXPECT_FALSE(link.getFlags() & Monitorable::FAILED);
}

TEST(MonitorableTest, CopiesCarryEveryMemberAndContextIgnoresNull)
{
    MonitoredPlatformLink link = makeLink("wwan0", 7);
    int marker = 0;
    link.setContext(&marker);
    // A null context is ignored, so the earlier pointer stays.
    link.setContext(nullptr);
    EXPECT_EQ(&marker, link.getContext());
    link.setFlags(Monitorable::UP);
    link.setGroup(4);
    addAddress(link, "192.0.2.10/24");
    link.gatewayOf(AF_INET) = IpAddr::fromString("192.0.2.1");
    link.natAddressOf(AF_INET6) = IpAddr::fromString("2001:db8::99");
    link.dnsServersOf(AF_INET).push_back(IpAddr::fromString("192.0.2.53"));
    link.monitorsOf(AF_INET)["lm_ping-wwan0-ipv4"] = 1;
    link.scoresOf(AF_INET)["lm_ping-wwan0-ipv4"].addResult(MonitorResult("lm_ping-wwan0-ipv4", 2));
    link.setFailed(true);

    std::unique_ptr<Monitorable> copy(link.clone());
    EXPECT_TRUE(copy->sameLink(link));
    EXPECT_EQ(link.stateText(), copy->stateText());
    EXPECT_EQ(link.addressText(), copy->addressText());
    EXPECT_EQ(4, copy->getGroup());
    EXPECT_EQ(link.getFailedSince(), copy->getFailedSince());
    EXPECT_EQ(&marker, copy->getContext());
    EXPECT_EQ(link.gatewayOf(AF_INET), copy->gatewayOf(AF_INET));
    EXPECT_EQ(link.natAddressOf(AF_INET6), copy->natAddressOf(AF_INET6));
    EXPECT_EQ(link.dnsServersOf(AF_INET), copy->dnsServersOf(AF_INET));
    EXPECT_EQ(link.monitorsOf(AF_INET), copy->monitorsOf(AF_INET));
    // The result came without setScore, so the default 1 is kept and the result shows as (2).
    EXPECT_EQ("1 (2)", copy->scoresOf(AF_INET).at("lm_ping-wwan0-ipv4").text());
    EXPECT_EQ("3", copy->getPortNumber());
    EXPECT_EQ(7, copy->getPriority());

    // Only the copy loses its history, so the two do not share score entries.
    copy->clearScoreHistory(AF_INET);
    EXPECT_EQ("1", copy->scoresOf(AF_INET).at("lm_ping-wwan0-ipv4").text());
    EXPECT_EQ("1 (2)", link.scoresOf(AF_INET).at("lm_ping-wwan0-ipv4").text()) << "the copy is deep";
    EXPECT_TRUE(link.hasAddress(IpAddr::fromString("192.0.2.10")));
    EXPECT_FALSE(link.hasAddress(IpAddr::fromString("192.0.2.11")));
}

} // namespace
