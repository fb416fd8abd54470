// The HIP options: the relay probe interval written into hip.conf with one
// restart per change, the port range, the plug-in messages; and the system
// feature's allowed clock drift.
#include "services/HipConfigFeature.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/KeyValueFile.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigMsgDirectWriter.h"
#include "services/SystemFeature.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/RecordingQueue.h"
#include "support/TempDir.h"

namespace {

class HipConfigFeatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // hip.conf is created in this temporary folder, and the assertions read it back from
        // there, so the feature's file paths must point here before any test step runs.
        paths.pointAt(dir.path());
        // Restarts are recorded by name rather than carried out, so tests can count them.
        DeviceUtils::setRestartHook([this](const std::string& what) { restarts.push_back(what); });
        HipConfigMsgDirectWriter::setHandler(&plugin);
    }
    void TearDown() override
    {
        // The hooks are cleared here because they point at this fixture's members, which die with
        // it.
        HipConfigMsgDirectWriter::setHandler(nullptr);
        DeviceUtils::setRestartHook(nullptr);
    }

    testsupport::TempDir dir;
    testsupport::PointedPaths paths;
    testsupport::RecordingQueue plugin;
    std::vector<std::string> restarts;
    // Bound when the fixture is built, before SetUp runs; every test in this fixture drives the
    // object that hipConfigFeature() returns.
    HipConfigFeaturePluggableImpl& feature = hipConfigFeature();
};

TEST_F(HipConfigFeatureTest, RelayProbeIntervalIsWrittenAndRestartsOncePerChange)
{
    const std::string conf = dir.write("hip.conf", "udp_port=10500\n");
    testsupport::LogCapture log;
    feature.configureRelayProbeInterval(5);
    feature.configureRelayProbeInterval(-1);
    // 5 is rejected just as -1 is, while 0 and 6 are accepted below.
    EXPECT_EQ(2, log.count("ERROR",
                           "Invalid relay probe interval has been received from ostrel hip options. Will be ignored."));
    // With no relay_probe_interval key in the file, 0 writes nothing and restarts nothing.
    feature.configureRelayProbeInterval(0);
    EXPECT_EQ("udp_port=10500\n", testsupport::readFile(conf));
    EXPECT_TRUE(restarts.empty());

    feature.configureRelayProbeInterval(6);
    EXPECT_EQ("6", getKeyValue(conf, "relay_probe_interval"));
    EXPECT_EQ(1u, restarts.size());
    // The same value a second time changes nothing, so there is no second restart.
    feature.configureRelayProbeInterval(6);
    EXPECT_EQ(1u, restarts.size());

    // The file is changed behind the feature's back. The next call compares against the file: 0
    // differs from 30, so 0 is written, udp_port is kept, and a restart follows.
    setKeyValue(conf, "relay_probe_interval", "30");
    feature.configureRelayProbeInterval(0);
    EXPECT_EQ("0", getKeyValue(conf, "relay_probe_interval"));
    EXPECT_EQ("10500", getKeyValue(conf, "udp_port"));
    // Two restarts in all, one for 6 and one for 0.
    EXPECT_EQ((std::vector<std::string> {"hip", "hip"}), restarts);
}

TEST_F(HipConfigFeatureTest, PortOutsideItsRangeIsDroppedAndTheOtherOptionsReachThePlugin)
{
    testsupport::LogCapture log;
    feature.configureHipPort(65536);
    feature.configureHipPort(-1);
    // 0 too: the plug-in takes no port 0 either.
    feature.configureHipPort(0);
    EXPECT_EQ(3, log.count("ERROR", "Invalid port has been received from ostrel hip options. Will be ignored."));
    feature.configureHipPort(1);
    feature.configureHipPort(65535);
    feature.setEspEncryption("aes-128-gcm");
    feature.configureRelay(true);
    feature.setLsiPrefix("1.0.0.0");
    feature.setOruVersion("2.2");
    // The three rejected ports send nothing. The six messages are ports 1 and 65535, then the four
    // other options, in the order they were called.
    ASSERT_EQ(6u, plugin.texts.size());
    EXPECT_NE(std::string::npos, plugin.texts[0].find(R"("set_hip_port", "portnum": 1 )")) << plugin.texts[0];
    EXPECT_NE(std::string::npos, plugin.texts[1].find("65535")) << plugin.texts[1];
    EXPECT_NE(std::string::npos, plugin.texts[2].find(R"("reboot": true)")) << plugin.texts[2];
    EXPECT_NE(std::string::npos, plugin.texts[2].find(R"("aes-128-gcm")")) << plugin.texts[2];
    EXPECT_NE(std::string::npos, plugin.texts[3].find("set_relay_enabled")) << plugin.texts[3];
    EXPECT_NE(std::string::npos, plugin.texts[4].find("1.0.0.0")) << plugin.texts[4];
    EXPECT_NE(std::string::npos, plugin.texts[5].find("oru_version")) << plugin.texts[5];
}

TEST(SystemFeatureTest, MaximumTimeDriftOutsideOneToAnHourIsTheDefault)
{
    SystemFeaturePluggableImpl& feature = systemFeature();
    // 3601, 0, -5 and abc fall back to 10. "60s" reads as 60, so text after the leading digits is
    // ignored. The bounds 1 and 3600 are kept.
    const std::pair<const char*, uint32_t> cases[] = {{"3600", 3600}, {"3601", 10}, {"0", 10}, {"-5", 10},
                                                      {"abc", 10},    {"60s", 60},  {"1", 1}};
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        KeyValueMap config {{"max_time_drift_secs", value}};
        // Each pass initializes the same object again, with no second argument, so every case
        // replaces the value the previous one set.
        feature.initialize(config, nullptr);
        EXPECT_EQ(expected, feature.maxTimeDriftSeconds());
    }
    EXPECT_FALSE(feature.getHostname().empty());
}

} // namespace
