// Statistics reporting against the kernel, in the sandbox's own network
// namespace: the overlay port hip0 and a second "hip" link hipx (veth pairs
// whose far ends sit in a peer namespace) and a veth as the underlay. The
// device's ports, the counters reported after pings, the retries without an
// underlay name, the report timer, and reports racing a reload of the ports.
#include "services/StatsReportingFeature.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "device/StatsReportingUnderlay.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/VethNamespace.h"
#include "ReportRecorder.h"

namespace {

using testsupport::VethNamespace;

// The link as `ip` shows it (this namespace's, which /sys does not show).
JsonHash linkShown(const std::string& link)
{
    // `ip -j` prints a JSON array, which must hold exactly one object for the named link.
    const testsupport::ChildResult result = testsupport::runProgram({"ip", "-j", "-s", "link", "show", "dev", link});
    std::unique_ptr<JsonNode> parsed(JsonUtil::parse(result.out));
    JsonHash shown;
    if (parsed && parsed->asArray() && parsed->asArray()->size() == 1 && parsed->asArray()->at(0)->asHash())
        shown = *parsed->asArray()->at(0)->asHash();
    EXPECT_FALSE(shown.isEmpty()) << result.out << result.err;
    return shown;
}

// direction "rx" or "tx", name "packets", "bytes", ...
int64_t counter(const std::string& link, const std::string& direction, const std::string& name)
{
    const JsonHash shown = linkShown(link);
    const JsonNode* stats = shown.getPath("stats64/" + direction);
    // -1 marks a direction missing from "stats64".
    return stats != nullptr ? stats->getLong(name) : -1;
}

void pingFrom(const std::string& address, int count)
{
    const testsupport::ChildResult result =
        testsupport::runProgram({"ping", "-q", "-n", "-c", std::to_string(count), "-i", "0.002", "-W", "2", address});
    // Any lost reply gives a nonzero exit and fails the test at once.
    ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.out << result.err;
}

JsonHash reportOf(const testsupport::PublishedRequest& request)
{
    // Every report goes out as a "health_data" request.
    EXPECT_EQ("health_data", request.type);
    std::unique_ptr<JsonNode> parsed(JsonUtil::parse(request.json));
    EXPECT_TRUE(parsed && parsed->asArray() && parsed->asArray()->size() == 1) << request.json;
    JsonHash report;
    if (parsed && parsed->asArray() && parsed->asArray()->size() == 1 && parsed->asArray()->at(0)->asHash())
        report = *parsed->asArray()->at(0)->asHash();
    return report;
}

// No IPv6 on any link: the counters move only with the test's own pings.
void withoutIpv6(const std::string& netns)
{
    // Written for this namespace here, and for the peer namespace through sysctl run inside it.
    FileUtils::writeTextFile("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1", false);
    FileUtils::writeTextFile("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1", false);
    for (const char* key : {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"})
        VethNamespace::ip({"netns", "exec", netns, "sysctl", "-q", "-w", key});
}

// A veth whose far end, in the peer namespace, answers pings.
void addLink(const VethNamespace& peer, const std::string& name, const std::string& far, const std::string& subnet)
{
    // The far end is created directly in the peer namespace. The local end gets subnet.1/24 and
    // the far end subnet.2/24, and both are brought up.
    VethNamespace::ip({"link", "add", name, "type", "veth", "peer", "name", far, "netns", peer.name()});
    VethNamespace::ip({"addr", "add", subnet + ".1/24", "dev", name});
    VethNamespace::ip({"-n", peer.name(), "addr", "add", subnet + ".2/24", "dev", far});
    VethNamespace::ip({"link", "set", name, "up"});
    VethNamespace::ip({"-n", peer.name(), "link", "set", far, "up"});
}

class StatsReportingSandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        withoutIpv6(peer.name());
        peer.setUp({"10.70.2.1/24"}, {"10.70.2.2/24"}, 1400);
        addLink(peer, "hip0", "ovl0", "10.70.1");
        addLink(peer, "hipx", "ovlx", "10.70.3");
        // Reset before naming the underlay, so ports loaded by an earlier test do not carry over.
        feature.reset();
        StatsReportingFeature::setStatsReportingUnderlay(peer.localName());
    }
    void TearDown() override
    {
        feature.reset();
        StatsReportingFeature::setStatsReportingUnderlay("");
        // Deleting the local end of a veth pair removes its far end too.
        EXPECT_TRUE(testsupport::removeLink("hip0"));
        EXPECT_TRUE(testsupport::removeLink("hipx"));
    }

    JsonHash portConfiguration()
    {
        JsonHash description;
        feature.getPortConfiguration(description);
        return description;
    }

    VethNamespace peer {"st"};
    // Built after `peer` and destroyed before it. Sleeps are only recorded, so the retries cost no
    // real time.
    testsupport::ReportRecorder recorder;
    StatsReportingFeaturePluggableImpl& feature = statsReportingFeature();
};

TEST_F(StatsReportingSandboxTest, TheDevicesPorts)
{
    JsonHash description = portConfiguration();
    const JsonArray* ports = description.getArray("ports");
    ASSERT_NE(nullptr, ports) << description.toJson();
    // Only two ports are loaded, hip0 and the underlay; hipx is not among them.
    ASSERT_EQ(2u, ports->size());
    // The underlay comes first in the array and the overlay second.
    const JsonNode* underlay = ports->at(0);
    const JsonNode* overlay = ports->at(1);

    EXPECT_EQ(R"({"ifname":"hip0","proto":"static","uci_name":"overlay"})", overlay->getString("config"));
    EXPECT_EQ(1, overlay->getLong("port_number"));
    EXPECT_EQ("device", overlay->getString("port_type"));
    EXPECT_EQ(R"({"device":"10.70.1.1"})", overlay->getString("ip_data"));

    const std::string mac = linkShown(peer.localName()).getString("address");
    ASSERT_FALSE(mac.empty());
    EXPECT_EQ("{\"ifname\":\"" + peer.localName() + R"(","proto":"dhcp","uci_name":"underlay"})",
              underlay->getString("config"));
    EXPECT_EQ(2, underlay->getLong("port_number"));
    EXPECT_EQ("shared", underlay->getString("port_type"));
    EXPECT_EQ(peer.localName(), underlay->getString("iface"));
    EXPECT_EQ(mac, underlay->getString("mac"));
    EXPECT_EQ(1400, underlay->getLong("mtu"));
    EXPECT_EQ(R"({"shared":"10.70.2.1"})", underlay->getString("ip_data"));
    // Found at the first attempt, so no retry sleep was taken.
    EXPECT_TRUE(recorder.sleeps().empty());
}

TEST_F(StatsReportingSandboxTest, WithoutAnUnderlayNameThePortsAreGivenUp)
{
    // An empty name, a name followed by a second word, and a link that does not exist all fail the
    // same way.
    for (const std::string& name : {std::string(), peer.localName() + " hipx", std::string("nosuchlink0")}) {
        feature.reset();
        recorder.clear();
        StatsReportingFeature::setStatsReportingUnderlay(name);
        testsupport::LogCapture log;
        JsonHash description = portConfiguration();
        EXPECT_EQ(nullptr, description.get("ports")) << name;
        // Ten attempts, each followed by a 3 s sleep.
        EXPECT_EQ(std::vector<unsigned>(10, 3), recorder.sleeps()) << name;
        bool logged = false;
        for (const auto& record : log.messages())
            if (record.level == "ERROR" && record.text == "failed to determine port configuration") {
                logged = true;
                EXPECT_EQ(std::vector<std::string> {"attempts=10"}, record.params);
            }
        EXPECT_TRUE(logged) << name;
        // Without both ports there is nothing to report.
        feature.reportTrafficStats();
        // Without loaded ports there is nothing to report, so no request is sent.
        EXPECT_TRUE(recorder.requests().empty());
    }
}

TEST_F(StatsReportingSandboxTest, AReportCarriesTheCounterGrowthOfEachPort)
{
    // The ports are loaded before the baseline counters are read.
    ASSERT_NE(nullptr, portConfiguration().get("ports"));
    const int64_t underlayBefore = counter(peer.localName(), "rx", "packets");
    const int64_t overlayBefore = counter("hip0", "rx", "packets");
    pingFrom("10.70.2.2", 50);
    pingFrom("10.70.1.2", 5);
    // Traffic of another "hip" link is none of the overlay's.
    pingFrom("10.70.3.2", 20);

    feature.reportTrafficStats();
    const int64_t underlayGrowth = counter(peer.localName(), "rx", "packets") - underlayBefore;
    const int64_t overlayGrowth = counter("hip0", "rx", "packets") - overlayBefore;
    const std::vector<testsupport::PublishedRequest> requests = recorder.requests();
    // One request per port, with the overlay first.
    ASSERT_EQ(2u, requests.size());
    const JsonHash overlay = reportOf(requests[0]);
    const JsonHash underlay = reportOf(requests[1]);
    EXPECT_EQ("hip0", overlay.getString("IFC"));
    EXPECT_EQ(peer.localName(), underlay.getString("IFC"));
    for (const JsonHash* report : {&overlay, &underlay}) {
        EXPECT_EQ("nodrik_port", report->getString("stat_class"));
        EXPECT_EQ("UP", report->getString("IFC_STATE"));
        EXPECT_NE(nullptr, report->get("delta_time"));
    }
    // At least the 50 pings reach the underlay's far end.
    EXPECT_GE(underlayGrowth, 50);
    EXPECT_EQ(underlayGrowth, underlay.getLong("delta_rx_pkts"));
    EXPECT_EQ(overlayGrowth, overlay.getLong("delta_rx_pkts"));
    // The 20 pings over hipx must not show in hip0's count; only its own 5 do.
    EXPECT_LT(overlay.getLong("delta_rx_pkts"), 20);
    // The current count matches what the kernel shows right after the report.
    EXPECT_EQ(counter("hip0", "tx", "packets"), overlay.getLong("curr_tx_pkts"));
}

TEST_F(StatsReportingSandboxTest, APortDownIsReportedDown)
{
    VethNamespace::ip({"link", "set", "hip0", "down"});
    // A link that is down is still loaded as a port.
    ASSERT_NE(nullptr, portConfiguration().get("ports"));
    feature.reportTrafficStats();
    ASSERT_EQ(2u, recorder.requests().size());
    EXPECT_EQ("DOWN", reportOf(recorder.requests()[0]).getString("IFC_STATE"));
    EXPECT_EQ("UP", reportOf(recorder.requests()[1]).getString("IFC_STATE"));
}

TEST_F(StatsReportingSandboxTest, ReportsFollowTheDelay)
{
    testsupport::FakeClock clock;
    KeyValueMap config;
    // Initialized with an empty configuration and a null second argument.
    feature.initialize(config, nullptr);
    ASSERT_NE(nullptr, portConfiguration().get("ports"));

    JsonHash settings;
    ASSERT_TRUE(JsonUtil::parseInto(R"({"delay":300})", settings));
    feature.configurePortStats(settings);
    clock.advance(290'000'000);
    feature.doPeriodic();
    // At 290 s of the 300 s delay, no report has gone out yet.
    EXPECT_TRUE(recorder.requests().empty());
    clock.advance(10'000'000);
    feature.doPeriodic();
    ASSERT_EQ(2u, recorder.requests().size());
    // Sent at 300 s on the test clock, which delta_time reports.
    EXPECT_EQ(300, reportOf(recorder.requests()[0]).getLong("delta_time"));
    clock.advance(300'000'000);
    feature.doPeriodic();
    // A second round after another 300 s adds two more requests.
    EXPECT_EQ(4u, recorder.requests().size());

    for (const char* off : {R"({"delay":0})", R"({"delay":86401})", R"({"delay":"300"})", "{}"}) {
        recorder.clear();
        ASSERT_TRUE(JsonUtil::parseInto(off, settings));
        feature.configurePortStats(settings);
        // 100,000 s on the test clock passes without a timed report under any of these settings.
        clock.advance(100'000'000'000);
        feature.doPeriodic();
        EXPECT_TRUE(recorder.requests().empty()) << off;
        // A "traffic_stats" message reports all the same.
        feature.reportTrafficStats();
        // An explicit report still sends one request per port.
        EXPECT_EQ(2u, recorder.requests().size()) << off;
    }
}

TEST_F(StatsReportingSandboxTest, ReportsRacingAReloadOfThePorts)
{
    ASSERT_NE(nullptr, portConfiguration().get("ports"));
    std::atomic<bool> done {false};
    std::thread reloader([&] {
        // 200 reloads run on a second thread while the main loop keeps reporting.
        for (int i = 0; i < 200; ++i)
            feature.loadPortConfiguration();
        done = true;
    });
    size_t reports = 0;
    while (!done) {
        feature.reportTrafficStats();
        reports = recorder.requests().size();
    }
    reloader.join();
    for (const testsupport::PublishedRequest& request : recorder.requests()) {
        const JsonHash report = reportOf(request);
        // Every request names one of the two ports, never a third link or a blank.
        EXPECT_TRUE(report.getString("IFC") == "hip0" || report.getString("IFC") == peer.localName()) << request.json;
    }
    // Reports come in pairs, so each report round sent both ports or neither.
    EXPECT_EQ(0u, reports % 2);
}

} // namespace
