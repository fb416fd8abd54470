// Statistics reporting without a kernel: counters across a counter reset,
// the report of one port, the port object of the device description, and
// the "port_stats" delay.
#include "services/StatsReportingFeature.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "services/SystemFeature.h"

namespace {

TEST(PortCounter, GrowthAndAFreshStart)
{
    // Three updates show it: 3000 from fresh gives delta 3000, and then 5000 gives 2000.
    PortCounter counter;
    counter.update(3000);
    EXPECT_EQ(3000, counter.delta);
    counter.update(5000);
    EXPECT_EQ(2000, counter.delta);
    // The interface was made anew: its counter began again at 0.
    counter.update(1000);
    EXPECT_EQ(1000, counter.delta);
    EXPECT_EQ(6000, counter.total);
    // The same value again gives a delta of 0 and leaves the total unchanged.
    counter.update(1000);
    EXPECT_EQ(0, counter.delta);
    EXPECT_EQ(6000, counter.total);
}

JsonHash reportOf(const StatsPortConfig& port, int64_t now, int64_t last)
{
    // reportStats returns JSON text for an array holding one hash per report.
    const std::string text = StatsReportingFeaturePluggableImpl::reportStats(port, now, last);
    std::unique_ptr<JsonNode> parsed(JsonUtil::parse(text));
    EXPECT_TRUE(parsed && parsed->asArray() && parsed->asArray()->size() == 1) << text;
    JsonHash report;
    // Anything else yields an empty hash, so the getters below fail their expectations.
    if (parsed && parsed->asArray() && parsed->asArray()->size() == 1 && parsed->asArray()->at(0)->asHash())
        report = *parsed->asArray()->at(0)->asHash();
    return report;
}

TEST(StatsReport, OnePortsRecord)
{
    StatsPortConfig port;
    port.name = "hip0";
    port.mac = "02:00:00:00:00:01";
    port.mtu = 1400;
    port.portNumber = 1;
    port.portType = "device";
    port.ip = "10.70.0.1";
    uint64_t stats[RTNL_LINK_STATS_COUNT] = {};
    stats[0] = 7; // rx packets
    stats[3] = 900; // tx bytes
    // One update from zero makes each delta equal to its current value, as with curr_rx_pkts and
    // delta_rx_pkts of 7.
    port.stats.update(stats);

    struct Case {
        int32_t state;
        const char* shown;
    };
    // Only state 1 shows "UP". Both 0 and -1 show "DOWN".
    for (const Case& c : {Case {1, "UP"}, Case {0, "DOWN"}, Case {-1, "DOWN"}}) {
        port.state = c.state;
        // Arguments are in microseconds. 61.5 s minus 1 s is 60.5 s, which delta_time reports as
        // 60 whole seconds.
        const JsonHash report = reportOf(port, 61'500'000, 1'000'000);
        EXPECT_EQ(c.shown, report.getString("IFC_STATE")) << c.state;
        EXPECT_EQ("nodrik_port", report.getString("stat_class"));
        EXPECT_EQ("hip0", report.getString("IFC"));
        EXPECT_EQ(60, report.getLong("delta_time"));
        EXPECT_EQ(1, report.getLong("PORT"));
        EXPECT_EQ("device", report.getString("ROLE"));
        // The address is keyed by the port type, here "device".
        EXPECT_EQ("device", report.getString("IP1_ROLE"));
        EXPECT_EQ("10.70.0.1", report.getString("IP1"));
        EXPECT_EQ(7, report.getLong("curr_rx_pkts"));
        EXPECT_EQ(7, report.getLong("delta_rx_pkts"));
        EXPECT_EQ(900, report.getLong("curr_tx_bytes"));
        EXPECT_EQ(0, report.getLong("delta_tx_pkts"));
    }
}

TEST(StatsReport, PortObject)
{
    StatsPortConfig port;
    port.name = "hip0";
    port.proto = "static";
    port.uciName = "overlay";
    port.portType = "device";
    port.portNumber = 1;
    port.mtu = 1400;
    port.ip = "10.70.0.1";
    std::unique_ptr<JsonHash> object(StatsReportingFeaturePluggableImpl::makePortConfigJSON(port));
    // The configuration is held as JSON text inside a string field, not as a nested object.
    EXPECT_EQ(R"({"ifname":"hip0","proto":"static","uci_name":"overlay"})", object->getString("config"));
    EXPECT_EQ(R"({"device":"10.70.0.1"})", object->getString("ip_data"));
    EXPECT_EQ(1, object->getLong("port_number"));
    EXPECT_EQ(1400, object->getLong("mtu"));
    EXPECT_EQ("hip0", object->getString("iface"));
}

TEST(StatsReport, PortStatsDelay)
{
    StatsReportingFeaturePluggableImpl& feature = statsReportingFeature();
    struct Case {
        const char* settings;
        int64_t micros;
    };
    // The delay is in seconds and stored in microseconds: 300 becomes 300,000,000, and 86400 is
    // the largest value taken. 0, 86401, a string, a negative number, 3e2 and a missing delay all
    // leave the interval at 0.
    for (const Case& c : {Case {R"({"delay":300})", 300'000'000}, Case {R"({"delay":86400})", 86'400'000'000},
                          Case {R"({"delay":0})", 0}, Case {R"({"delay":86401})", 0}, Case {R"({"delay":"300"})", 0},
                          Case {R"({"delay":-300})", 0}, Case {R"({"delay":3e2})", 0}, Case {"{}", 0}}) {
        JsonHash settings;
        ASSERT_TRUE(JsonUtil::parseInto(c.settings, settings));
        feature.configurePortStats(settings);
        EXPECT_EQ(c.micros, feature.intervalMicros()) << c.settings;
    }
    // The feature is shared with the other tests, so its interval is cleared afterwards.
    feature.reset();
}

// The statistics feature is a "System" feature too, but the system feature
// answers to that name whichever of the two registered first.
TEST(StatsRegistration, TheSystemFeatureKeepsItsName)
{
    // Both sides are cast through the same pluggable base to FeatureBase, so the pointers compare
    // as one object.
    EXPECT_EQ(static_cast<FeatureBase*>(static_cast<SystemFeaturePluggable*>(&systemFeature())), findFeature("System"));
    EXPECT_EQ(static_cast<FeatureBase*>(static_cast<StatsReportingFeaturePluggable*>(&statsReportingFeature())),
              findFeature("StatsReporting"));
}

} // namespace
