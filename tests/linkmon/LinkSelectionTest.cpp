/*
 * Checks how the link manager picks group 1's active IPv4 and IPv6 links, and what it announces
 * when it does. A higher score wins, then the lower priority number. A tie keeps the current link,
 * and a zero score or a missing address vetoes a link. A connection over the active link adds an
 * lm_m2status proof that raises its score; losing it can hand over at once. Helpers read the
 * selection, set lm_ping scores and count INFO lines, and settle discards what was sent before
 * each step.
 */
#include <gtest/gtest.h>

#include "linkmon/LinkManagerTestWorld.h"
#include "support/FakeClock.h"

namespace {

class LinkSelectionTest : public testsupport::LinkManagerFixture {
protected:
    std::string selectedV4() { return name(manager.group(1).selectedV4); }
    std::string selectedV6() { return name(manager.group(1).selectedV6); }
    // A group with no selection reads as "none".
    static std::string name(const Monitorable* link) { return link ? link->getInterfaceName() : "none"; }
    void confirm(const std::string& link, int32_t score)
    {
        // Sets only the IPv4 lm_ping score, creating the entry if it is missing.
        manager.link(link).scoresOf(AF_INET)["lm_ping"].setScore(score);
    }
    int infos(const std::string& text) const { return log.count("INFO", text); }
};

TEST_F(LinkSelectionTest, HigherScoreThenLowerPriorityWins)
{
    start();
    manager.bringUp("eth0", {"192.0.2.10/24"});
    manager.bringUp("eth1", {"198.51.100.10/24"});
    manager.selectLink(false);
    EXPECT_EQ("eth1", selectedV4()) << "both score 1: priority 5 before 10";
    EXPECT_EQ((std::vector<std::string> {"INFO LinkManagerBase::do_select switching active port: "
                                         "new=eth1/198.51.100.10/24  family=AF_INET"}),
              log.lines());

    // Forgets the first switch, so the expectations below see only the second.
    settle();
    confirm("eth0", 2);
    manager.selectLink(false);
    EXPECT_EQ("eth0", selectedV4());
    EXPECT_EQ((std::vector<std::string> {"INFO LinkManagerBase::do_select switching active port: "
                                         "prev=eth1/198.51.100.10/24  new=eth0/192.0.2.10/24  family=AF_INET"}),
              log.lines());
    // One switch gives one plugin text and one published address list.
    EXPECT_EQ(1u, services.plugin.texts.size());
    EXPECT_EQ(1u, services.take(services.published).size());
}

TEST_F(LinkSelectionTest, TieWithTheCurrentLinkKeepsIt)
{
    start({{1, "eth0", 1, 5}, {1, "eth1", 2, 5}});
    manager.bringUp("eth0", {"192.0.2.10/24"});
    manager.bringUp("eth1", {"198.51.100.10/24"});
    // Equal priorities, so eth1's higher score alone makes it active.
    confirm("eth1", 2);
    manager.selectLink(false);
    ASSERT_EQ("eth1", selectedV4());
    settle();

    confirm("eth0", 2);
    manager.selectLink(false);
    // Now both score 2 with equal priority, and the current link stays; no switch is logged or
    // sent.
    EXPECT_EQ("eth1", selectedV4()) << "eth0 comes first by name, but only ties";
    EXPECT_EQ(0, infos("LinkManagerBase::do_select switching active port"));
    EXPECT_TRUE(services.plugin.texts.empty());
    EXPECT_TRUE(services.take(services.published).empty());
}

TEST_F(LinkSelectionTest, VetoedOrAddresslessLinkIsNeverChosen)
{
    start({{1, "eth0", 1, 10}});
    Monitorable& eth0 = manager.bringUp("eth0", {"192.0.2.10/24"});
    confirm("eth0", 0); // usable still: the ok bit is recomputed only on a result
    manager.selectLink(false);
    EXPECT_EQ("none", selectedV4());
    EXPECT_EQ("none", selectedV6()) << "no IPv6 address";

    // Without any lm_ping entry the veto is gone and eth0 can be chosen.
    eth0.scoresOf(AF_INET).clear();
    manager.selectLink(false);
    EXPECT_EQ("eth0", selectedV4());
    settle();
    // Without an IPv4 address eth0 is dropped and no link is left.
    eth0.addressesOf(AF_INET).clear();
    manager.selectLink(false);
    EXPECT_EQ("none", selectedV4());
    EXPECT_EQ(1, log.count("WARNING", "no suitable link found for HIP/relay connection"));
}

TEST_F(LinkSelectionTest, NewAddressOnTheActiveLinkIsAnnouncedAgain)
{
    start();
    Monitorable& eth0 = manager.bringUp("eth0", {"192.0.2.10/24"});
    manager.selectLink(false);
    ASSERT_EQ("eth0", selectedV4());
    settle();

    eth0.addressesOf(AF_INET6).push_back(IpPrefix::fromString("2001:db8::10/64"));
    // The new IPv6 address makes the IPv4 active port be announced again ("notify") and selects
    // eth0 for AF_INET6, in one plugin text and one publish.
    eth0.setFlags(Monitorable::V6_ADDRESS_CHANGE);
    manager.selectLink(false);
    EXPECT_EQ("eth0", selectedV6());
    EXPECT_EQ((std::vector<std::string> {"INFO LinkManagerBase::do_select notify active port: "
                                         "port=eth0/192.0.2.10/24 2001:db8::10/64  family=AF_INET",
                                         "INFO LinkManagerBase::do_select switching active port: "
                                         "new=eth0/192.0.2.10/24 2001:db8::10/64  family=AF_INET6"}),
              log.lines());
    EXPECT_EQ(1u, services.plugin.texts.size());
    EXPECT_EQ(1u, services.take(services.selectedForMap).size());
    EXPECT_EQ(1u, services.take(services.published).size());
    EXPECT_EQ(0x0u, eth0.getFlags() & Monitorable::CHANGES) << "the pass clears the change bits";

    // Nothing new: nothing said.
    settle();
    manager.selectLink(false);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(services.plugin.texts.empty());
}

TEST_F(LinkSelectionTest, DisabledManagerChangesAndAnnouncesNothing)
{
    start();
    manager.bringUp("eth0", {"192.0.2.10/24"});
    // A disabled manager selects nothing and posts no job, so runHeld finds none.
    manager.enabled = false;
    manager.selectLink(false);
    EXPECT_EQ("none", selectedV4());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(services.plugin.texts.empty());
    EXPECT_TRUE(services.take(services.published).empty());
    EXPECT_EQ(0u, services.jobs.runHeld());
}

TEST_F(LinkSelectionTest, ConnectionOverTheActiveLinkConfirmsItWithoutFlipFlop)
{
    // The fake clock stamps results, so advancing it below would show any rewritten lm_m2status
    // entry.
    testsupport::FakeClock clock;
    start();
    Monitorable& eth0 = manager.bringUp("eth0", {"192.0.2.10/24"});
    manager.bringUp("eth1", {"198.51.100.10/24"});
    eth0.monitorsOf(AF_INET)["lm_ping-eth0-ipv4"] = 1;
    confirm("eth0", 1);
    confirm("eth1", 1);
    manager.selectLink(false);
    ASSERT_EQ("eth1", selectedV4());
    settle();

    // The connection's local address is eth1's, so it proves eth1. The "2 (2)" entry raises eth1's
    // IPv4 score from 1 to 2.
    services.connect("198.51.100.10");
    manager.connectionStateChanged(true);
    EXPECT_EQ("2 (2)", manager.link("eth1").scoresOf(AF_INET).at("lm_m2status").text());
    EXPECT_EQ(2, manager.link("eth1").score(AF_INET));
    const int64_t confirmedAt = manager.link("eth1").scoresOf(AF_INET).at("lm_m2status").getResults().front().time;

    // Further passes leave the entry, the monitors and the file alone.
    manager.link("eth1").monitorsOf(AF_INET)["lm_ping-eth1-ipv4"] = 0x100;
    services.jobs.runHeld();
    clock.advance(1'000'000);
    // Any rewrite of the state file would overwrite this text.
    state.write("lm", "not rewritten");
    for (int pass = 0; pass < 3; ++pass) {
        manager.selectLink(false);
        manager.connectionStateChanged(true);
        EXPECT_EQ(2, manager.link("eth1").score(AF_INET)) << pass;
    }
    EXPECT_EQ(confirmedAt, manager.link("eth1").scoresOf(AF_INET).at("lm_m2status").getResults().front().time);
    EXPECT_EQ("not rewritten", lm());
    EXPECT_EQ(0u, services.jobs.runHeld());

    // Gone with the connection, and the active link's monitors are on
    // again since eth0 could take over.
    services.connect("");
    // Dropping the proof removes the entry and brings the score back to 1. The monitor's low bit
    // is set again beside the marker (0x100 to 0x101), and the only call posted is the enable for
    // eth1.
    manager.connectionStateChanged(false);
    EXPECT_EQ(0u, manager.link("eth1").scoresOf(AF_INET).count("lm_m2status"));
    EXPECT_EQ(1, manager.link("eth1").score(AF_INET));
    EXPECT_EQ(0x101u, manager.link("eth1").monitorsOf(AF_INET).at("lm_ping-eth1-ipv4"));
    services.jobs.runHeld();
    // The lost proof runs a selection too, whose pass switches them on again.
    const std::vector<std::string> calls = services.take(services.monitorCalls);
    EXPECT_EQ(std::set<std::string> {"enable lm_ping-eth1-ipv4"}, std::set<std::string>(calls.begin(), calls.end()));
}

TEST_F(LinkSelectionTest, ProofLostWithTheConnectionHandsOverAtOnce)
{
    start();
    manager.bringUp("eth0", {"192.0.2.10/24"});
    manager.bringUp("eth1", {"198.51.100.10/24"});
    confirm("eth1", 1);
    manager.selectLink(false);
    ASSERT_EQ("eth1", selectedV4()) << "both score 1: priority 5 before 10";
    services.connect("198.51.100.10");
    manager.connectionStateChanged(true);
    // eth1's pings fail from now on while the connection proves it: the tie
    // keeps it.
    confirm("eth0", 2);
    manager.selectLink(false);
    ASSERT_EQ("eth1", selectedV4());
    settle();

    // The connection ends; no monitor result changes after it.
    services.connect("");
    // Without the proof eth1 falls back to 1, and eth0 at 2 takes over in this same call.
    manager.connectionStateChanged(false);
    EXPECT_EQ("eth0", selectedV4());
    EXPECT_EQ(1, infos("LinkManagerBase::do_select switching active port"));
    EXPECT_EQ(1u, services.take(services.selectedForMap).size());
    EXPECT_EQ(1u, services.take(services.published).size());

    // A change that takes no proof away selects nothing.
    settle();
    // With no proof left to lose, nothing is selected or sent.
    manager.connectionStateChanged(false);
    EXPECT_EQ(0, infos("LinkManagerBase::do_select switching active port"));
    EXPECT_TRUE(services.take(services.selectedForMap).empty());
}

TEST_F(LinkSelectionTest, ActiveLinkOfALoneLinkGroupHasItsMonitorsOffWithoutTheConnection)
{
    start({{1, "eth0", 1, 10}});
    Monitorable& eth0 = manager.bringUp("eth0", {"192.0.2.10/24"});
    eth0.monitorsOf(AF_INET)["lm_ping-eth0-ipv4"] = 1;
    manager.selectLink(false);
    // With one link in the group, selection sets its ping monitor to 0 and posts a single disable
    // job.
    EXPECT_EQ(0u, eth0.monitorsOf(AF_INET).at("lm_ping-eth0-ipv4")) << "nothing to fail over to";
    services.jobs.runHeld();
    EXPECT_EQ(std::vector<std::string> {"disable lm_ping-eth0-ipv4"}, services.take(services.monitorCalls));
}

} // namespace
