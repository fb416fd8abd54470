// The factory reset feature with the recording stand-ins: a request arms
// the marker, the next timer run tells the server, clears what the server
// and the user configured and the customer identity, runs the scripts in
// order, writes the marker's final content before the daemon restarts, and
// reboots when asked; the marker's words decide between a reset, a report
// again and nothing.
#include "services/FactoryResetFeature.h"

#include <unistd.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "common/JsonMessage.h"
#include "features/FeatureTimers.h"
#include "features/HipService.h"
#include "support/LogCapture.h"
#include "ApplianceRecorder.h"

namespace {

using Lines = std::vector<std::string>;

// The system status indication, which no feature of this system shows.
class RecordingStatus : public SystemStatusFeaturePluggable {
public:
    // Keeps every call in order as a (code, on) pair, so a test can compare the exact sequence the
    // feature raised or cleared.
    void setSystemState(int32_t code, bool on) override { states.emplace_back(code, on); }
    std::vector<std::pair<int32_t, bool>> states;
};
// A single instance shared by every test; SetUp enables it and clears its list and TearDown
// disables it, so each test sees only the calls it caused.
RecordingStatus statusIndication;

// Matches a marker that carries a UTC timestamp in ISO-8601 form to the second, then a newline.
// Tests expect it only after the server confirmed; otherwise the marker keeps its plain words.
const std::regex kStampedMarker("reset \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n");

class FactoryResetFeatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears any request the feature still holds, such as the keystore or the clear-identity
        // flag, both before and after each test.
        feature.forget();
        statusIndication.setEnabled(true);
        statusIndication.states.clear();
    }
    void TearDown() override
    {
        statusIndication.setEnabled(false);
        feature.forget();
    }

    // Reads the marker under the recorder's config directory. It holds a single newline right
    // after a request and "reset\n" or a stamped line after a timer run.
    std::string marker() const { return testsupport::readFile(recorder.config("factory_reset")); }
    // Writes the marker directly, as a hand edit would, so doPeriodic can be driven without a
    // request.
    void writeMarker(const std::string& text) const { recorder.dir.write("factory_reset", text); }
    // Wraps the text in a JsonMessage and calls the same handler that requests are routed to.
    void request(const std::string& json) { feature.handleFactoryResetRequest(JsonMessage(json)); }
    // What the server and the user configured, and the customer identity.
    void configureDevice() const
    {
        // One of these names, the .conf file, is expected to survive the reset. The others are
        // expected to be gone afterwards.
        for (const char* name : {"mapconfig.static", "customer.key", "customer.pem", "customer.req", "m2_cache",
                                 "customer-certs/Customer-CA-Chain.pem", "peer_certs/peer1.pem", "nodrik.conf"})
            recorder.dir.write(name, "x");
        // Gives the user firewall file real content, so the test can see the reset rewrite it to a
        // single newline.
        recorder.dir.write("root/etc/firewall.user", "iptables -A INPUT -j DROP\n");
    }

    testsupport::ApplianceRecorder recorder;
    FactoryResetFeaturePluggableImpl& feature = factoryResetFeature();
};

TEST_F(FactoryResetFeatureTest, ARequestIsCarriedOutByTheNextTimerRun)
{
    // Runs the same flow with and without the server's confirmation; only the marker's final
    // content should differ.
    for (const bool confirmed : {true, false}) {
        SCOPED_TRACE(confirmed ? "server confirmed" : "no answer");
        feature.forget();
        recorder.clearCalls();
        recorder.serverConfirms = confirmed;
        configureDevice();

        // The request only arms the reset. The marker becomes a single newline and the flags are
        // kept, but no script runs before the next doPeriodic.
        request(R"({"msg": "factory reset", "keystore": "file", "clear_identity": true})");
        EXPECT_EQ("\n", marker());
        EXPECT_TRUE(feature.clearIdentity());
        EXPECT_EQ("file", feature.keystore());
        EXPECT_TRUE(recorder.calls().empty());

        feature.doPeriodic();
        for (const char* name : {"mapconfig.static", "customer.key", "customer.pem", "customer.req", "customer-certs",
                                 "m2_cache", "peer_certs"})
            EXPECT_FALSE(FileUtils::fileExists(recorder.config(name))) << name;
        EXPECT_TRUE(FileUtils::fileExists(recorder.config("nodrik.conf")));
        EXPECT_EQ("\n", testsupport::readFile(recorder.root("/etc/firewall.user")));
        EXPECT_EQ("\n", testsupport::readFile(recorder.root("/etc/firewall.overlay")));
        // The server is told first and blocks, and the session ends before anything is cleared.
        // With clear_identity set, the reboot with its clear-identity argument comes last, after
        // the reconnect.
        EXPECT_EQ((Lines {"publishFactoryReset blocking", "disconnect ending", "clearCache",
                          "firewall-config.sh disable", "/etc/init.d/firewall restart", "network_defaults.sh",
                          "connect", "reboot.sh factory_reset_clear_identity"}),
                  recorder.calls());
        // A confirmed reset stamps the marker; without confirmation it stays "reset\n", so a later
        // run reports to the server again.
        if (confirmed)
            EXPECT_TRUE(std::regex_match(marker(), kStampedMarker)) << marker();
        else
            EXPECT_EQ("reset\n", marker());
        EXPECT_EQ((std::vector<std::pair<int32_t, bool>> {{8, true}}), statusIndication.states);
        statusIndication.states.clear();

        // The feature's own write is no new request.
        recorder.clearCalls();
        // The marker now holds the feature's own words, so this run must find nothing to do.
        feature.doPeriodic();
        EXPECT_TRUE(recorder.calls().empty());
    }
}

TEST_F(FactoryResetFeatureTest, TheMarkerIsFinalBeforeTheDaemonRestartsAndTheRestartComesLast)
{
    // hip.conf differs from its default and a user copy exists, so the test can see the default
    // put back and the user copy removed.
    recorder.dir.write("hip.conf.default", "hip_port=10500\n");
    recorder.dir.write("hip.conf", "hip_port=20000\n");
    recorder.dir.write("hip.conf.user", "hip_port=20000\n");
    recorder.serverConfirms = false;
    request(R"({"msg": "factory reset"})");
    feature.doPeriodic();

    // The recorder saved the marker's content at the moment the restart was called, so the marker
    // must already be final by then.
    EXPECT_EQ("reset\n", recorder.markerAtRestart);
    const Lines calls = recorder.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("restart hip", calls.back());
    // The restart is the last call and happens exactly once.
    EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "restart hip"));
    EXPECT_EQ("hip_port=10500\n", testsupport::readFile(recorder.config("hip.conf")));
    EXPECT_FALSE(FileUtils::fileExists(recorder.config("hip.conf.user")));

    // An HA configuration asks for the restart too, and stays.
    feature.forget();
    recorder.clearCalls();
    recorder.serverConfirms = true;
    // With an HA configuration present and clear_identity false, the restart is still requested
    // and ha.conf is left in place.
    recorder.dir.write("ha.conf", "x");
    request(R"({"msg": "factory reset", "clear_identity": false})");
    feature.doPeriodic();
    EXPECT_TRUE(std::regex_match(recorder.markerAtRestart, kStampedMarker)) << recorder.markerAtRestart;
    EXPECT_EQ("restart hip", recorder.calls().back());
    EXPECT_TRUE(FileUtils::fileExists(recorder.config("ha.conf")));
}

TEST_F(FactoryResetFeatureTest, TheMarkersWordsDecideBetweenResetReportAndNothing)
{
    struct Case {
        const char* marker;
        bool confirmed;
        Lines calls;
        const char* after; // nullptr: stamped
    };
    // A marker whose words start with "reset" makes the run report again without clearing
    // anything, and confirmation then stamps it. A marker that is already stamped means done: no
    // calls, and the marker stays unchanged.
    const Case cases[] = {
        {"reset\n", true, {"publishFactoryReset blocking", "disconnect ending", "connect"}, nullptr},
        {"reset\n", false, {"publishFactoryReset blocking", "disconnect ending", "connect"}, "reset\n"},
        {"reset now by hand\n",
         false,
         {"publishFactoryReset blocking", "disconnect ending", "connect"},
         "reset now by hand\n"},
        {"reset now by hand\n", true, {"publishFactoryReset blocking", "disconnect ending", "connect"}, nullptr},
        {"reset 2026-01-01T00:00:00Z\n", true, {}, "reset 2026-01-01T00:00:00Z\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker);
        feature.forget();
        recorder.clearCalls();
        statusIndication.states.clear();
        recorder.serverConfirms = c.confirmed;
        recorder.dir.write("mapconfig.static", "x");
        writeMarker(c.marker);
        feature.doPeriodic();
        EXPECT_EQ(c.calls, recorder.calls());
        // These runs only report, so the configuration written before each run survives.
        EXPECT_TRUE(FileUtils::fileExists(recorder.config("mapconfig.static")));
        if (c.after != nullptr)
            EXPECT_EQ(c.after, marker());
        else
            EXPECT_TRUE(std::regex_match(marker(), kStampedMarker)) << marker();
        EXPECT_EQ((std::vector<std::pair<int32_t, bool>> {{8, true}}), statusIndication.states);
    }

    // Deleting the marker clears the status once; nothing else happens.
    recorder.clearCalls();
    statusIndication.states.clear();
    // Removing the marker turns the status off once; the second run sees no change and adds
    // nothing.
    FileUtils::removeFile(recorder.config("factory_reset"));
    feature.doPeriodic();
    feature.doPeriodic();
    EXPECT_EQ((std::vector<std::pair<int32_t, bool>> {{8, false}}), statusIndication.states);
    EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(FactoryResetFeatureTest, ASecondRequestAfterACompletedResetResetsAgain)
{
    // The first reset leaves a stamped marker; a new request must arm it again even though the
    // marker says done.
    request(R"({"msg": "factory reset"})");
    feature.doPeriodic();
    ASSERT_TRUE(std::regex_match(marker(), kStampedMarker));
    recorder.dir.write("mapconfig.static", "x");
    recorder.clearCalls();

    request(R"({"msg": "factory reset"})");
    feature.doPeriodic();
    EXPECT_FALSE(FileUtils::fileExists(recorder.config("mapconfig.static")));
    // Index 2 is clearCache in the full order, after publish and disconnect, which shows the whole
    // reset ran and not just a report.
    EXPECT_EQ("clearCache", recorder.calls().at(2));
}

TEST_F(FactoryResetFeatureTest, InDiagnosticModeBothRebootsRunTheDiagnosticOneFirst)
{
    // Saves the working directory, because "diag" below is created relative to it and the reset
    // runs from the recorder's directory.
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    ASSERT_EQ(0, chdir(recorder.dir.path().c_str()));
    FileUtils::makeDir("diag", 0755);
    request(R"({"msg": "factory reset", "clear_identity": true})");
    feature.doPeriodic();
    ASSERT_EQ(0, chdir(previous));

    const Lines calls = recorder.calls();
    ASSERT_GE(calls.size(), 2u);
    // With diag present, both reboot calls end the list, the diagnostic one first.
    EXPECT_EQ((Lines {"reboot.sh diag_mode_factory_reset_reboot", "reboot.sh factory_reset_clear_identity"}),
              Lines(calls.end() - 2, calls.end()));
}

TEST_F(FactoryResetFeatureTest, FlushingRemovesWhatTheServerSentAndResetsTheFirewall)
{
    for (const char* name : {"idcore.save", "m2_cache", "peer_certs/p.pem", "mapconfig.cached", "vorn_version",
                             "vorn.pem", "transparent_mode", "dnsmasq.conf", "dhcp.conf", "mapconfig.static"})
        recorder.dir.write(name, "x");
    recorder.dir.write("root/etc/firewall.overlay", "rules\n");
    // Returns false here. The static map config and the transparent_mode file are kept, and the
    // scripts run in the order checked below.
    EXPECT_FALSE(feature.flushOstrelSourcedConfig());
    for (const char* name : {"idcore.save", "m2_cache", "peer_certs", "mapconfig.cached", "vorn_version", "vorn.pem",
                             "dnsmasq.conf", "dhcp.conf"})
        EXPECT_FALSE(FileUtils::fileExists(recorder.config(name))) << name;
    EXPECT_TRUE(FileUtils::fileExists(recorder.config("mapconfig.static")));
    EXPECT_TRUE(FileUtils::fileExists(recorder.config("transparent_mode")));
    EXPECT_EQ("\n", testsupport::readFile(recorder.root("/etc/firewall.overlay")));
    EXPECT_EQ((Lines {"transparent_mode.sh disable", "dhcp.sh delete", "firewall-config.sh disable",
                      "/etc/init.d/firewall restart"}),
              recorder.calls());

    // The whole reset of the device on its own: the wireless set-up too, and
    // the restart at its end.
    recorder.clearCalls();
    // resetDevice also clears the wireless set-up and removes the static map config. It ends with
    // the restart, requested even though ha.conf exists.
    recorder.dir.write("root/etc/config/wireless", "config wifi-iface 'wan'\n");
    recorder.dir.write("ha.conf", "x");
    feature.resetDevice();
    EXPECT_EQ((Lines {"transparent_mode.sh disable", "firewall-config.sh disable", "/etc/init.d/firewall restart",
                      "wireless-config.sh clear", "transparent_mode.sh disable", "network_defaults.sh", "restart hip"}),
              recorder.calls());
    EXPECT_FALSE(FileUtils::fileExists(recorder.root("/etc/config/wireless")));
    EXPECT_FALSE(FileUtils::fileExists(recorder.config("mapconfig.static")));
}

TEST_F(FactoryResetFeatureTest, TheAppliancesKindRoutesRequestsAndRunsTheTimer)
{
    writeMarker("reset 2026-01-01T00:00:00Z\n");
    // The marker written first is already stamped, so starting the service raises the status
    // without starting a reset.
    HipService::initWithModel("KTR-470");
    // The run mode at start raises the status.
    EXPECT_EQ((std::vector<std::pair<int32_t, bool>> {{8, true}}), statusIndication.states);
    // FeatureCall reaches the feature through the service, and the request arms the marker exactly
    // as a direct call does.
    FeatureCall {&FactoryResetFeatureInterface::handleFactoryResetRequest}(
        JsonMessage(R"({"msg": "factory reset", "clear_identity": true})"));
    EXPECT_EQ("\n", marker());
    EXPECT_TRUE(feature.clearIdentity());
    // Disables every listed feature except the shared status indication, then drops the service
    // and the feature's timer so the next initialisation starts fresh.
    for (FeatureBase* listed : HipService::instance()->features())
        if (listed != &statusIndication)
            listed->setEnabled(false);
    HipService::forgetInstance();
    removeTimer(&feature);

    // In the application edition the request goes nowhere.
    feature.forget();
    writeMarker("reset\n");
    // For this model the routed request never reaches the feature, so the marker and the
    // clear-identity flag keep their earlier values.
    HipService::initWithModel("APPkv");
    FeatureCall {&FactoryResetFeatureInterface::handleFactoryResetRequest}(
        JsonMessage(R"({"msg": "factory reset", "clear_identity": true})"));
    EXPECT_EQ("reset\n", marker());
    EXPECT_FALSE(feature.clearIdentity());
    HipService::forgetInstance();
}

} // namespace
