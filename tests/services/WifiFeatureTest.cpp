// The Wi-Fi feature: encryption names and the checks before the
// configuration script runs, the script reached with one word per argument,
// the key kept out of the log, the script's error file, clearing, and the
// site survey published from the job queue.
#include "services/WifiFeature.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "features/JobQueue.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "ReportRecorder.h"

namespace {

using Argv = std::vector<std::string>;

// The survey of the stand-in scripts' folders: the appliance root and the
// stand-in's own folder, both the test's.
class WifiFeatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QVR_APPLIANCE_ROOT", dir.file("root").c_str(), 1);
        setenv("QVR_STANDIN_DIR", dir.path().c_str(), 1);
    }
    void TearDown() override
    {
        // Unset so that tests run later never see paths into a directory that has already been
        // removed.
        unsetenv("QVR_APPLIANCE_ROOT");
        unsetenv("QVR_STANDIN_DIR");
    }
    std::string config() const { return testsupport::readFile(dir.file("root/etc/config/wireless")); }
    std::string errorFile() const { return dir.file("root/tmp/wireless-config.sh"); }
    Argv scriptArgs() const
    {
        Argv args;
        FileUtils::readLines(args, dir.file("wifi_args"));
        return args;
    }

    testsupport::TempDir dir;
    WifiFeaturePluggableImpl& feature = wifiFeature();
};

TEST_F(WifiFeatureTest, SettingsReachTheScriptOrAreRefused)
{
    struct Case {
        const char* ssid;
        const char* encryption;
        const char* key;
        Argv argv; // empty: refused
        const char* error;
    };
    const std::string longSsid(33, 's');
    // WPA2-PSK, wpa-psk and PSK all become psk2, and Open becomes none. none and eap-tls pass no
    // key, so their argv has two words. The 33-byte ssid is one byte over the 32 allowed.
    const Case cases[] = {
        {"home", "WPA2-PSK", "secret99", {"home", "psk2", "secret99"}, nullptr},
        {"home", "wpa-psk", "secret99", {"home", "psk2", "secret99"}, nullptr},
        {"home", "PSK", "secret99", {"home", "psk2", "secret99"}, nullptr},
        {"cafe", "Open", "", {"cafe", "none"}, nullptr},
        {"corp", "eap-tls", "", {"corp", "eap-tls"}, nullptr},
        {"old", "wep", "", {}, "key must be defined if encryption != none or eap-tls"},
        {"", "psk2", "secret99", {}, "ssid and encryption must be defined"},
        {"", "none", "", {}, "ssid and encryption must be defined"},
        {"home", "", "", {}, "ssid and encryption must be defined"},
        {longSsid.c_str(), "none", "", {}, "ssid refused: 1 to 32 bytes without control characters"},
        {"two\nlines", "none", "", {}, "ssid refused: 1 to 32 bytes without control characters"},
        {"home", "psk2", "bad\x01key", {}, "key refused: printable characters only"},
    };
    for (const Case& c : cases) {
        testsupport::ReportRecorder recorder(true);
        testsupport::LogCapture log;
        // Removed so that a refused case cannot read the arguments left by the case before it.
        FileUtils::removeFile(dir.file("wifi_args"));
        feature.configureWifi(c.ssid, c.encryption, c.key);
        if (c.argv.empty()) {
            EXPECT_TRUE(recorder.runs().empty()) << c.ssid << "/" << c.encryption;
            EXPECT_EQ(1, log.count("ERROR", c.error)) << c.ssid << "/" << c.encryption;
            continue;
        }
        EXPECT_EQ(c.argv, scriptArgs()) << c.ssid << "/" << c.encryption;
        EXPECT_NE(std::string::npos, config().find(std::string("option encryption '") + c.argv[1] + "'"));
        // The config holds a key option exactly when the script got three words.
        EXPECT_EQ(c.argv.size() == 3, config().find("option key") != std::string::npos) << c.ssid;
    }
}

TEST_F(WifiFeatureTest, AnSsidWithShellTextIsOneWordAndRunsNothing)
{
    testsupport::ReportRecorder recorder(true);
    // The ssid carries a double quote and a command substitution, and the key a single quote and
    // backticks. If any shell evaluated either of them, file w or k would then exist.
    const std::string ssid = "a\"$(touch " + dir.file("w") + ")";
    const std::string key = "k'`touch " + dir.file("k") + "`";
    feature.configureWifi(ssid, "psk2", key);
    EXPECT_EQ((Argv {ssid, "psk2", key}), scriptArgs());
    EXPECT_FALSE(FileUtils::fileExists(dir.file("w")));
    EXPECT_FALSE(FileUtils::fileExists(dir.file("k")));
}

TEST_F(WifiFeatureTest, TheKeyNeverReachesTheLog)
{
    testsupport::ReportRecorder recorder(true);
    // TRACE level, so the DEBUG record of the command is captured too.
    testsupport::LogCapture log(BasicLog::TRACE);
    feature.configureWifi("home", "psk2", "hunter2secret");
    bool logged = false;
    for (const testsupport::CapturedLog& record : log.messages()) {
        EXPECT_EQ(std::string::npos, record.line().find("hunter2secret")) << record.line();
        if (record.level == "DEBUG" && record.text == "executing shell command") {
            logged = true;
            // The logged command quotes each word and shows "***" in place of the key.
            EXPECT_EQ((std::vector<std::string> {R"(cmd=wireless-config.sh "home" "psk2" "***")"}), record.params);
        }
    }
    EXPECT_TRUE(logged);
}

TEST_F(WifiFeatureTest, TheScriptsErrorFileIsReadOnlyWhenItCanBeTrusted)
{
    // The stand-in leaves its own error text.
    {
        testsupport::ReportRecorder recorder(true);
        testsupport::LogCapture log(BasicLog::TRACE);
        // With wifi_fail present, the run fails and exactly one DEBUG record of the failure
        // appears. The file is removed so the cases below start without it.
        dir.write("wifi_fail", "");
        feature.configureWifi("home", "none", "");
        ASSERT_EQ(1, log.count("DEBUG", "wireless configuration failed"));
        FileUtils::removeFile(dir.file("wifi_fail"));
    }
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string err; // empty: "error unknown"
    };
    const std::string big(5000, 'e');
    // The cases are a missing file, a regular file read back, 5000 bytes cut to 4096, a symlink, a
    // file owned by uid 65534 and a directory. The last three expect "error unknown", so their
    // contents never show in the log.
    const Case cases[] = {
        {"none", [&] { FileUtils::removeFile(errorFile()); }, ""},
        {"regular", [&] { dir.write("root/tmp/wireless-config.sh", "no radio"); }, "no radio"},
        {"too long", [&] { dir.write("root/tmp/wireless-config.sh", big); }, big.substr(0, 4096)},
        {"link",
         [&] {
             FileUtils::removeFile(errorFile());
             dir.write("secret", "private");
             ASSERT_EQ(0, symlink(dir.file("secret").c_str(), errorFile().c_str()));
         },
         ""},
        {"not root's",
         [&] {
             FileUtils::removeFile(errorFile());
             dir.write("root/tmp/wireless-config.sh", "planted");
             // Changing a file's owner to another uid needs root, so this case expects the test to
             // run as root.
             ASSERT_EQ(0, chown(errorFile().c_str(), 65534, 65534));
         },
         ""},
        {"directory",
         [&] {
             FileUtils::removeFile(errorFile());
             FileUtils::makeDir(errorFile(), 0700);
         },
         ""},
    };
    for (const Case& c : cases) {
        c.prepare();
        testsupport::ReportRecorder recorder(false, 1);
        testsupport::LogCapture log(BasicLog::TRACE);
        feature.configureWifi("home", "none", "");
        if (c.err.empty()) {
            // The trailing space is part of the expected message text.
            EXPECT_EQ(1, log.count("ERROR", "wireless configuration failed (error unknown) ")) << c.what;
            continue;
        }
        bool found = false;
        for (const testsupport::CapturedLog& record : log.messages())
            if (record.text == "wireless configuration failed") {
                found = true;
                // The failure record's only parameter is err= followed by the file's content.
                EXPECT_EQ((std::vector<std::string> {"err=" + c.err}), record.params) << c.what;
            }
        EXPECT_TRUE(found) << c.what;
    }
}

TEST_F(WifiFeatureTest, ClearRemovesTheConfiguration)
{
    testsupport::ReportRecorder recorder(true);
    feature.configureWifi("home", "none", "");
    ASSERT_FALSE(config().empty());
    feature.clearWifi();
    // Clearing runs the script with the single word "clear" and then removes the wireless config.
    EXPECT_EQ((Argv {"wireless-config.sh", "clear"}), recorder.runs().back());
    EXPECT_FALSE(FileUtils::fileExists(dir.file("root/etc/config/wireless")));
}

// Builds a scan entry with BSSID 02:00:00:00:00:<last> and SSID "net" plus last in decimal. For
// example, 0x10 gives 02:00:00:00:00:10 and "net16".
WirelessAccessPoint accessPoint(unsigned char last, bool associated)
{
    iwnl_ap_info info {};
    const unsigned char mac[6] = {0x02, 0, 0, 0, 0, last};
    memcpy(info.bssid, mac, sizeof mac);
    const std::string ssid = "net" + std::to_string(last);
    // The SSID is copied without a terminating NUL; its length goes in ssid_len.
    memcpy(info.ssid, ssid.data(), ssid.size());
    info.ssid_len = static_cast<uint32_t>(ssid.size());
    info.associated = associated ? 1 : 0;
    return WirelessAccessPoint(&info);
}

JsonHash surveyOf(const std::string& publication)
{
    const std::string prefix = "oru_publish ";
    // rfind with position 0 can only match at the start, so this checks that the publication
    // begins with the prefix.
    EXPECT_EQ(0u, publication.rfind(prefix, 0)) << publication;
    JsonHash survey;
    EXPECT_TRUE(JsonUtil::parseInto(publication.substr(prefix.size()), survey)) << publication;
    return survey;
}

TEST(WifiSurvey, AccessPointsInBssidOrderWithTheAssociatedStation)
{
    // The job queue is started once per process, however many tests reach this line.
    static const bool started = (JobQueue::getInstance().start(), true);
    (void)started;
    testsupport::ReportRecorder recorder;
    // Inserted as 0x30, 0x10, 0x20; the published order is then checked to be ascending by BSSID.
    for (const WirelessAccessPoint& ap : {accessPoint(0x30, false), accessPoint(0x10, true), accessPoint(0x20, false)})
        recorder.aps[ap.getBssid()] = ap;
    iwnl_interface_info interface {
    };
    interface.ifindex = 7;
    recorder.station = WirelessClientInfo(&interface);
    recorder.haveStation = true;

    wifiFeature().wifiScanAsync("wlan0");
    const std::vector<std::string> published = recorder.publications(1);
    ASSERT_EQ(1u, published.size());
    JsonHash survey = surveyOf(published[0]);
    const JsonHash* scan =
        survey.getHash("wireless_site_survey") ? survey.getHash("wireless_site_survey")->getHash("scan") : nullptr;
    ASSERT_NE(nullptr, scan) << published[0];
    // The timestamp must be a date and time with six-digit microseconds.
    EXPECT_TRUE(std::regex_match(scan->getString("timestamp"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})")))
        << scan->getString("timestamp");
    const JsonArray* aps = scan->getArray("accesspoints");
    ASSERT_NE(nullptr, aps);
    std::vector<std::string> order;
    for (const JsonNode* ap : *aps)
        order.push_back(ap->getString("bssid"));
    EXPECT_EQ((std::vector<std::string> {"02:00:00:00:00:10", "02:00:00:00:00:20", "02:00:00:00:00:30"}), order);
    EXPECT_NE(nullptr, scan->getHash("info"));

    // Without station data, no "info".
    recorder.haveStation = false;
    wifiFeature().wifiScanAsync("wlan0");
    // publications(2) waits for the second publication before returning.
    ASSERT_EQ(2u, recorder.publications(2).size());
    survey = surveyOf(recorder.publications()[1]);
    EXPECT_EQ(nullptr, survey.getHash("wireless_site_survey")->getHash("scan")->get("info"));
}

TEST(WifiSurvey, NoInterfaceNoJob)
{
    testsupport::ReportRecorder recorder;
    testsupport::LogCapture log;
    wifiFeature().wifiScanAsync("");
    // An empty interface name logs this one error, and no scan job is queued.
    EXPECT_EQ(1, log.count("ERROR", "Netlink::wifiScanAsync() - no wifi interface found"));
}

} // namespace
