// The devices-basic feature against a host kept in memory: the saved device
// address, refused settings leaving nodrik.conf and hip0 alone, the activity
// reports on the feature's timer, and which "ip_comms" messages it publishes.
#include "hostnet/DevicesBasicFeature.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "FakeOverlayHost.h"
#include "common/FileUtils.h"
#include "common/KeyValueFile.h"
#include "features/FeatureTimers.h"
#include "support/ChannelConfig.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/PrivateLockDir.h"
#include "support/ProgramPaths.h"

namespace {

using hostnettest::FakeOverlayHost;
using hostnettest::kDeviceConfig;
using testsupport::with;
using Texts = std::vector<std::string>;

using testsupport::kSecond;

// Reads the whole file into a string and ignores readFile's result, so a test can compare the text
// directly with an exact expected string.
std::string readText(const std::string& path)
{
    std::string text;
    FileUtils::readFile(text, path);
    return text;
}

// Members are built in declaration order, so the host exists before the feature that is given it,
// and the fake clock is in place before the feature is constructed; the activity test counts its
// interval from that construction.
class DevicesBasicFeatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Sets up the program's paths; getAppConfPath depends on them, which the assertion below
        // checks before the file is removed.
        testsupport::programPaths();
        confPath = DeviceUtils::getAppConfPath();
        ASSERT_FALSE(confPath.empty());
        FileUtils::removeFile(confPath);
    }
    // Drops the feature's timer before the fixture's members are destroyed, so no timer stays
    // registered for a feature that no longer exists.
    void TearDown() override { removeTimer(&feature); }

    // Hands the parsed channel configuration straight to handleDevicesConfig, without the
    // dispatcher or its "config" type filter.
    void configure(const std::string& text)
    {
        auto config = testsupport::channelConfig(text);
        feature.handleDevicesConfig(*config);
    }
    // The posted status messages handed back as the dispatcher would.
    void deliverPosted()
    {
        // Feeds each status message the feature posted back to it, as the dispatcher would. The
        // list is cleared afterwards so a later call does not deliver the same message twice.
        for (auto& message : host.posted)
            feature.handleIpComms(*message);
        host.posted.clear();
    }

    std::string confPath;
    testsupport::FakeClock clock;
    FakeOverlayHost host;
    DevicesBasicFeaturePluggableImpl feature {host};
};

// The second configure carries the same address, so the saved file must not be replaced.
TEST_F(DevicesBasicFeatureTest, SavesTheDeviceAddressOnlyWhenItChanges)
{
    configure(kDeviceConfig);
    EXPECT_EQ("device_ip=10.9.0.1\ndevice_mask=255.255.255.0\n", readText(confPath));
    // The inode is compared: a replacement file renamed into place would carry a new one, so an
    // unchanged st_ino shows the second configure saved nothing.
    struct stat before;
    ASSERT_EQ(0, stat(confPath.c_str(), &before));
    ASSERT_EQ(0, rename(confPath.c_str(), (confPath + ".old").c_str()));
    ASSERT_EQ(0, rename((confPath + ".old").c_str(), confPath.c_str()));
    configure(kDeviceConfig);
    struct stat after;
    ASSERT_EQ(0, stat(confPath.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino); // not written again
    // After two configures, hip0 holds the LSI and the device address once each.
    EXPECT_EQ((AddressPairList {{"1.0.0.5", "255.0.0.0"}, {"10.9.0.1", "255.255.255.0"}}), host.addresses);
}

TEST_F(DevicesBasicFeatureTest, DeviceAddressWithoutNetmaskIsSavedButNotPutOnHip0)
{
    // with() swaps the netmask fragment for nothing, so the configuration has a device_ip and no
    // device_netmask.
    configure(with(kDeviceConfig, R"(, "device_netmask": "255.255.255.0")", ""));
    EXPECT_EQ("10.9.0.1", getKeyValue(confPath, "device_ip"));
    EXPECT_EQ("", getKeyValue(confPath, "device_mask"));
    // No length to give it: hip0 keeps the LSI alone, and no request goes out
    // with an empty netmask.
    EXPECT_EQ((AddressPairList {{"1.0.0.5", "255.0.0.0"}}), host.addresses);
    // The trailing space matches a request that puts the address followed by another argument.
    for (const std::string& request : host.requests)
        EXPECT_EQ(std::string::npos, request.find("10.9.0.1 ")) << request;
}

TEST_F(DevicesBasicFeatureTest, RefusedSettingsChangeNeitherFileNorInterface)
{
    // The saved file is rewritten before every case. Each case changes one fragment of
    // kDeviceConfig into a bad value: an embedded newline, a /33 suffix, an IPv6 address, a
    // non-contiguous netmask, and an LSI with extra words.
    const std::string saved = "device_ip=10.9.0.7\ndevice_mask=255.255.0.0\n";
    const std::pair<const char*, const char*> cases[] = {
        {R"("device_ip": "10.9.0.1")", R"("device_ip": "10.9.0.1\nlm.debug=true")"},
        {R"("device_ip": "10.9.0.1")", R"("device_ip": "10.9.0.1/33")"},
        {R"("device_ip": "10.9.0.1")", R"("device_ip": "::1")"},
        {"255.255.255.0", "255.0.255.0"},
        {R"("lsi": "1.0.0.5")", R"("lsi": "1.0.0.5 dev lo")"},
    };
    for (const auto& [from, to] : cases) {
        SCOPED_TRACE(to);
        ASSERT_FALSE(FileUtils::writeTextFile(confPath, saved, false).isError());
        // A fresh host and feature for each case, so one refusal leaves no state behind for the
        // next; an empty request list shows nothing reached the interface.
        FakeOverlayHost fresh;
        DevicesBasicFeaturePluggableImpl other(fresh);
        testsupport::LogCapture log;
        auto config = testsupport::channelConfig(with(kDeviceConfig, from, to));
        other.handleDevicesConfig(*config);
        EXPECT_EQ(saved, readText(confPath));
        EXPECT_TRUE(fresh.requests.empty());
        // Each refused case logs exactly one error.
        EXPECT_EQ(1, log.count("ERROR", "RouteMan: refusing configuration with an invalid address"));
    }
}

TEST_F(DevicesBasicFeatureTest, ActivityReportsAtOnceAndOnTimerRunsAfterTheInterval)
{
    // With an empty MAC, the status and the event carry an empty mac.
    host.mac = "";
    configure(with(kDeviceConfig, R"("peer_id": 1,)",
                   R"("peer_id": 1, "device_activity": {"enabled": true, "seconds": 120},)"));
    // Enabling device activity posts one status at once, before any timer run.
    ASSERT_EQ(1u, host.posted.size());
    const JsonMessage& status = *host.posted[0];
    EXPECT_EQ((Texts {"status", "ip_comms", "10.9.0.1", ""}),
              (Texts {status.getString("type"), status.getMsg(), status.getString("ip"), status.getString("mac")}));
    deliverPosted();
    // An event is recorded as "ip mac"; the empty MAC leaves the trailing space.
    EXPECT_EQ((Texts {"10.9.0.1 "}), host.events);

    // Timer runs at 60 s steps: a report only at the first run at least
    // 120 s after construction, then 120 s after that one.
    std::vector<int> reportsAt;
    // Traced: at 60 s nothing is due; at 120 s a report is sent; at 180 s only 60 s have passed
    // since it; at 240 s a report; at 300 s none; at 360 s a report.
    for (int run = 1; run <= 6; ++run) {
        clock.advance(60 * kSecond);
        feature.doPeriodic();
        if (!host.posted.empty())
            reportsAt.push_back(run * 60);
        deliverPosted();
    }
    EXPECT_EQ((std::vector<int> {120, 240, 360}), reportsAt);
}

TEST_F(DevicesBasicFeatureTest, TrafficLogRateSetsTheIntervalUnlessItIsNoNumber)
{
    configure(kDeviceConfig);
    KeyValueMap settings;
    // The second one's microseconds would wrap round to less than a second.
    for (const char* ignored : {"abc", "18446744073710"}) {
        SCOPED_TRACE(ignored);
        settings["zv_traffic_log_rate"] = ignored;
        // Each ignored value is followed by an hour of fake time and a timer run, and nothing may
        // be posted.
        feature.initialize(settings, nullptr);
        clock.advance(3600 * kSecond);
        feature.doPeriodic();
        EXPECT_TRUE(host.posted.empty());
        // The timer is removed so the next initialize starts without one.
        removeTimer(&feature);
    }

    settings["zv_traffic_log_rate"] = "30";
    feature.initialize(settings, nullptr);
    // No clock advance comes before this run, yet a rate of "30" leads to exactly one post.
    feature.doPeriodic();
    EXPECT_EQ(1u, host.posted.size());
}

TEST_F(DevicesBasicFeatureTest, PublishesOnlyItsOwnCheckedStatusMessages)
{
    // kDeviceConfig enables no activity reports, so nothing is posted here.
    configure(kDeviceConfig);
    JsonMessage foreign(R"({"msg":"ip_comms","ip":"10.66.0.1","mac":"02:00:00:00:00:01"})");
    // A status this feature never posted produces no device event.
    feature.handleIpComms(foreign);
    EXPECT_TRUE(host.events.empty());

    // The last MAC digit "G" is not hexadecimal.
    host.mac = "02:00:00:00:00:0G";
    configure(with(kDeviceConfig, R"("peer_id": 1,)", R"("peer_id": 1, "device_activity": {"enabled": true},)"));
    deliverPosted();
    EXPECT_TRUE(host.events.empty()); // a MAC that is not one

    host.mac = "02:00:00:00:00:0a";
    configure(with(kDeviceConfig, R"("peer_id": 1,)", R"("peer_id": 1, "device_activity": {"enabled": true},)"));
    deliverPosted();
    // A lowercase hex MAC is accepted and published together with the device address.
    EXPECT_EQ((Texts {"10.9.0.1 02:00:00:00:00:0a"}), host.events);
}

} // namespace
