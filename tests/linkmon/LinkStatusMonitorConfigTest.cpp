// The link status monitor's folding of a port snapshot into the links.
#include "linkmon/LinkStatusMonitorConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "linkmon/LinkManagerTestWorld.h"

namespace {

using namespace testsupport;

// Each test gets a started link manager world from SetUp, and every call to run() builds a new
// monitor config against that world.
class LinkStatusFixture : public LinkManagerFixture {
protected:
    void SetUp() override { start(); }

    // Parses the monitor's JSON, adding "debug":true when asked, and builds a new Monitor from it.
    // Each call replaces the monitor member, so the previous Monitor is destroyed. A config
    // returned earlier is therefore not used after the next call.
    std::unique_ptr<LinkStatusMonitorConfig> run(bool debug = false)
    {
        std::unique_ptr<JsonNode> config(
            JsonUtil::parse(debug ? R"({"ident":"lm_linkstat","debug":true})" : R"({"ident":"lm_linkstat"})"));
        monitor = std::make_unique<Monitor>("lm_linkstat", *config->asHash());
        return std::make_unique<LinkStatusMonitorConfig>(*monitor, manager);
    }

    std::unique_ptr<Monitor> monitor;
};

// Without a global hash or settings, the period is the integer 60. The "lm_linkstat.freq_s"
// setting of "20" becomes the integer 20, and a "debug" setting adds "debug":true. A global hash
// carrying freq_s wins over the setting, and its value is kept as given, here the string "15".
TEST(LinkStatusConfig, FreqFromGlobalSettingOrDefault)
{
    std::unique_ptr<JsonNode> global(JsonUtil::parse(R"({"freq_s":"15"})"));
    EXPECT_EQ(R"({"ident":"lm_linkstat","internal":true,"params":{"freq_s":60}})",
              LinkStatusMonitorConfig::createConfig(nullptr, {})->toJson());
    EXPECT_EQ(
        R"({"debug":true,"ident":"lm_linkstat","internal":true,"params":{"freq_s":20}})",
        LinkStatusMonitorConfig::createConfig(nullptr, {{"lm_linkstat.freq_s", "20"}, {"debug", "true"}})->toJson());
    EXPECT_EQ(R"({"ident":"lm_linkstat","internal":true,"params":{"freq_s":"15"}})",
              LinkStatusMonitorConfig::createConfig(global->asHash(), {{"lm_linkstat.freq_s", "20"}})->toJson());
}

// The snapshot is never marked filled here. updateMonitorResults then returns false and leaves the
// flags, address, gateway and DNS servers as they were.
TEST_F(LinkStatusFixture, ARunWithoutSnapshotChangesNothing)
{
    Monitorable& eth0 = manager.bringUp("eth0", {"10.0.0.5/24"});
    eth0.gatewayOf(AF_INET) = IpAddr::fromString("10.0.0.1");
    eth0.dnsServersOf(AF_INET).push_back(IpAddr::fromString("10.0.0.53"));
    const uint32_t flags = eth0.getFlags();
    auto status = run();
    EXPECT_FALSE(status->updateMonitorResults(eth0, *monitor));
    EXPECT_EQ(flags, eth0.getFlags());
    EXPECT_EQ(1u, eth0.addressesOf(AF_INET).size());
    EXPECT_TRUE(eth0.gatewayOf(AF_INET).isSet());
    EXPECT_EQ(1u, eth0.dnsServersOf(AF_INET).size());
}

// With filled set and an empty snapshot, eth0 is not listed as an available port. The link goes
// down and loses its addresses, IPv6 gateway and DNS servers. Only the link and the two address
// families show up under CHANGES, although the gateway and DNS changes are logged too.
TEST_F(LinkStatusFixture, APortGoneTakesTheLinkDownAndClearsItsData)
{
    Monitorable& eth0 = manager.bringUp("eth0", {"10.0.0.5/24", "2001:db8::5/64"});
    eth0.gatewayOf(AF_INET6) = IpAddr::fromString("2001:db8::1");
    eth0.dnsServersOf(AF_INET).push_back(IpAddr::fromString("10.0.0.53"));
    auto status = run(true);
    // Marking the snapshot filled stands in for an exec, so the update works on whatever the test
    // puts into the snapshot.
    status->filled = true;
    // Dropping the lines logged during setup leaves only the update's own lines for the comparison
    // below.
    log.clear();
    EXPECT_TRUE(status->updateMonitorResults(eth0, *monitor));
    EXPECT_EQ(0u, eth0.getFlags() & Monitorable::UP);
    EXPECT_EQ(uint32_t(Monitorable::LINK_CHANGE | Monitorable::V4_ADDRESS_CHANGE | Monitorable::V6_ADDRESS_CHANGE),
              eth0.getFlags() & Monitorable::CHANGES);
    EXPECT_FALSE(eth0.hasAddresses(AF_INET) || eth0.hasAddresses(AF_INET6));
    EXPECT_FALSE(eth0.gatewayOf(AF_INET6).isSet());
    EXPECT_TRUE(eth0.dnsServersOf(AF_INET).empty());
    EXPECT_EQ((std::vector<std::string> {
                  "DEBUG lm_linkstat: port_available=true new_link=false",
                  "DEBUG lm_linkstat: link change detected: device=eth0 direction= (up -> down)",
                  "DEBUG lm_linkstat: Address change: family=IPv4 device=eth0",
                  "DEBUG lm_linkstat: Address change: family=IPv6 device=eth0",
                  "DEBUG lm_linkstat: Gateway change: family=IPv6 device=eth0",
                  "DEBUG lm_linkstat: DNS change: family=IPv4 device=eth0",
                  "DEBUG LinkStatusMonitorConfig::updateMonitorResults: updated=true",
              }),
              log.lines());

    // Nothing left to clear: no change.
    eth0.clearChanges();
    auto again = run();
    again->filled = true;
    EXPECT_FALSE(again->updateMonitorResults(eth0, *monitor));
}

TEST_F(LinkStatusFixture, OnlyAddressChangesFlagTheLink)
{
    Monitorable& eth0 = manager.bringUp("eth0", {"10.0.0.5/24"});
    struct Row {
        std::function<void(LinkStatusMonitorConfig::Snapshot&)> fill;
        uint32_t flags;
    };
    const Row rows[] = {
        {[](LinkStatusMonitorConfig::Snapshot& s) { s.addresses[0]["eth0"] = {IpPrefix::fromString("10.0.0.6/24")}; },
         Monitorable::V4_ADDRESS_CHANGE},
        {[](LinkStatusMonitorConfig::Snapshot& s) {
             s.addresses[0]["eth0"] = {IpPrefix::fromString("10.0.0.6/24")};
             s.addresses[1]["eth0"] = {IpPrefix::fromString("2001:db8::6/64")};
         },
         Monitorable::V6_ADDRESS_CHANGE},
        {[](LinkStatusMonitorConfig::Snapshot& s) {
             s.addresses[0]["eth0"] = {IpPrefix::fromString("10.0.0.6/24")};
             s.addresses[1]["eth0"] = {IpPrefix::fromString("2001:db8::6/64")};
             s.gateways[0]["eth0"] = IpAddr::fromString("10.0.0.1");
         },
         0},
    };
    for (const Row& row : rows) {
        auto status = run();
        status->filled = true;
        // Listing the port as available keeps the link up, so only the data that fill puts in the
        // snapshot differs.
        status->snapshot().portAvailable["eth0"] = true;
        row.fill(status->snapshot());
        // Each row's flags are cleared before its update, so the check sees only that row's
        // changes.
        eth0.clearChanges();
        EXPECT_TRUE(status->updateMonitorResults(eth0, *monitor));
        EXPECT_EQ(row.flags, eth0.getFlags() & Monitorable::CHANGES);
    }
    // The gateway from the last row stays on the link after the loop.
    EXPECT_EQ("10.0.0.1", eth0.gatewayOf(AF_INET).toString());
}

// A disabled link whose port is reported available is brought UP. Only the first run counts as a
// change. The second finds the link already up, so it returns false with no link change, while UP
// stays set.
TEST_F(LinkStatusFixture, ADisabledLinkWithItsPortUpChangesOnce)
{
    Monitorable& eth1 = manager.link("eth1");
    eth1.clearFlags(Monitorable::ENABLED);
    for (bool first : {true, false}) {
        auto status = run();
        status->filled = true;
        status->snapshot().portAvailable["eth1"] = true;
        eth1.clearChanges();
        EXPECT_EQ(first, status->updateMonitorResults(eth1, *monitor));
        EXPECT_EQ(first, eth1.linkChanged());
        EXPECT_NE(0u, eth1.getFlags() & Monitorable::UP);
    }
}

} // namespace
