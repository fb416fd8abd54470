/*
 * Tests how the link manager announces its selected link. notify gives the plugin (hip traffic)
 * and the map side each their own form, publishUnderlayIPs gives the server the addresses in the
 * form its capabilities allow, and the state file "lm" describes groups and links. Most tests
 * start eth0 alone in group 1, bring it up, select it and settle. The recording services keep what
 * would have been sent, and published() takes it.
 */
#include <gtest/gtest.h>

#include "linkmon/LinkManagerTestWorld.h"
#include "support/FakeClock.h"

namespace {

// With only hip and relay traffic, notify gives the plugin a selection but warns that no link
// suits the map connection.
const char* const kHipRelay = R"({"traffic_types":["hip","relay"]})";

class LinkAnnouncementTest : public testsupport::LinkManagerFixture {
protected:
    // eth0 (port 1, priority 10) with 192.0.2.10/24, alone in group 1, active.
    Monitorable& startWithEth0(const std::string& linkManager,
                               const std::vector<std::string>& addresses = {"192.0.2.10/24"})
    {
        start({{1, "eth0", 1, 10}}, linkManager);
        Monitorable& eth0 = manager.bringUp("eth0", addresses);
        manager.selectLink(false);
        settle();
        return eth0;
    }
    // Takes and clears what was published since the last call, so each check sees only its own
    // call's output.
    std::vector<std::string> published() { return services.take(services.published); }
};

TEST_F(LinkAnnouncementTest, NotifyTellsEachReceiverItsOwnForm)
{
    startWithEth0(kHipRelay);
    manager.notify("", false);
    // The plugin form is JSON plus a newline, with the ip without a prefix and with lm_group.
    // After the switch to "any", the map form keeps the "/24" prefix and has no lm_group, and the
    // plugin gets nothing new.
    EXPECT_EQ((std::vector<std::string> {R"({"msg": "select_underlay","selected":[{"addrfam":"ipv4","iface":"eth0",)"
                                         R"("ip":"192.0.2.10","lm_group":1,"priority":10}]})"
                                         "\n"}),
              services.plugin.texts);
    EXPECT_EQ(1, log.count("WARNING", "no suitable link found for Ostrel connection"));
    EXPECT_TRUE(services.take(services.selectedForMap).empty());
    EXPECT_EQ(1u, services.jobs.runHeld()) << "the features are told afterwards";

    manager.applyConfig("link_manager",
                        std::unique_ptr<JsonNode>(JsonUtil::parse(R"({"traffic_types":["any"]})")).get());
    settle();
    manager.notify("", false);
    EXPECT_EQ(std::vector<std::string> {R"([{"addrfam":"ipv4","iface":"eth0","ip":"192.0.2.10/24","priority":10}])"},
              services.take(services.selectedForMap));
    EXPECT_EQ(1u, services.plugin.texts.size());
}

TEST_F(LinkAnnouncementTest, NotifyTargetChoosesTheReceivers)
{
    startWithEth0(R"({"traffic_types":["any"]})");
    manager.debug = true;
    struct Case {
        std::string target;
        size_t map;
        size_t plugin;
    };
    // Target "hip" reaches only the plugin, "nkm2" only the map, and any other name reaches
    // neither and logs "LM: no addresses" once, with debug on.
    for (const Case& c : std::vector<Case> {{"hip", 0, 1}, {"nkm2", 1, 0}, {"other", 0, 0}}) {
        settle();
        manager.notify(c.target, false);
        EXPECT_EQ(c.map, services.take(services.selectedForMap).size()) << c.target;
        EXPECT_EQ(c.plugin, services.plugin.texts.size()) << c.target;
        EXPECT_EQ(c.map + c.plugin == 0 ? 1 : 0, log.count("DEBUG", "LM: no addresses")) << c.target;
    }
}

TEST_F(LinkAnnouncementTest, PublishesWhatTheServerTakes)
{
    Monitorable& eth0 = startWithEth0(kHipRelay);
    // With the underlay_ips capability the server gets a list with active, ipv6, port number and
    // priority, and a set NAT address replaces the link's own. Without the capability it gets the
    // single underlay_ip. Clearing PUBLISH stops publishing and logs a DEBUG line.
    services.capabilities.insert("oru_publish/underlay_ips");
    manager.publishUnderlayIPs(false);
    EXPECT_EQ((std::vector<std::string> {R"({"underlay_ips":[{"active":true,"ip":"192.0.2.10","ipv6":false,)"
                                         R"("port_number":"1","priority":10}]})"}),
              published());

    eth0.natAddressOf(AF_INET) = IpAddr::fromString("203.0.113.5");
    manager.publishUnderlayIPs(false);
    EXPECT_EQ((std::vector<std::string> {R"({"underlay_ips":[{"active":true,"ip":"203.0.113.5","ipv6":false,)"
                                         R"("port_number":"1","priority":10}]})"}),
              published());

    services.capabilities.clear();
    manager.publishUnderlayIPs(false);
    EXPECT_EQ(std::vector<std::string> {R"({"underlay_ip":"203.0.113.5"})"}, published());

    eth0.clearFlags(Monitorable::PUBLISH);
    manager.publishUnderlayIPs(false);
    EXPECT_TRUE(published().empty());
    EXPECT_EQ(1, log.count("DEBUG", "Not publishing IPs for selected link (publish = false)"));
    // Across all four publishes this ERROR appears exactly once.
    EXPECT_EQ(1, log.count("ERROR", "Ostrel does not support IPv6 but I have no IPv4 address to publish"));
}

TEST_F(LinkAnnouncementTest, ServerWithoutIpv6GetsNothingFromAnIpv6OnlyLink)
{
    startWithEth0(kHipRelay, {"2001:db8::10/64"});
    // Without the underlay_ips capability an IPv6-only link publishes nothing and logs an ERROR;
    // with it, the IPv6 address goes out with ipv6 true.
    manager.publishUnderlayIPs(false);
    EXPECT_TRUE(published().empty());
    EXPECT_EQ(1, log.count("ERROR", "Ostrel does not support IPv6 but I have no IPv4 address to publish"));

    services.capabilities.insert("oru_publish/underlay_ips");
    manager.publishUnderlayIPs(false);
    EXPECT_EQ((std::vector<std::string> {R"({"underlay_ips":[{"active":true,"ip":"2001:db8::10","ipv6":true,)"
                                         R"("port_number":"1","priority":10}]})"}),
              published());
}

TEST_F(LinkAnnouncementTest, StateFileOfAGroupWithoutLinksIsWrittenOnlyAfterAChange)
{
    // A group with no interface still appears in the state file with no selection for either
    // family.
    start({{1, "", 0, 0}}, kHipRelay);
    EXPECT_EQ("enabled=true\n\nlink group: 1\ntraffic_class=hip,relay\nselected[4]=none\nselected[6]=none\n", lm());

    // Marks the file, so a rewrite is visible: the same configuration leaves it alone, and a
    // changed traffic type rewrites it.
    state.write("lm", "not rewritten");
    manager.applyConfig("link_manager", std::unique_ptr<JsonNode>(JsonUtil::parse(kHipRelay)).get());
    EXPECT_EQ("not rewritten", lm());
    manager.applyConfig("link_manager",
                        std::unique_ptr<JsonNode>(JsonUtil::parse(R"({"traffic_types":["map"]})")).get());
    EXPECT_NE(std::string::npos, lm().find("traffic_class=map\n")) << lm();
}

TEST_F(LinkAnnouncementTest, StateFileDescribesEveryLink)
{
    testsupport::FakeClock clock; // failures at 1970-01-12T13:46:40Z
    start({{1, "eth0", 1, 10}, {1, "eth1", 2, 5}}, kHipRelay);
    Monitorable& eth0 = manager.bringUp("eth0", {"192.0.2.10/24"});
    eth0.natAddressOf(AF_INET) = IpAddr::fromString("203.0.113.5");
    // 1 and 0 show in mon_ids as (e) and (d).
    eth0.monitorsOf(AF_INET)["lm_ping-eth0-ipv4"] = 1;
    eth0.monitorsOf(AF_INET6)["lm_ping-eth0-ipv6"] = 0;
    eth0.scoresOf(AF_INET)["lm_ping-eth0-ipv4"].setScore(2);
    eth0.scoresOf(AF_INET)["lm_ping-eth0-ipv4"].addResult(MonitorResult("lm_ping-eth0-ipv4", 2));
    manager.selectLink(false);
    {
        // externalize is called while holding the manager's mutex.
        std::lock_guard<std::mutex> guard(manager.mutex);
        manager.externalize();
    }
    // Links are keyed by port number. Only the up eth0 is selected, and only for IPv4. eth1, never
    // up, is marked failed, with failed_since taken from the fake clock.
    EXPECT_EQ("enabled=true\n"
              "\n"
              "link group: 1\n"
              "traffic_class=hip,relay\n"
              "selected[4]=1\n"
              "selected[6]=none\n"
              "1=eth0/192.0.2.10/24 \n"
              "1.state=0x100f,prio:10,enabled:1,up:1,failed:0,ok_v4:1,ok_v6:1\n"
              "1.score[4]=2\n"
              "1.score[6]=0\n"
              "1.ip_nat[4]=203.0.113.5\n"
              "1.mon_ids[4]=lm_ping-eth0-ipv4(e) \n"
              "1.lm_ping-eth0-ipv4.score[4]=2 (2)\n"
              "1.mon_ids[6]=lm_ping-eth0-ipv6(d) \n"
              "2=eth1/\n"
              "2.state=0x1401,prio:5,enabled:1,up:0,failed:1,ok_v4:0,ok_v6:0\n"
              "2.score[4]=0\n"
              "2.score[6]=0\n"
              "2.mon_ids[4]=\n"
              "2.mon_ids[6]=\n"
              "2.failed_since=1970-01-12T13:46:40Z\n",
              lm());
}

} // namespace
