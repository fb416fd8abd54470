// The platform status reports over real interfaces: two device port groups
// made by the host network manager (a wired and a wifi one, each read in the
// namespace it really got), a port outside every link, and the delta of one
// interface, with the publishes recorded. The same port groups serve the
// multi-device ping monitor, which pings a device of a LAN namespace behind
// the wired one through the test Platform feature.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "common/FileUtils.h"
#include "common/JsonUtil.h"
#include "hostnet/LinuxNetManager.h"
#include "linkmon/MultiDevicePingMonitor.h"
#include "linkmon/NetworkMonitorFeature.h"
#include "support/BackgroundProgram.h"
#include "support/BuildTree.h"
#include "support/ChildProcess.h"
#include "support/KernelNames.h"
#include "support/MonitorTestWorld.h"
#include "support/TestPlatformFeature.h"
#include "support/WaitFor.h"
#include "support/PathVariableDir.h"
#include "support/TempDir.h"

namespace {

using Texts = std::vector<std::string>;

std::string ip(Texts args)
{
    args.insert(args.begin(), "ip");
    return testsupport::runProgram(args).out;
}

class RecordingMonitor final : public NetworkMonitorFeaturePluggableImpl {
public:
    using NetworkMonitorFeaturePluggableImpl::publishDeltaStatus;
    using NetworkMonitorFeaturePluggableImpl::publishPlatformStatus;

    Texts published()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return reports;
    }
    // When each report was published, in the same order.
    std::vector<std::chrono::steady_clock::time_point> publishedAt()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return times;
    }
    std::string channel;

protected:
    bool hasSession() override { return true; }
    bool hasServerCapability(const std::string& path) override { return path == "oru_publish/platform_status"; }
    void publishWithStatusHandler(const std::string& to, JsonNode* data, M2StatusHandler* handler) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        channel = to;
        reports.push_back(data->toJson());
        times.push_back(std::chrono::steady_clock::now());
        // The handler waits for the reply with the connection's own timeout
        // and marks the session failed without one.
        EXPECT_EQ(0, handler->getTimeout());
        EXPECT_TRUE(handler->closesConnectionOnTimeout());
        EXPECT_EQ("", handler->getMessageId());
        delete handler;
        delete data;
    }

private:
    std::mutex mutex;
    Texts reports;
    std::vector<std::chrono::steady_clock::time_point> times;
};

class PlatformStatusSandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string standin = testsupport::sourceDir() + "/tools/firewall-pg-standin";
        ASSERT_TRUE(FileUtils::copyFile(standin, "/etc/firewall.pg").isOk());
        chmod("/etc/firewall.pg", 0755);
        for (const std::string* name : {&wired, &wifi, &spare})
            ip({"link", "add", *name, "type", "veth", "peer", "name", *name + "p"});
        ip({"netns", "add", lan});
        ip({"link", "set", wired + "p", "netns", lan});
        ip({"-n", lan, "addr", "add", "192.168.10.20/24", "dev", wired + "p"});
        ip({"-n", lan, "link", "set", wired + "p", "up"});
        ip({"link", "set", spare + "p", "up"});
        ip({"link", "set", spare, "up"});
        // The spare port carries only a link-local address.
        testsupport::runProgram({"sysctl", "-qw", "net.ipv6.conf." + spare + ".addr_gen_mode=1"});
        ip({"addr", "add", "fe80::1/64", "dev", spare, "nodad"});
        const std::string json = R"({"ports": [
            {"type": "wired", "interfaces": [{"ifname": ")" +
                                 wired + R"("}]},
            {"type": "wifi", "interfaces": [{"ifname": ")" +
                                 wifi + R"("}]},
            {"type": "wired", "interfaces": [{"ifname": ")" +
                                 spare + R"("}]}],
          "links": [{"id": 1, "role": "device", "interfaces": [")" +
                                 wired + R"("]},
                    {"id": 2, "role": "device", "interfaces": [")" +
                                 wifi + R"("]}]})";
        config.write("platform.json", json);
        ASSERT_TRUE(description.load(json));
        NetManagerEnvironment environment = NetManagerEnvironment::system();
        environment.transparentMode = [] { return false; };
        environment.localOverlayAddress = [](int family) {
            return std::string(family == AF_INET6 ? "2001:10::1" : "1.2.3.4");
        };
        manager = std::make_unique<LinuxNetManager>(environment);
        ASSERT_TRUE(manager->configure(description, false));
        // The overlay tap stands in as a veth end.
        ip({"-n", "ovl1", "link", "add", "hip1", "type", "veth", "peer", "name", "hip1p"});
        ip({"-n", "ovl1", "addr", "add", "1.2.3.4/8", "dev", "hipbr1"});
        ip({"-n", "ovl1", "addr", "add", "192.168.10.1/24", "dev", "hipbr1"});
        KeyValueMap settings;
        feature.initialize(settings, nullptr);
        feature.reloadPlatformConfig();
    }
    void TearDown() override
    {
        feature.stop();
        manager->destroyConfig(&description, nullptr);
        for (const std::string* name : {&wired, &wifi, &spare})
            ip({"link", "del", *name});
        ip({"netns", "del", lan});
    }

    // A ping monitor of the configuration for the LAN's device d1, which the
    // port group routes to (the manager's sync would install the route).
    std::unique_ptr<MultiDevicePingMonitor> lanDeviceMonitor(testsupport::RecordingMonitorServices& services,
                                                             const std::string& json)
    {
        ip({"-n", "ovl1", "route", "add", "192.168.10.0/24", "dev", "hipbr1", "proto", "139", "metric", "10"});
        services.channels["nodrik:" + DeviceUtils::getBHI_UID() + ":devices"] =
            R"({"d1": {"ip_priv": "192.168.10.20"}})";
        JsonHash config;
        EXPECT_TRUE(JsonUtil::parseInto(json, config));
        return std::make_unique<MultiDevicePingMonitor>("m1", config);
    }

    // The "status" entries of one published report, and its "delta".
    static std::unique_ptr<JsonNode> parse(const std::string& text)
    {
        return std::unique_ptr<JsonNode>(JsonUtil::parse(text));
    }

    testsupport::ConfigDir config;
    testsupport::StateDir state;
    std::string lan = testsupport::uniqueKernelName("lan");
    std::string wired = testsupport::uniqueKernelName("pw");
    std::string wifi = testsupport::uniqueKernelName("pf");
    std::string spare = testsupport::uniqueKernelName("ps");
    PlatformConfig description;
    std::unique_ptr<LinuxNetManager> manager;
    RecordingMonitor feature;
};

TEST_F(PlatformStatusSandboxTest, FullReportReadsEachPortGroupInItsOwnNamespace)
{
    feature.publishPlatformStatus();
    const Texts reports = feature.published();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("nodrik:" + DeviceUtils::getBHI_UID() + ":oru_publish", feature.channel);
    auto report = parse(reports[0]);
    const JsonNode* status = report->getPath("platform_status");
    ASSERT_NE(nullptr, status) << reports[0];
    EXPECT_FALSE(status->getBool("delta"));
    Texts entries;
    for (const JsonNode* entry : *status->getArray("status"))
        entries.push_back(entry->getString("ifname") + " " + entry->getString("port_type") + " " +
                          entry->get("pg_id")->toJson() + " " +
                          (entry->get("addrs") ? entry->get("addrs")->toJson() : "-"));
    // Without any address no "addrs"; with only a link-local one an empty list.
    // The wifi link's port group is the second one configure made: its names
    // are hipbr2 and hip2 in ovl2, whatever its ordinal among wifi links.
    EXPECT_EQ(
        (Texts {"hipbr1 br_device 1 [{\"lsi\":\"1.2.3.4/8\"},{\"device\":\"192.168.10.1/24\"}]", "hip1 hip 1 -",
                wired + " device 1 []", "hipbr2 br_device 2 -", wifi + " device 2 -", spare + " disabled \"\" []"}),
        entries)
        << reports[0];
    const JsonNode* first = status->getArray("status")->at(0);
    EXPECT_EQ("UP", first->getString("link_state")) << reports[0];
    EXPECT_EQ(17u, first->getString("mac").size());
    EXPECT_EQ(1500, first->getInt("mtu"));
}

TEST_F(PlatformStatusSandboxTest, DeltaReportsOneInterfaceOfALinkOrAPort)
{
    ip({"-n", "ovl1", "link", "set", wired, "down"});
    feature.publishDeltaStatus("ovl1", wired);
    feature.publishDeltaStatus("ovl2", "hipbr2");
    feature.publishDeltaStatus("", spare);
    feature.publishDeltaStatus("", "nosuchif");
    const Texts reports = feature.published();
    ASSERT_EQ(3u, reports.size());
    Texts entries;
    for (const std::string& text : reports) {
        auto report = parse(text);
        const JsonNode* status = report->getPath("platform_status");
        ASSERT_NE(nullptr, status) << text;
        EXPECT_TRUE(status->getBool("delta")) << text;
        ASSERT_EQ(1u, status->getArray("status")->size()) << text;
        const JsonNode* entry = status->getArray("status")->at(0);
        entries.push_back(entry->getString("ifname") + " " + entry->getString("port_type") + " " +
                          entry->getString("link_state"));
    }
    EXPECT_EQ((Texts {wired + " device DN", "hipbr2 br_device DN", spare + " disabled UP"}), entries);
}

// Real pings from ovl1: an answer, then a dropped one reported once the
// event time has passed, then the repair under the same event, then quiet.
TEST_F(PlatformStatusSandboxTest, MultiDevicePingFollowsADeviceBehindThePortGroup)
{
    testsupport::RecordingMonitorServices services;
    testsupport::ScopedPlatformFeature platformFeature(*manager);
    auto monitor = lanDeviceMonitor(services, R"({"ident":"multi_ping","params":{"event_s":0,"max_rtt_ms":1500},
        "monitorable_type":"DeviceGroup","monitorable_ids":["d1"]})");
    // One run; the status of d1 and the published events.
    auto runOnce = [&](std::string& status) {
        const size_t before = services.messages().size();
        MultiDevicePingConfiguration run(*monitor);
        EXPECT_TRUE(run.runnable);
        run.exec();
        status = run.results()->at("d1").status;
        run.update(*monitor);
        if (run.shouldReport())
            run.report(*monitor);
        Texts out;
        for (size_t i = before; i < services.messages().size(); ++i) {
            std::unique_ptr<JsonNode> message(JsonUtil::parse(services.messages()[i].second));
            const JsonNode* event = message->get("monitored_event");
            out.push_back(event ? event->getString("status") + " " + event->getString("event_uid") : "?");
        }
        return out;
    };
    std::string status;
    EXPECT_TRUE(runOnce(status).empty());
    EXPECT_EQ("rtt_ok", status);

    const Texts drop {"ip", "netns", "exec", lan, "iptables", "-w", "-A", "INPUT", "-p", "icmp", "-j", "DROP"};
    ASSERT_EQ(0, testsupport::runProgram(drop).exitStatus);
    // The first failed run opens the event; the next one, 2 s later, reports it.
    EXPECT_TRUE(runOnce(status).empty());
    EXPECT_EQ("timed_out", status);
    const Texts reported = runOnce(status);
    ASSERT_EQ(1u, reported.size());
    EXPECT_EQ(0u, reported[0].find("timed_out ")) << reported[0];

    Texts allow = drop;
    allow[6] = "-D";
    ASSERT_EQ(0, testsupport::runProgram(allow).exitStatus);
    const Texts repaired = runOnce(status);
    ASSERT_EQ(1u, repaired.size());
    EXPECT_EQ("repaired " + reported[0].substr(10), repaired[0]);
    EXPECT_TRUE(runOnce(status).empty());
    EXPECT_EQ("rtt_ok", status);
}

// A member of a port group going down in its namespace: one delta report,
// about 2 s after the last event.
TEST_F(PlatformStatusSandboxTest, ALinkChangeInAPortGroupIsOneDeltaAfterTheQuietPeriod)
{
    feature.refreshNamespaces();
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < settle) {
        feature.doPeriodic();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const size_t before = feature.published().size();
    // The quiet period counts from when the netlink thread recorded the
    // event, some time while `ip` ran: the lower bound counts from before it
    // began, the upper one from after it returned, both to the publication.
    const auto changeBegan = std::chrono::steady_clock::now();
    ip({"-n", "ovl1", "link", "set", wired, "down"});
    const auto changeReturned = std::chrono::steady_clock::now();
    auto deltasOfWired = [&] {
        std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> out;
        const Texts all = feature.published();
        const auto times = feature.publishedAt();
        for (size_t i = before; i < all.size(); ++i)
            if (all[i].find("\"ifname\":\"" + wired + "\"") != std::string::npos)
                out.emplace_back(all[i], times[i]);
        return out;
    };
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            feature.doPeriodic();
            return !deltasOfWired().empty();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20)));
    const auto deltas = deltasOfWired();
    ASSERT_EQ(1u, deltas.size());
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    EXPECT_GE(duration_cast<milliseconds>(deltas[0].second - changeBegan).count(), 1900);
    EXPECT_LT(duration_cast<milliseconds>(deltas[0].second - changeReturned).count(), 5000);
    EXPECT_NE(std::string::npos, deltas[0].first.find("\"delta\":true")) << deltas[0].first;
    EXPECT_NE(std::string::npos, deltas[0].first.find("\"link_state\":\"DN\"")) << deltas[0].first;
}

// An answer slower than "max_rtt_ms" 1500, within the 2 s ping timeout.
TEST_F(PlatformStatusSandboxTest, MultiDevicePingTellsASlowAnswerFromATimeOut)
{
    testsupport::RecordingMonitorServices services;
    testsupport::ScopedPlatformFeature platformFeature(*manager);
    auto monitor = lanDeviceMonitor(services, R"({"params":{"event_s":60,"max_rtt_ms":1500},
        "monitorable_type":"OverlayNetwork","monitorable_ids":["d1"]})");
    testsupport::runProgram({"ip", "netns", "exec", lan, "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"});
    testsupport::BackgroundProgram slowEcho(
        {"ip", "netns", "exec", lan, testsupport::buildDir() + "/tools/slow-echo", "1600"});
    std::string status;
    int32_t rtt = -1;
    // The first runs may come before the responder listens.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            MultiDevicePingConfiguration run(*monitor);
            EXPECT_EQ(1500, run.getMaxRttMs());
            run.exec();
            status = run.results()->at("d1").status;
            rtt = run.results()->at("d1").rtt;
            run.update(*monitor);
            return status != "timed_out";
        },
        std::chrono::seconds(20)));
    EXPECT_EQ("rtt_exceeded", status);
    EXPECT_GE(rtt, 1600);
    EXPECT_LT(rtt, 2000);
}

} // namespace
