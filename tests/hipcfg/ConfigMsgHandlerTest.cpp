// The plug-in's side of the management client's messages: each message is
// handed to the configuration message handler as "plugin-mh" would, and the
// test looks at hip.conf, the engine's settings record, the model, the log
// and the restarts asked for (a recording hook stands in for them).
#include "hipcfg/engine_services.h"
#include "hipcfg/ConfigMsgHandler.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HipConfigPluginModelAccess.h"
#include "RecordingDispatcher.h"
#include "common/Clock.h"
#include "common/JsonUtil.h"
#include "common/KeyValueFile.h"
#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hipcfg/HipConfigPlugin.h"
#include "hipcfg/hipcfg_identity.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// The plug-in finds its files through the device layer and answers the
// engine through its installed table, as in the daemon.
const bool hostServicesInstalled = (DeviceUtils::installHostServices(), hipcfg_install_engine_services(), true);

// Own and peer identities; addDevices gives them peer ids 1 and 2.
const char* const kOwnUid = "BHI@1#1";
const char* const kPeerUid = "BHI@2#2";
const char* const kOwnHit = "2001:10::1";
const char* const kPeerHit = "2001:10::2";

testsupport::TempDir& dir()
{
    // Created on first use and shared by every test; the plugin's paths point into it.
    static testsupport::TempDir folder;
    return folder;
}

HipConfigPlugin& plugin()
{
    // Runs once. The four directory variables must be set before the first getInstance so the
    // plugin's paths land in the temp folder, each with a trailing slash.
    static HipConfigPlugin& instance = []() -> HipConfigPlugin& {
        for (const char* name : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
            setenv(name, (dir().path() + "/").c_str(), 1);
        HipConfigPlugin& built = HipConfigPlugin::getInstance();
        // The tests hand the messages over themselves, on their own thread.
        ConfigMsgHandler::getInstance()->stop();
        return built;
    }();
    return instance;
}

JsonNode* parsed(const std::string& text)
{
    // A failed parse is reported with its text, but the caller still gets the null, and it owns
    // any node returned.
    JsonNode* node = JsonUtil::parse(text);
    EXPECT_NE(node, nullptr) << text;
    return node;
}

class ConfigMessages : public testing::Test {
protected:
    void SetUp() override
    {
        // Every test starts from an empty model that holds only the own uid and HIT.
        model.clear();
        model.ownUid() = kOwnUid;
        model.ownHit() = kOwnHit;
        // The tick after each message must not clear configChanged under the test.
        model.lastTickTime() = static_cast<time_t>(Clock::wallMicros() / 1'000'000);
        // hip.conf is truncated to empty, so a key that was never written reads back as "".
        std::ofstream(hipConfPath(), std::ios::trunc).flush();
        hip_conf* conf = hipcfg_conf();
        // These are the runtime values the tests compare against: stats interval 0, window 300,
        // relay probe interval 0, and no transforms.
        conf->sa_stats_interval.store(0);
        conf->sa_stats_window.store(300);
        conf->relay_probe_interval.store(0);
        hip_conf_publish_transforms(conf, hip_transforms {});
        // Reading with argument 1 takes the pending requests, so none left by an earlier test is
        // seen; HipdRequests shows that a bit is not returned twice.
        hipcfg_getHipdRequests(1);
        // Restarts are recorded by name instead of performed. TearDown removes the hook because it
        // captures this.
        DeviceUtils::setRestartHook([this](const std::string& what) { restarts.push_back(what); });
    }
    void TearDown() override { DeviceUtils::setRestartHook(nullptr); }

    static std::string hipConfPath() { return dir().file("hip.conf"); }
    // Reads one key of hip.conf; an absent key gives "".
    static std::string hipConf(const char* key) { return getKeyValue(hipConfPath(), key); }

    void send(const std::string& text)
    {
        // The message is handled on the test thread.
        JsonMessage message(text);
        ConfigMsgHandler::getInstance()->handle(&message);
    }

    // Own device (peer id 1) and one peer (peer id 2) on overlay "5".
    void addDevices()
    {
        NodrikConfig own(kOwnUid);
        own.setPeerId(1);
        own.setHit(kOwnHit);
        own.setUnderlayIps({"192.0.2.1"});
        NodrikConfig peer(kPeerUid);
        peer.setPeerId(2);
        peer.setHit(kPeerHit);
        peer.setUnderlayIps({"192.0.2.2"});
        peer.setIpNat("198.51.100.2");
        model.devices()[kOwnUid] = own;
        model.devices()[kPeerUid] = peer;
        std::unique_ptr<JsonNode> attributes(parsed(R"({"name":"ovl","enabled":true,"members":["BHI@1#1"]})"));
        model.overlays()["5"] = OverlayNetwork("5", *attributes);
    }

    HipConfigPluginModelAccess model {plugin()};
    std::vector<std::string> restarts;
};

// ---- hip.conf settings

TEST_F(ConfigMessages, EspEncryptionWritesTheSuitesOfTheTransform)
{
    // "aes256-gcm-sha256" yields ESP suites 11,12,9,10 and HIP suites 9,10. With "reboot" true,
    // one "hip" restart is asked for.
    send(R"({ "msg": "esp_encryption","transform": "aes256-gcm-sha256","reboot": true })");
    EXPECT_EQ(hipConf("esp_sa_transforms"), "11,12,9,10");
    EXPECT_EQ(hipConf("hip_sa_transforms"), "9,10");
    EXPECT_EQ(restarts, (std::vector<std::string> {"hip"}));
    // The engine's running lists change at once, not only the file.
    hip_transforms running = hip_conf_transforms(hipcfg_conf());
    EXPECT_EQ(running.esp, (hip_transform_list {11, 12, 9, 10}));
    EXPECT_EQ(running.hip, (hip_transform_list {9, 10}));

    // Four ESP suites to three: the fourth entry the engine sees is empty.
    send(R"({ "msg": "esp_encryption","transform": "aes128-sha1","reboot": true })");
    EXPECT_EQ(hip_conf_transforms(hipcfg_conf()).esp, (hip_transform_list {1, 7, 8}));
    EXPECT_EQ(hip_conf_transforms(hipcfg_conf()).esp[3], 0);
    // The shorter list is a second change, hence a second restart.
    EXPECT_EQ(restarts.size(), 2u);

    // The transform in force: nothing written, nothing restarted.
    testsupport::LogCapture log(BasicLog::TRACE);
    // This engine-style name selects the same suites as aes128-sha1, which are already in force.
    send(R"({ "msg": "esp_encryption","transform": "ESP_AES128_CBC_HMAC_SHA1","reboot": true })");
    EXPECT_EQ(log.count("TRACE", "transforms changed"), 0);
    EXPECT_EQ(restarts.size(), 2u);
}

TEST_F(ConfigMessages, DefaultAndUnknownTransformsGiveTheDefaultSuites)
{
    struct Case {
        const char* message;
        const char* warning; // none for a name of the table
    };
    for (const Case& c : {
             Case {R"({ "msg": "esp_encryption","transform": "default" })", nullptr},
             Case {R"({ "msg": "esp_encryption","transform": "aes256-sha1" })", nullptr},
             Case {R"({ "msg": "esp_encryption","transform": "no-such-transform" })",
                   "WARNING setTransform() unknown transform, using the default suites: transform=no-such-transform"},
             Case {R"({ "msg": "esp_encryption","transform": "" })",
                   "WARNING setTransform() no transform named, using the default suites: transform="},
             Case {R"({ "msg": "esp_encryption" })",
                   "WARNING setTransform() no transform named, using the default suites: transform="},
         }) {
        SCOPED_TRACE(c.message);
        // Starting each case from "null", whose ESP list is 5, makes the switch to the default
        // suites visible.
        plugin().setTransform("null");
        ASSERT_EQ(hipConf("esp_sa_transforms"), "5");
        // Without "reboot" the change is stored and nothing restarts.
        testsupport::LogCapture log;
        send(c.message);
        // Both lists become the default suites 7,8,1. "aes256-sha1" gives them too, but without a
        // warning.
        EXPECT_EQ(hipConf("esp_sa_transforms"), "7,8,1");
        EXPECT_EQ(hipConf("hip_sa_transforms"), "7,8,1");
        std::vector<std::string> warnings;
        // Only WARNING lines are kept, so a case with no warning expects an empty list.
        for (const std::string& line : log.lines())
            if (line.rfind("WARNING", 0) == 0)
                warnings.push_back(line);
        EXPECT_EQ(warnings, c.warning != nullptr ? std::vector<std::string> {c.warning} : std::vector<std::string> {});
    }
    // No message here carries "reboot", so nothing restarts.
    EXPECT_TRUE(restarts.empty());
}

TEST_F(ConfigMessages, LsiPrefixIsOneNumberAndRestartsOnce)
{
    testsupport::LogCapture log;
    // A single number is taken as the first octet, so "10" is stored as 10.0.0.0.
    send(R"({ "msg": "lsi_prefix", "lsi_prefix": "10" })");
    EXPECT_EQ(hipConf("lsi_prefix"), "10.0.0.0");
    EXPECT_EQ(restarts, (std::vector<std::string> {"hip"}));
    EXPECT_EQ(log.count("INFO", "LSI prefix changed, HIP will be restarted"), 1);

    // Dotted, above 255, zero, negative, empty and trailing-text values all leave the stored
    // prefix.
    for (const char* refused : {"10.1", "300", "0", "-1", "", "1x"}) {
        SCOPED_TRACE(refused);
        send(std::string(R"({ "msg": "lsi_prefix", "lsi_prefix": ")") + refused + "\" }");
        EXPECT_EQ(hipConf("lsi_prefix"), "10.0.0.0");
    }
    // Sending the prefix already stored asks for no second restart.
    send(R"({ "msg": "lsi_prefix", "lsi_prefix": "10" })");
    EXPECT_EQ(restarts.size(), 1u);
}

TEST_F(ConfigMessages, PortAndMtuOutsideTheirRangesChangeNothing)
{
    // For the port, a missing value, 0 and 65536 are refused. For the MTU, a missing value, 1279
    // and 65535 are refused. Nothing is written and nothing restarts.
    send(R"({ "msg": "set_hip_port" })");
    send(R"({ "msg": "set_hip_port", "portnum": 0 })");
    send(R"({ "msg": "set_hip_port", "portnum": 65536 })");
    send(R"({ "msg": "advanced_networking" })");
    send(R"({ "msg": "advanced_networking","overlay_mtu": 1279})");
    send(R"({ "msg": "advanced_networking","overlay_mtu": 65535})");
    EXPECT_EQ(hipConf("udp_port"), "");
    EXPECT_EQ(hipConf("overlay_mtu"), "");
    EXPECT_TRUE(restarts.empty());

    testsupport::LogCapture log;
    // Port 10501 and an MTU of 1280 are taken, each logging once and asking for one "hip" restart.
    send(R"({ "msg": "set_hip_port", "portnum": 10501 })");
    send(R"({ "msg": "advanced_networking","overlay_mtu": 1280})");
    EXPECT_EQ(hipConf("udp_port"), "10501");
    EXPECT_EQ(hipConf("overlay_mtu"), "1280");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string> {"INFO Hip port options are changed, HIP will be restarted: udp_port=10501",
                                         "INFO Overlay MTU is changed. HIP will be restarted"}));
    EXPECT_EQ(restarts, (std::vector<std::string> {"hip", "hip"}));

    // Repeating the stored values restarts nothing.
    send(R"({ "msg": "set_hip_port", "portnum": 10501 })");
    send(R"({ "msg": "advanced_networking","overlay_mtu": 1280})");
    EXPECT_EQ(restarts.size(), 2u);
}

TEST_F(ConfigMessages, NumbersAreTakenOnlyAsWholeIntegersInRange)
{
    struct Handler {
        const char* msg;
        const char* member;
        const char* refusal;
        bool leftOutIsNotGiven; // a missing member (or -1) leaves the value alone
    };
    const Handler handlers[] = {
        {"set_hip_port", "portnum", "setHIPPortConfig() invalid port", false},
        {"advanced_networking", "overlay_mtu", "setOverlayMTU() invalid overlay MTU", false},
        {"configure_sa_stats", "interval", "Invalid sa_stats interval", true},
        {"configure_sa_stats", "window", "Invalid sa_stats window", true},
        {"relay_probe_interval", "interval", "HipConfigPlugin::setRelayProbeInterval() incorrect interval passed",
         false},
    };
    const char* const missing = nullptr;
    // 4294977296 is 2^32 + 10000, so squeezed into 32 bits it would wrap to 10000. The others are
    // exponent forms, a fraction, -1, a missing member, a quoted string and 10000.0.
    const char* const values[] = {"4294977296", "1e4", "1e300", "2.5", "-1", missing, "\"10000\"", "10000.0"};
    const std::string stored =
        "udp_port=10500\noverlay_mtu=1400\nsa_stats_interval=60\nsa_stats_window=300\nrelay_probe_interval=30\n";
    for (const Handler& handler : handlers) {
        for (const char* value : values) {
            std::string text = std::string(R"({ "msg": ")") + handler.msg + R"(", "reboot": true)";
            if (value != nullptr)
                text += std::string(", \"") + handler.member + "\": " + value;
            text += "}";
            SCOPED_TRACE(text);
            // Each case starts from the same file and in-memory values. It must leave the file
            // unchanged byte for byte, and must not touch the three runtime values or the restart
            // list.
            std::ofstream(hipConfPath(), std::ios::trunc) << stored;
            hipcfg_conf()->sa_stats_interval.store(60);
            testsupport::LogCapture log;
            send(text);
            std::ifstream file(hipConfPath());
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), stored);
            EXPECT_EQ(hipcfg_conf()->sa_stats_interval.load(), 60);
            EXPECT_EQ(hipcfg_conf()->sa_stats_window.load(), 300);
            EXPECT_EQ(hipcfg_conf()->relay_probe_interval.load(), 0);
            EXPECT_TRUE(restarts.empty());
            // configure_sa_stats treats a missing member or -1 as not given and logs nothing.
            // Every other case must log the handler's refusal exactly once.
            bool notGiven = handler.leftOutIsNotGiven && (value == nullptr || std::string(value) == "-1");
            EXPECT_EQ(log.count("ERROR", handler.refusal), notGiven ? 0 : 1);
        }
    }
}

TEST_F(ConfigMessages, SaStatsIntervalRange)
{
    struct Case {
        int interval;
        bool accepted;
    };
    // Both ends, 0 and 86400, are accepted. -1 and 86401 are refused and leave the 7 in place.
    for (Case c : {Case {0, true}, Case {86400, true}, Case {-1, false}, Case {86401, false}}) {
        SCOPED_TRACE(c.interval);
        setKeyValue(hipConfPath(), "sa_stats_interval", "7");
        testsupport::LogCapture log;
        plugin().configureSAStatsInterval(c.interval);
        EXPECT_EQ(hipConf("sa_stats_interval"), c.accepted ? std::to_string(c.interval) : "7");
        EXPECT_EQ(log.count("ERROR", "Invalid sa_stats interval"), c.accepted ? 0 : 1);
    }
}

TEST_F(ConfigMessages, SaStatsRestartOnlyWhenSwitchedOnOrOff)
{
    testsupport::LogCapture log;
    // Going from 0 to 60 turns stats on: the file is written and a "daemon" restart is asked for,
    // while the runtime value stays 0. "window": -1 leaves the window alone.
    send(R"({ "msg": "configure_sa_stats", "interval": 60, "window": -1})");
    EXPECT_EQ(log.count("INFO", "HIP SA stats enabled, HIP will be restarted"), 1);
    EXPECT_EQ(restarts, (std::vector<std::string> {"daemon"}));
    EXPECT_EQ(hipcfg_conf()->sa_stats_interval.load(), 0); // the restart brings it in

    // Between two nonzero intervals, the new value is written and applied at once, with no
    // restart.
    hipcfg_conf()->sa_stats_interval.store(60);
    send(R"({ "msg": "configure_sa_stats", "interval": 120, "window": -1})");
    EXPECT_EQ(hipConf("sa_stats_interval"), "120");
    EXPECT_EQ(hipcfg_conf()->sa_stats_interval.load(), 120);
    EXPECT_EQ(restarts.size(), 1u);

    // Going back to 0 turns stats off, which asks for a restart again.
    send(R"({ "msg": "configure_sa_stats", "interval": 0})");
    EXPECT_EQ(restarts.size(), 2u);
}

TEST_F(ConfigMessages, SaStatsWindowRangeAndNoRestart)
{
    for (int window : {20, 500, 19, 501}) {
        SCOPED_TRACE(window);
        setKeyValue(hipConfPath(), "sa_stats_window", "300");
        testsupport::LogCapture log;
        send(R"({ "msg": "configure_sa_stats", "window": )" + std::to_string(window) + "}");
        // The window range is 20 to 500 inclusive. An accepted window is applied at once and never
        // restarts anything.
        bool accepted = window == 20 || window == 500;
        EXPECT_EQ(hipConf("sa_stats_window"), accepted ? std::to_string(window) : "300");
        EXPECT_EQ(hipcfg_conf()->sa_stats_window.load(), accepted ? window : 300);
        EXPECT_EQ(log.count("ERROR", "Invalid sa_stats window"), accepted ? 0 : 1);
        // Reset so that the next case compares against 300.
        hipcfg_conf()->sa_stats_window.store(300);
    }
    EXPECT_TRUE(restarts.empty());
}

TEST_F(ConfigMessages, RelayProbeInterval)
{
    testsupport::LogCapture log;
    // 5 is refused with an error, 6 is taken, and 6 again is refused as unchanged with a warning;
    // each refusal returns false.
    EXPECT_FALSE(plugin().setRelayProbeInterval(5));
    EXPECT_TRUE(plugin().setRelayProbeInterval(6));
    EXPECT_EQ(hipConf("relay_probe_interval"), "6");
    EXPECT_EQ(hipcfg_conf()->relay_probe_interval.load(), 6);
    EXPECT_FALSE(plugin().setRelayProbeInterval(6));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string> {"ERROR HipConfigPlugin::setRelayProbeInterval() incorrect interval passed",
                                         "WARNING Relay probe interval not updated"}));

    // A missing interval reads -1; it is refused, not stored as 4294967295.
    send(R"({ "msg": "relay_probe_interval","reboot": true })");
    EXPECT_EQ(hipConf("relay_probe_interval"), "6");
    // 30 is stored and restarts "hip" once; the refused message before it restarted nothing.
    send(R"({ "msg": "relay_probe_interval","interval": 30,"reboot": true })");
    EXPECT_EQ(hipConf("relay_probe_interval"), "30");
    EXPECT_EQ(restarts, (std::vector<std::string> {"hip"}));
}

// ---- Dispatch

TEST_F(ConfigMessages, UnsupportedMessagesAreLoggedAndTimeDriftIsSilent)
{
    testsupport::LogCapture log;
    const std::string activate = R"({ "msg": "ha config", "op": "activate" })";
    // Unsupported, unknown and msg-less messages each log one ERROR holding the raw text.
    // time_drift is handled without a line. The name match is case-sensitive, so "Time_drift" is
    // logged.
    send(activate);
    send(R"({"msg": "no such message"})");
    send(R"({"nomsg": 1})");
    send(R"({"msg": "time_drift","secs":5})");
    send(R"({"msg": "Time_drift"})");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string> {
                  "ERROR ConfigMsgHandler() received unsupported message: msg=" + activate,
                  "ERROR ConfigMsgHandler() received unsupported message: msg={\"msg\": \"no such message\"}",
                  "ERROR ConfigMsgHandler() received unsupported message: msg={\"nomsg\": 1}",
                  "ERROR ConfigMsgHandler() received unsupported message: msg={\"msg\": \"Time_drift\"}",
              }));
}

TEST_F(ConfigMessages, HipdRequests)
{
    send(R"({ "msg": "hipd_request", "request": "check_relay_connections", "key": "first"})");
    send(R"({ "msg": "hipd_request", "request": "check_relay_connections", "key": "second","options":{}})");
    // Two check_relay_connections requests set one bit, and the key of the later one is kept.
    EXPECT_EQ(hipcfg_getHipdRequests(1), HIPCFG_REQ_CHECK_RELAYS);
    EXPECT_EQ(plugin().getHipdRequestKey(HIPCFG_REQ_CHECK_RELAYS), "second");

    testsupport::LogCapture log;
    send(R"({ "msg": "hipd_request", "request": "rekey", "key": "k"})");
    // An unknown request logs an error and sets no bit; the 0 also shows that the earlier read
    // took the relay bit.
    EXPECT_EQ(hipcfg_getHipdRequests(1), 0);
    EXPECT_EQ(log.lines(), (std::vector<std::string> {"ERROR unhandled hipd request: key=k request=rekey"}));

    send(R"({ "msg": "rekey_tunnels"})");
    // rekey_tunnels raises the rekey-all request.
    EXPECT_EQ(hipcfg_getHipdRequests(1), HIPCFG_REQ_REKEY_ALL);
}

TEST_F(ConfigMessages, UnderlayAddressesGoToTheManagementClient)
{
    hipcfgtest::RecordingDispatcher client;
    {
        testsupport::LogCapture log;
        // Without an own device there is no underlay address, so a warning is logged and nothing
        // is sent to the client.
        send(R"({"msg": "get underlay ip"})");
        EXPECT_EQ(log.lines(), (std::vector<std::string> {"WARNING ConfigMsgHandler::handle(msg='get underlay ip') - "
                                                          "local underlay IP address not available"}));
    }
    addDevices();
    send(R"({"msg": "get underlay ip"})");
    std::vector<std::string> texts = client.texts(1);
    // Only the answer after addDevices reaches the client, and it lists the own 192.0.2.1.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("\"underlay_ips\""), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("192.0.2.1"), std::string::npos) << texts[0];
}

TEST_F(ConfigMessages, EngineAddressesAreKeptAsTheOwnUnderlayAndAnswerGetUnderlayIp)
{
    model.devices()[kOwnUid] = NodrikConfig(kOwnUid);
    hipcfgtest::RecordingDispatcher client;
    const std::string marker = "{\"msg\": \"marker\"}\n";
    const std::string published = "{ \"msg\":\"underlay_ips\", \"ips\":[{\"active\":true,\"ip\":\"192.0.2.9\","
                                  "\"ipv6\":false,\"port_number\":\"1\",\"priority\":20},{\"active\":true,\"ip\":"
                                  "\"2001:db8::9\",\"ipv6\":true,\"port_number\":\"1\",\"priority\":10}]}\n";
    // The words are stored in the given order as the own underlay, and configChanged is set. The
    // published message lists the IPv4 address with priority 20 before the IPv6 one with priority
    // 10.
    EXPECT_EQ(plugin().setUnderlayIpAddress("2001:db8::9 192.0.2.9"), 0);
    EXPECT_EQ(model.devices().at(kOwnUid).getUnderlayIps(), (std::vector<std::string> {"2001:db8::9", "192.0.2.9"}));
    EXPECT_TRUE(model.configChanged());
    send(R"({"msg": "get underlay ip"})");

    // The same list again is published again but changes nothing here.
    model.configChanged() = false;
    plugin().setUnderlayIpAddress("2001:db8::9 192.0.2.9");
    EXPECT_FALSE(model.configChanged());
    MapClientFifoWriter::getInstance()->sendMessage(marker);
    // There are three copies: from the first set, from the answer to get underlay ip, and from the
    // repeated set. The marker, sent last through the same writer, ends the texts compared.
    EXPECT_EQ(client.textsThrough(marker), (std::vector<std::string> {published, published, published, marker}));

    // Two blanks in a row give an empty word.
    plugin().setUnderlayIpAddress("192.0.2.9  fd00::1");
    EXPECT_EQ(model.devices().at(kOwnUid).getUnderlayIps(), (std::vector<std::string> {"192.0.2.9", "", "fd00::1"}));
}

// ---- Tick

TEST_F(ConfigMessages, TickWorksAtMostOnceInElevenSeconds)
{
    // The first tick compares the fake time with the real-clock stamp SetUp left, and follows it
    // back as in the set-back case below.
    testsupport::FakeClock clock;
    auto seconds = [&] { return static_cast<time_t>(clock.wallMicros() / 1'000'000); };
    plugin().tick();
    time_t start = seconds();
    ASSERT_EQ(plugin().getLastTickTime(), start); // the fake clock lies far behind the real one

    model.configChanged() = true;
    clock.advance(10'000'000);
    // Ten seconds is too soon, so the last tick time and configChanged stay as they were.
    plugin().tick();
    EXPECT_EQ(plugin().getLastTickTime(), start);
    EXPECT_TRUE(model.configChanged());

    clock.advance(1'000'000);
    // At eleven seconds the tick runs, moves its time on and clears configChanged.
    plugin().tick();
    EXPECT_EQ(plugin().getLastTickTime(), start + 11);
    EXPECT_FALSE(model.configChanged());

    clock.advance(11'000'000);
    plugin().tick();
    EXPECT_EQ(plugin().getLastTickTime(), start + 22);

    // The clock set back an hour: the tick follows it and goes on working.
    clock.advance(-3'600'000'000);
    // After the clock goes back an hour, the tick takes the new time instead of waiting for the
    // old stamp to come round.
    plugin().tick();
    EXPECT_EQ(plugin().getLastTickTime(), seconds());
    clock.advance(11'000'000);
    plugin().tick();
    EXPECT_EQ(plugin().getLastTickTime(), seconds());
}

TEST_F(ConfigMessages, AStateFileThatCouldNotBeWrittenIsWrittenAgainAtTheNextTick)
{
    testsupport::FakeClock clock;
    plugin().tick();
    const std::string peers = DeviceUtils::getStatePath("peers");
    std::filesystem::remove(peers);
    std::filesystem::create_directory(peers); // a folder in the file's place: its write fails
    model.configChanged() = true;
    clock.advance(11'000'000);
    plugin().tick();
    // The failed write keeps configChanged set, so the next tick tries again.
    EXPECT_TRUE(model.configChanged());
    EXPECT_TRUE(std::filesystem::is_directory(peers));

    std::filesystem::remove(peers);
    clock.advance(11'000'000);
    plugin().tick();
    // With the folder gone, the retry writes the file and clears the flag.
    EXPECT_FALSE(model.configChanged());
    EXPECT_TRUE(std::filesystem::is_regular_file(peers));
}

// ---- Delta configuration

TEST_F(ConfigMessages, DeltaChangesKnownOverlaysOnly)
{
    addDevices();
    testsupport::LogCapture log(BasicLog::DEBUG);
    // "overlays:5" is also taken as an overlay key. Overlay 9 is unknown, so its update is dropped
    // with one DEBUG line and no overlay is created.
    send(R"({ "msg": "config","type": "delta","config":{)"
         R"("overlays:5:attributes":{"name":"renamed","enabled":false,"members":["BHI@1#1","BHI@2#2"]},)"
         R"("overlay:9:attributes":{"name":"x"}}})");
    const OverlayNetwork& network = model.overlays().at("5");
    EXPECT_EQ(network.getName(), "renamed");
    EXPECT_FALSE(network.isEnabled());
    EXPECT_TRUE(network.isMember(kPeerUid));
    EXPECT_EQ(model.overlays().count("9"), 0u);
    EXPECT_TRUE(model.configChanged());
    EXPECT_EQ(log.count("DEBUG", "dropping delta update for unknown overlay network"), 1);

    // The same values again change nothing.
    model.configChanged() = false;
    // Values equal to the stored ones leave configChanged false.
    send(R"({ "msg": "config","type": "delta","config":{"overlay:5:attributes":{"name":"renamed"}}})");
    EXPECT_FALSE(model.configChanged());
}

TEST_F(ConfigMessages, FullConfigurationsApplyNoDeltaRules)
{
    addDevices();
    testsupport::LogCapture log(BasicLog::TRACE);
    // An initial configuration passes through handleDeltaConfig once, as the trace shows, but the
    // rename of overlay 5 is not applied.
    send(R"({ "msg": "config","type": "initial","config":{"overlay:5:attributes":{"name":"renamed"}}})");
    EXPECT_EQ(model.overlays().at("5").getName(), "ovl");
    EXPECT_EQ(log.count("TRACE", "HipConfigPlugin::handleConfig()"), 1);
    EXPECT_EQ(log.count("TRACE", "HipConfigPlugin::handleDeltaConfig()"), 1);
}

TEST_F(ConfigMessages, DeltaChangesPeers)
{
    addDevices();
    // An empty underlay_ip clears the peer's list.
    send(R"({ "msg": "config","type": "delta","config":{"peer:2:attributes":{"underlay_ip":"","enabled":false}}})");
    EXPECT_TRUE(model.devices().at(kPeerUid).getUnderlayIps().empty());
    EXPECT_FALSE(model.devices().at(kPeerUid).isEnabled());

    // A "peerX:" key also reaches peer 2, and an underlay_ips object without "ip" gives an empty
    // entry.
    send(R"({ "msg": "config","type": "delta","config":{"peerX:2:attributes":{"underlay_ips":[{"ip":"a"},{}]}}})");
    EXPECT_EQ(model.devices().at(kPeerUid).getUnderlayIps(), (std::vector<std::string> {"a", ""}));

    // The own addresses come from the host; the own NAT address from the server.
    send(R"({ "msg": "config","type": "delta","config":{"peer:1:attributes":{"underlay_ip":"x","ip_nat":"n"}}})");
    EXPECT_EQ(model.devices().at(kOwnUid).getUnderlayIps(), (std::vector<std::string> {"192.0.2.1"}));
    EXPECT_EQ(model.devices().at(kOwnUid).getIpNat(), "n");

    testsupport::LogCapture log(BasicLog::TRACE);
    std::unique_ptr<JsonNode> equal(parsed(R"({"peer:2:attributes":{"ip_nat":"198.51.100.2","overlay_ip":{}}})"));
    // Values equal to the stored ones log only the entry trace.
    plugin().handleDeltaConfig(equal.get(), false);
    EXPECT_EQ(log.lines(), (std::vector<std::string> {"TRACE HipConfigPlugin::handleDeltaConfig()"}));

    log.clear();
    std::unique_ptr<JsonNode> other(
        parsed(R"({"peer:2:attributes":{"cert_digest":"ab"},"peer:7:attributes":{"ip_nat":"n","underlay_ip":"u"}})"));
    // The unhandled attribute logs a DEBUG line. Peer 7 is unknown, so its NAT and underlay
    // updates are logged and no device is added.
    plugin().handleDeltaConfig(other.get(), false);
    EXPECT_EQ(log.count("DEBUG", "handleCertDigestUpdate() not yet implemented"), 1);
    EXPECT_EQ(log.count("ERROR", "handleUnderlayIPUpdate - peer ID not found"), 1);
    EXPECT_EQ(log.count("DEBUG", "dropping underlay_ip config update peer ID not found"), 1);
    EXPECT_EQ(model.devices().size(), 2u);
}

TEST_F(ConfigMessages, DeviceAutoDetectSwitchesDiscoveryInEveryConfigurationType)
{
    const uint8_t bytes[6] = {2, 0, 0, 0, 0, 1};
    auto discovery = [&] {
        // The read here takes hipCfgLock with false; the add below takes it with true.
        RwLockGuard hold(&hipCfgLock, false);
        return std::string(plugin().deviceDiscovery().isEnabled() ? "on" : "off") + "/" +
               std::to_string(plugin().deviceDiscovery().getDevices().size());
    };
    auto detect = [&](const std::string& type, const std::string& value) {
        send(R"({ "msg": "config","type": ")" + type + R"(","config":{"nodrik:BHI@1#1:attributes":{)" +
             R"("device_auto_detect":)" + value + "}}}");
        return discovery();
    };
    // Each pass turns discovery on again first, so every configuration type is checked from the
    // same start.
    for (const char* type : {"initial", "full", "delta"}) {
        SCOPED_TRACE(type);
        // JSON true switches discovery on, with no hosts seen yet.
        EXPECT_EQ(detect(type, "true"), "on/0");
        {
            RwLockGuard hold(&hipCfgLock, true);
            // Adds one host, so that a later clearing of the list shows as 0.
            plugin().deviceDiscovery().add(7, IpAddr::fromString("10.9.0.4"), MacAddr(bytes));
        }
        // Only a bool switches; off forgets the hosts seen so far.
        EXPECT_EQ(detect(type, "\"false\""), "on/1");
        EXPECT_EQ(detect(type, "0"), "on/1");
        EXPECT_EQ(detect(type, "false"), "off/0");
    }
}

// ---- Reset

TEST_F(ConfigMessages, ResetKeepsOnlyTheOwnDevice)
{
    addDevices();
    hip_hit own {};
    hip_hit peer {};
    ASSERT_GE(text_to_hit(&own, kOwnHit), 0);
    ASSERT_GE(text_to_hit(&peer, kPeerHit), 0);
    // The model is filled with a permitted pair, both device maps, a peer record and the peer's
    // NAT address; the reset must clear each of these.
    model.allowedPeers().insert(hitPair(own, peer));
    DeviceMapEntry entry {};
    entry.hit = peer;
    model.deviceMapV4().emplace(0x0a000002, entry);
    model.deviceMapV6().emplace(0x0a000002, entry);
    model.hitToPeers()[kPeerHit] = std::make_unique<PeerRecord>();
    model.devices()[kPeerUid].setIpNat("198.51.100.9");

    send(R"({"msg": "reset config"})");

    EXPECT_TRUE(model.overlays().empty());
    EXPECT_TRUE(model.allowedPeers().empty());
    // Whatever the own device publishes again, no peer is left in the engine.
    for (const auto& [key, mapped] : model.deviceMapV4())
        EXPECT_EQ(mapped.hit, own);
    EXPECT_TRUE(model.deviceMapV6().empty());
    for (const auto& [hit, record] : model.hitToPeers())
        EXPECT_EQ(hit, kOwnHit);
    // Both device records stay, but the peer's loses its NAT address.
    ASSERT_EQ(model.devices().size(), 2u);
    const NodrikConfig& ownRecord = model.devices().at(kOwnUid);
    // The own HIT and underlay address survive, and configChanged is set for the next tick.
    EXPECT_EQ(ownRecord.getHit(), kOwnHit);
    EXPECT_EQ(ownRecord.getUnderlayIps(), (std::vector<std::string> {"192.0.2.1"}));
    EXPECT_EQ(model.devices().at(kPeerUid).getIpNat(), "");
    EXPECT_TRUE(model.configChanged());
}

} // namespace
