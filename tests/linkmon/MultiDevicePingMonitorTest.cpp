// The multi-device ping monitor without a Platform feature: which devices it
// watches, its refusals, and the event cycle of devices without a route on
// an injected clock.
#include <gtest/gtest.h>

#include "linkmon/MultiDevicePingMonitor.h"
#include "support/ChannelConfig.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/MonitorTestWorld.h"

namespace {

using Texts = std::vector<std::string>;

class MultiDevicePingMonitorTest : public ::testing::Test {
protected:
    MultiDevicePingMonitorTest()
    {
        // These are the device records the monitor looks up by id. Only d1, d2 and 3 hold a single
        // IPv4 host address; bad, net (a /24), v6 and num (a number, not text) do not.
        services.channels["nodrik:" + testsupport::useTestDeviceIdentity() + ":devices"] = R"({
          "d1": {"ip_priv": "192.168.10.20"}, "d2": {"ip_priv": "192.168.10.21/32"}, "3": {"ip_priv": "10.0.0.3"},
          "bad": {"ip_priv": "x"}, "net": {"ip_priv": "192.168.10.0/24"}, "v6": {"ip_priv": "fd00::1"},
          "num": {"ip_priv": 7}})";
    }
    static std::unique_ptr<MultiDevicePingMonitor> make(const std::string& json)
    {
        JsonHash config;
        EXPECT_TRUE(JsonUtil::parseInto(json, config));
        // Every monitor here gets the id m1, which the published events carry as event_monitor_id.
        return std::make_unique<MultiDevicePingMonitor>("m1", config);
    }
    // One run as the manager makes it; the published events.
    Texts runOnce(MultiDevicePingMonitor& monitor)
    {
        // Messages already recorded are skipped, so only this run's events are returned.
        const size_t before = services.messages().size();
        MultiDevicePingConfiguration run(monitor);
        // exec runs only when the configuration is runnable, but update always runs, and report
        // runs only when shouldReport says so.
        if (run.runnable)
            run.exec();
        run.update(monitor);
        if (run.shouldReport())
            run.report(monitor);
        Texts out;
        const auto messages = services.messages();
        for (size_t i = before; i < messages.size(); ++i)
            out.push_back(messages[i].second);
        return out;
    }

    testsupport::StateDir state;
    testsupport::RecordingMonitorServices services;
};

// The ids mix an integer 3, a repeated d1, unusable devices and an id with no record.
const char* const kConfig = R"({"ident":"multi_ping","params":{"freq_s":10,"event_s":60,"max_rtt_ms":1500},
  "monitorable_type":"DeviceGroup","monitorable_ids":["d1","d2",3,"d1","bad","net","v6","num","absent"]})";

TEST_F(MultiDevicePingMonitorTest, WatchesEachListedDeviceWithAnIpv4HostAddressOnce)
{
    auto monitor = make(kConfig);
    MultiDevicePingConfiguration run(*monitor);
    EXPECT_TRUE(run.runnable);
    EXPECT_EQ(1500, run.getMaxRttMs());
    ASSERT_NE(nullptr, run.results());
    Texts watched;
    for (const auto& [id, result] : *run.results())
        watched.push_back(id + "=" + result.ip);
    // Three devices are watched, each once: the integer 3 matches record "3", the duplicate d1 is
    // dropped, d2's /32 is stripped, and the rest are left out.
    EXPECT_EQ((Texts {"3=10.0.0.3", "d1=192.168.10.20", "d2=192.168.10.21"}), watched);
}

TEST_F(MultiDevicePingMonitorTest, PingWaitOutlastsEveryThresholdUpToTheLargest)
{
    const struct {
        const char* maxRttMs;
        int32_t seconds;
    } cases[] = {
        {"999", 1}, {"1500", 2}, {"1073741823", 1073742}, {"2147482647", 2147483}, {"2147483647", 2147484},
    };
    // Each expected wait is the first whole second above the threshold: 999 ms gives 1 s, 1500 ms
    // gives 2 s, and 2147483647 ms, the int32_t maximum, gives 2147484 s.
    for (const auto& c : cases) {
        auto monitor = make(std::string(R"({"params":{"max_rtt_ms":)") + c.maxRttMs +
                            R"(},"monitorable_type":"DeviceGroup","monitorable_ids":["d1"]})");
        MultiDevicePingConfiguration run(*monitor);
        EXPECT_EQ(c.seconds, run.pingTimeoutSeconds()) << c.maxRttMs;
    }
}

TEST_F(MultiDevicePingMonitorTest, RefusesConfigurationsItCannotRun)
{
    struct Case {
        std::string config;
        const char* level;
        const char* message;
        bool monitorValid;
    } cases[] = {
        {R"({"params":{"event_s":60},"monitorable_type":"DeviceGroup","monitorable_ids":["d1"]})", "WARNING",
         "missing params/max_rtt_ms value in monitor config", false},
        {R"({"params":{"max_rtt_ms":"1500"},"monitorable_type":"DeviceGroup","monitorable_ids":["d1"]})", "WARNING",
         "missing params/max_rtt_ms value in monitor config", false},
        {R"({"params":{"max_rtt_ms":1500},"monitorable_type":"Site","monitorable_ids":["d1"]})", "ERROR",
         "unsupported monitorable_type", true},
        {R"({"params":{"max_rtt_ms":1500},"monitorable_type":"OverlayNetwork","monitorable_ids":["bad","net"]})",
         "DEBUG", "MultiDevicePingMonitor invalid: no device results", true},
    };
    for (const Case& c : cases) {
        // Capturing at DEBUG level lets the no-device message be counted along with the warnings
        // and errors; each must appear exactly once.
        testsupport::LogCapture log(BasicLog::DEBUG);
        auto monitor = make(c.config);
        MultiDevicePingConfiguration run(*monitor);
        EXPECT_FALSE(run.runnable) << c.config;
        EXPECT_EQ(1, log.count(c.level, c.message)) << c.config;
        // A missing or non-numeric max_rtt_ms makes the monitor invalid, while an unsupported type
        // or a list with no usable device only stops this run.
        EXPECT_EQ(c.monitorValid, monitor->valid) << c.config;
    }
}

TEST_F(MultiDevicePingMonitorTest, WithoutAPlatformEveryDeviceIsNoRouteAndReportedAfterTheEventTime)
{
    testsupport::FakeClock clock;
    auto monitor = make(kConfig);
    // Nothing is sent on the first run, nor when exactly event_s (60 s) has passed; one second
    // more brings the event.
    EXPECT_TRUE(runOnce(*monitor).empty());
    clock.advance(60'000'000);
    EXPECT_TRUE(runOnce(*monitor).empty());
    clock.advance(1'000'000);
    std::string uid;
    for (int run = 0; run < 2; ++run) {
        const Texts events = runOnce(*monitor);
        ASSERT_EQ(1u, events.size()) << run;
        std::unique_ptr<JsonNode> message(JsonUtil::parse(events[0]));
        const JsonNode* event = message->get("monitored_event");
        ASSERT_NE(nullptr, event) << events[0];
        // Only one event is published: device 3 comes first, and the other two devices ride along
        // in more_events.
        EXPECT_EQ("3", event->getString("device_id"));
        EXPECT_EQ("no_route", event->getString("status"));
        EXPECT_EQ("m1", event->getString("event_monitor_id"));
        EXPECT_EQ(-1, event->getInt("rtt"));
        ASSERT_NE(nullptr, event->getArray("more_events")) << events[0];
        EXPECT_EQ(2u, event->getArray("more_events")->size());
        if (run == 0)
            uid = event->getString("event_uid");
        // The 32-character uid stays the same when the event is published again one freq_s period
        // (10 s) later.
        EXPECT_EQ(32u, uid.size());
        EXPECT_EQ(uid, event->getString("event_uid"));
        clock.advance(10'000'000);
    }
}

} // namespace
