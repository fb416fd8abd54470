// The command dispatcher: its tables against recording features and a client
// without a socket, the configuration fan-out, the builders and the idle tick
// (the hand-over of the plug-in's early hello: M2StartupSandboxTest).
#include "mgmt/M2MsgHandler.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "M2ClientTestPeer.h"
#include "chanmodel/M2Utils.h"
#include "common/FileUtils.h"
#include "common/StatusVars.h"
#include "device/DeviceUtils.h"
#include "features/FeaturePluggables.h"
#include "features/HipService.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace {

// What the recording features were asked, in order.
std::vector<std::string>& calls()
{
    // The function-local static is built on first use. It is shared by every fake, and callsLock
    // guards it because the idle tick runs on the worker's thread.
    static std::vector<std::string> list;
    return list;
}
std::mutex callsLock;

void record(const std::string& call)
{
    std::lock_guard<std::mutex> guard(callsLock);
    calls().push_back(call);
}

std::string text(const JsonNode& node)
{
    return node.toJson();
}

// Each fake turns a call into one text line, so a test compares the ordered list of lines with
// what it expects.
class FakeDevicesBasic : public DevicesBasicFeaturePluggable {
public:
    void handleDevicesConfig(const JsonNode&) override { record("configureDevices"); }
    void verifyConfig() override { record("verifyDevices"); }
};
class FakePlatform : public PlatformFeaturePluggable {
public:
    void configurePlatform(const JsonNode&) override { record("configurePlatform"); }
    void notifyClient(const std::string& client) override { record("platform.notifyClient " + client); }
    void setTransparentMode(bool on) override { record(std::string("setTransparentMode ") + (on ? "1" : "0")); }
    void setOverlayIp(const std::string& ip, const std::string& mask) override
    {
        record("setOverlayIp " + ip + " " + mask);
    }
    void setIpNat(const std::string& setting) override { record("setIpNat " + setting); }
};
class FakeHa : public HAFeaturePluggable {
public:
    void configureHA(const JsonNode&) override { record("configureHA"); }
};
class FakeSnort : public SnortFeatureInterface, public PluggableFeature<FakeSnort> {
public:
    void configureSnortMonitor(const std::string& id, const JsonHash&) override { record("snortMonitor " + id); }
    // The keep list is recorded as JSON text so the tests can see exactly which ids were passed.
    void removeSnortMonitors(const JsonArray& keep) override { record("removeSnortMonitors " + text(keep)); }
    void configureSnortConfig(const JsonNode&) override { record("configureSnortConfig"); }
    void configureSnort(const JsonHash&) override { record("configureSnort"); }
};
class FakeDhcp : public DhcpFeaturePluggable {
public:
    void configure(const JsonNode& settings) override { record("configureDhcp " + text(settings)); }
};
class FakeHealth : public HealthReportingFeaturePluggable {
public:
    void reportHealthData(const JsonNode&, bool force) override
    {
        record(std::string("reportHealthData force=") + (force ? "1" : "0"));
    }
};
class FakeMonitor : public MonitorFeaturePluggable {
public:
    void configureMonitor(const std::string& id, const JsonHash&) override { record("configureMonitor " + id); }
    void removeMonitors(const JsonArray& keep) override { record("removeMonitors " + text(keep)); }
};
class FakeLinkManager : public LinkManagerFeaturePluggable {
public:
    void notify(const std::string& client) override { record("linkManager.notify " + client); }
    void applyConfig(const std::string& section, const JsonNode*) override { record("applyConfig " + section); }
};
class FakeHipConfig : public HipConfigFeaturePluggable {
public:
    void configureRelay(bool on) override { record(std::string("configureRelay ") + (on ? "1" : "0")); }
    void setOruVersion(const std::string& version) override { record("setOruVersion " + version); }
    void configureHipPort(int32_t port) override { record("configureHipPort " + std::to_string(port)); }
    void configurePeerAutoconnectInterval(int32_t seconds) override
    {
        record("configurePeerAutoconnectInterval " + std::to_string(seconds));
    }
    void configureRelayProbeInterval(int32_t seconds) override
    {
        record("configureRelayProbeInterval " + std::to_string(seconds));
    }
    // A tick records its time instead of a call line. Ticks never appear in the calls lists, and
    // their spacing can be measured.
    void tick() override
    {
        std::lock_guard<std::mutex> guard(callsLock);
        ticks.push_back(std::chrono::steady_clock::now());
    }
    size_t tickCount()
    {
        std::lock_guard<std::mutex> guard(callsLock);
        return ticks.size();
    }
    // The worker thread appends here under callsLock. The idle test reads it directly once the
    // worker is stopped.
    std::vector<std::chrono::steady_clock::time_point> ticks;
};
class FakeSystemStatus : public SystemStatusFeaturePluggable {
public:
    void setSystemState(int32_t state, bool active) override
    {
        record("setSystemState " + std::to_string(state) + (active ? " 1" : " 0"));
    }
    void reportStatus(const std::string& status, bool set) override
    {
        record("reportStatus " + status + (set ? " 1" : " 0"));
    }
    void reportError(const std::string& source, bool set) override
    {
        record("reportError " + source + (set ? " 1" : " 0"));
    }
    void blinkIdentify(bool on, int32_t seconds) override
    {
        record(std::string("blinkIdentify ") + (on ? "1 " : "0 ") + std::to_string(seconds));
    }
    void blinkColor(const std::string& color, int16_t count) override
    {
        record("blinkColor " + color + " " + std::to_string(count));
    }
};
class FakeUAuth : public UAuthFeaturePluggable {
public:
    void handleAuthResponse(bool success, const std::string& usid, const std::string& message,
                            const JsonHash* response) override
    {
        record(std::string("handleAuthResponse ") + (success ? "1 " : "0 ") + usid + " " + message +
               (response ? " object" : " none"));
    }
    void terminateSession() override { record("terminateSession"); }
};
class FakePacketCapture : public PacketCaptureFeaturePluggable {
public:
    void startPacketCapture(const std::string& key, const JsonHash* options) override
    {
        record("startPacketCapture " + key + (options ? " " + options->toJson() : " none"));
    }
    void stopPacketCapture(const std::string& key) override { record("stopPacketCapture " + key); }
    void captureLimitExceeded() override { record("captureLimitExceeded"); }
};
class FakeSupport : public SupportFeaturePluggable {
public:
    void pingUnderlay(const std::string& key, const JsonHash*) override { record("pingUnderlay " + key); }
    void ifconfigSet(const std::string& key, const JsonHash* options) override
    {
        record("ifconfigSet " + key + (options ? " " + options->toJson() : " none"));
    }
};
class FakeStatsReporting : public StatsReportingFeaturePluggable {
public:
    // p1 carries a priority and p2 does not. The device description test expects the priority to
    // survive only with the server's capability.
    void getPortConfiguration(JsonHash& out) override
    {
        out.set("ports", JsonUtil::parse(R"([{"name":"p1","priority":3},{"name":"p2"}])"));
    }
};
class FakeSystem : public SystemFeaturePluggable {
public:
    std::string getHostname() override { return "gw1"; }
    void addDeviceDetails(JsonHash&) override { record("addDeviceDetails"); }
};
class FakeAdvancedNetworking : public AdvancedNetworkingFeaturePluggable {
public:
    void configureStp(bool on) override { record(std::string("configureStp ") + (on ? "1" : "0")); }
    void configureOverlayMtu(int32_t mtu) override { record("configureOverlayMtu " + std::to_string(mtu)); }
};
class FakeWifi : public WifiFeaturePluggable {
public:
    void configureWifi(const std::string& ssid, const std::string& auth, const std::string& key) override
    {
        record("configureWifi " + ssid + " " + auth + " " + key);
    }
};

// One instance of each fake lives at namespace scope and outlives every test. fakes() lists all
// seventeen so that SetUp and TearDown can enable and disable them together.
FakeDevicesBasic devicesBasic;
FakePlatform platform;
FakeHa ha;
FakeSnort snort;
FakeDhcp dhcp;
FakeHealth health;
FakeMonitor monitor;
FakeLinkManager linkManager;
FakeHipConfig hipConfig;
FakeSystemStatus systemStatus;
FakeWifi wifi;
FakeUAuth uauth;
FakePacketCapture packetCapture;
FakeSupport support;
FakeAdvancedNetworking advancedNetworking;
FakeStatsReporting statsReporting;
FakeSystem systemFeature;

std::vector<FeatureBase*> fakes()
{
    return {&devicesBasic,       &platform,       &ha,           &snort, &dhcp,  &health,        &monitor,
            &linkManager,        &hipConfig,      &systemStatus, &wifi,  &uauth, &packetCapture, &support,
            &advancedNetworking, &statsReporting, &systemFeature};
}

// The client without a server to connect to: a forced reconnection starts
// its thread, which finds no server and is stopped at the end.
class DispatchClient : public mgmttest::ClientPeer {
public:
    // The delay settings are pinned so that a forced reconnection's thread starts and gives up
    // without random waits.
    DispatchClient()
    {
        firstDelayRange = 0;
        reconnectDelayBase = 1;
        reconnectDelayRange = 0;
    }
    // Disconnecting stops any reconnection thread before the object is destroyed.
    ~DispatchClient() override { disconnect(false); }
    // An empty server list means the reconnection thread finds no server.
    void getServerList(std::vector<MapServerInfo>&) override {}
    // This clears the state and session under the connection's mutex, which a forced "reconnect"
    // needs in order to act.
    void setDisconnected()
    {
        std::lock_guard<std::mutex> guard(mutex);
        connState = 0;
        sessionId.clear();
    }
    using M2Connection::underlays;
};

// A dispatcher whose posts are recorded and then handled at once.
class RecordingDispatcher : public M2MsgHandler {
public:
    using M2MsgHandler::M2MsgHandler;
    // This handles each post at once, on the caller's thread, and deletes it afterwards. Tests see
    // both the posted text and its effects without a worker.
    void post(JsonMessage* message) override
    {
        posted.push_back(message->rawText());
        handle(message);
        delete message;
    }
    std::vector<std::string> posted;
};

class M2MsgHandlerTest : public mgmttest::ClientFixture {
protected:
    void SetUp() override
    {
        ClientFixture::SetUp();
        // The fixture's client is replaced before the dispatcher is made on it. The session "S1"
        // appears in sent lines, which the device description test uses to split out the body.
        client = std::make_unique<DispatchClient>();
        client->setSession("S1");
        dispatcher = std::make_unique<RecordingDispatcher>(*client);
        for (FeatureBase* feature : fakes())
            feature->setEnabled(true);
        calls().clear();
        // Restarts go to the fixture's vector instead of the device.
        DeviceUtils::setRestartHook([this](const std::string& what) { restarts.push_back(what); });
    }
    void TearDown() override
    {
        // The hook is removed first so that no restart reaches the vector of a fixture being
        // destroyed. The fakes are disabled because they persist into the next test.
        DeviceUtils::setRestartHook(nullptr);
        for (FeatureBase* feature : fakes())
            feature->setEnabled(false);
        dispatcher.reset();
        ClientFixture::TearDown();
    }
    // The cast holds because SetUp made client a DispatchClient.
    DispatchClient& peer() { return static_cast<DispatchClient&>(*client); }

    void run(const std::string& line)
    {
        JsonMessage message(line);
        dispatcher->handle(&message);
    }
    // A "config" message of the type with the configuration text.
    void config(const std::string& type, const std::string& value)
    {
        // The value is spliced in as raw JSON, not as a string.
        run(R"({"msg":"config","type":")" + type + R"(","config":)" + value + "}");
    }
    std::vector<std::string> taken()
    {
        std::vector<std::string> out;
        // Swapping hands back the recorded calls and leaves the shared list empty for the next
        // step.
        out.swap(calls());
        return out;
    }
    static std::string ownChannel(const std::string& suffix) { return M2Utils::deviceChannel(suffix); }

    std::unique_ptr<RecordingDispatcher> dispatcher;
    std::vector<std::string> restarts;
};

TEST_F(M2MsgHandlerTest, UnsupportedMessagesAreLoggedAndTheNextIsHandled)
{
    testsupport::LogCapture logs;
    // These are an unknown name, an empty name, no "msg" member, and a name differing only in
    // case. Each gets one ERROR line with the whole message.
    for (const char* line : {R"({"msg":"nope","x":1})", R"({"msg":""})", R"({"x":1})", R"({"msg":"Managed"})"})
        run(line);
    // The message after them is still dispatched to the system status feature.
    run(R"({"msg":"fwinstall"})");
    EXPECT_EQ((std::vector<std::string> {
                  R"(ERROR M2MsgHandler() received unsupported message: name=nope msg={"msg":"nope","x":1})",
                  R"(ERROR M2MsgHandler() received unsupported message: name= msg={"msg":""})",
                  R"(ERROR M2MsgHandler() received unsupported message: name= msg={"x":1})",
                  R"(ERROR M2MsgHandler() received unsupported message: name=Managed msg={"msg":"Managed"})"}),
              logs.lines());
    EXPECT_EQ((std::vector<std::string> {"setSystemState 10 1"}), taken());
}

TEST_F(M2MsgHandlerTest, AcceptedMessagesWithoutEffectLogNothing)
{
    // With DEBUG captured, even debug logging from these accepted messages would fail the test.
    testsupport::LogCapture logs(BasicLog::DEBUG);
    for (const char* line : {R"({"msg":"managed"})", R"({"msg":"time_drift"})", R"({"msg":"test"})",
                             R"({"msg":"config","type":"other","config":{"a":1}})", R"({"msg":"hello","source":"x"})"})
        run(line);
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
    EXPECT_TRUE(taken().empty());
    EXPECT_TRUE(client->takeSent().empty());
}

TEST_F(M2MsgHandlerTest, RowsReachTheirFeaturesAndTheClient)
{
    struct Case {
        const char* line;
        bool connected;
        std::vector<std::string> calls;
        std::vector<std::string> restarts;
        const char* log; // a line that must be logged, or null
    };
    // Cases: "force" counts only as the string "true", not as a boolean; health data without
    // "data" calls nothing; "nodrik_reboot" without a reason restarts with "ostrel_reboot";
    // "hello" from hip notifies the link manager and then the platform.
    const std::vector<Case> cases = {
        {R"({"msg":"reconnect"})", false, {}, {}, nullptr},
        {R"({"msg":"reconnect","force":true})", false, {}, {}, "INFO re-connecting to MAP..."},
        {R"({"msg":"health_data","data":{"a":1},"force":true})", true, {"reportHealthData force=0"}, {}, nullptr},
        {R"({"msg":"health_data","data":{"a":1},"force":"true"})", true, {"reportHealthData force=1"}, {}, nullptr},
        {R"({"msg":"health_data","force":"true"})", true, {}, {}, nullptr},
        {R"({"msg":"underlay_ips","ips":[]})",
         true,
         {},
         {},
         "ERROR Ostrel does not support IPv6 but I have no IPv4 address to publish"},
        {R"({"msg":"underlay_ips","ips":[1]})",
         true,
         {},
         {},
         R"(ERROR got underlay_ips with invalid data: : msg={"ips":[1],"msg":"underlay_ips"})"},
        {R"({"msg":"underlay ip"})",
         true,
         {},
         {},
         R"(ERROR received 'underlay ip' message with incomplete data: msg={"msg":"underlay ip"})"},
        {R"({"msg":"nodrik_reboot"})", true, {"setSystemState 11 1"}, {"reboot ostrel_reboot"}, nullptr},
        {R"({"msg":"nodrik_reboot","reason":"update"})", true, {"setSystemState 11 1"}, {"reboot update"}, nullptr},
        {R"({"msg":"set log level"})",
         true,
         {},
         {},
         R"(ERROR received 'set log level' request with missing level: msg={"msg":"set log level"})"},
        {R"({"msg":"restart_hip"})", true, {}, {"hip"}, nullptr},
        {R"({"msg":"flush_caches"})", true, {}, {}, "INFO flushed cached configuration files"},
        {R"({"msg":"update_run_mode"})", true, {"verifyDevices"}, {}, nullptr},
        {R"({"msg":"get_underlay_info","client":"m2"})", true, {"linkManager.notify m2"}, {}, nullptr},
        {R"({"msg":"hello","source":"hip"})",
         true,
         {"linkManager.notify hip", "platform.notifyClient hip"},
         {},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Only the "reconnect" rows run disconnected. The forced one must log re-connecting, and
        // the unforced one must not.
        if (c.connected)
            peer().setSession("S1");
        else
            peer().setDisconnected();
        restarts.clear();
        calls().clear();
        testsupport::LogCapture logs;
        run(c.line);
        EXPECT_EQ(c.calls, taken());
        EXPECT_EQ(c.restarts, restarts);
        const std::vector<std::string> lines = logs.lines();
        if (c.log)
            EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), c.log)) << testing::PrintToString(lines);
        else
            EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.rfind("INFO re-conn", 0) == 0; }));
        if (!c.connected)
            peer().disconnect(false);
    }
}

TEST_F(M2MsgHandlerTest, UnderlayAddressesArePublishedAsTheServerCanTakeThem)
{
    const std::string ips =
        R"({"msg":"underlay_ips","ips":[{"ip":"fd00::1","ipv6":true,"priority":30},{"ip":"10.0.0.5","priority":20}]})";
    // Without the server capability, only the IPv4 address is published.
    run(ips);
    std::vector<std::string> sent = client->takeSent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].find("10.0.0.5")) << sent[0];
    EXPECT_EQ(std::string::npos, sent[0].find("fd00::1")) << sent[0];

    // Once the server advertises "underlay_ips" under "oru_publish", the IPv6 address is published
    // as well.
    client->serverCapabilities = std::make_unique<JsonHash>();
    client->serverCapabilities->set("oru_publish", JsonUtil::parse(R"({"underlay_ips":true})"));
    run(ips);
    sent = client->takeSent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].find("fd00::1")) << sent[0];
}

TEST_F(M2MsgHandlerTest, InitialRunsTheWholeConfigurationCallsThenTheKeysFullOnlyTheFormer)
{
    const std::string value = "{\"" + ownChannel("attributes") + R"(":{"relay":true,"transparent_mode":false}})";
    // "initial" runs the four whole-configuration calls in this order, then the per-key handlers.
    // "full" runs only the former, and "delta" only the latter.
    config("initial", value);
    EXPECT_EQ((std::vector<std::string> {"configureDevices", "configurePlatform", "configureHA", "configureSnortConfig",
                                         "setTransparentMode 0", "configureRelay 1"}),
              taken());
    config("full", value);
    EXPECT_EQ(
        (std::vector<std::string> {"configureDevices", "configurePlatform", "configureHA", "configureSnortConfig"}),
        taken());
    config("delta", value);
    EXPECT_EQ((std::vector<std::string> {"setTransparentMode 0", "configureRelay 1"}), taken());
}

TEST_F(M2MsgHandlerTest, DeltaKeysByKindAndChannel)
{
    struct Case {
        std::string value;
        std::vector<std::string> calls;
    };
    const std::string own = "{\"" + ownChannel("attributes") + "\":";
    // "dhcp_settings" wins over "dhcp" when both are present. Monitors are removed only when given
    // as an array, with the same keep list sent to both features. "true" as a string and 1 are not
    // taken as booleans. Monitor channels are routed by "ident". A non-string "ip_nat" reaches the
    // platform as an empty setting.
    const std::vector<Case> cases = {
        {own + R"({"dhcp":{"b":2},"dhcp_settings":{"a":1}}})", {R"(configureDhcp {"a":1})"}},
        {own + R"({"dhcp":[3]}})", {"configureDhcp [3]"}},
        {own + R"({"monitors":{"m1":1}}})", {}},
        {own + R"({"monitors":["m1"]}})", {R"(removeMonitors ["m1"])", R"(removeSnortMonitors ["m1"])"}},
        {own + R"({"relay":"true","transparent_mode":1}})", {}},
        {own + R"({"lm_configs":[],"lm_global":[],"link_manager":{}}})",
         {"applyConfig lm_configs", "applyConfig link_manager"}},
        {R"({"monitor:s1:attributes":{"ident":"snort"},"monitor:p2:attributes":{"ident":"ping"}})",
         {"configureMonitor p2", "snortMonitor s1"}},
        {R"({"peer:9:attributes":{"overlay_ip":{"ip":"10.1.0.2","netmask":"255.255.0.0"},"ip_nat":5}})",
         {"setOverlayIp 10.1.0.2 255.255.0.0", "setIpNat "}},
        {"{\"" + ownChannel("notify") + R"(":{"reboot":1}})", {"setSystemState 11 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        config("delta", c.value);
        EXPECT_EQ(c.calls, taken());
    }
    // Restarts accumulate across the rows; only the notify "reboot" row adds one.
    EXPECT_EQ((std::vector<std::string> {"reboot ostrel_reboot"}), restarts);
}

TEST_F(M2MsgHandlerTest, ANewLocalPeerIdResubscribes)
{
    const std::string own = "{\"" + ownChannel("attributes") + "\":";
    // A numeric peer id is stored as its text, so the later "5" as a string is no change and sends
    // nothing.
    config("delta", own + R"({"peer_id":5}})");
    EXPECT_EQ("5", client->getCache().getLocalPeerId());
    client->takeSent();
    testsupport::LogCapture logs;
    config("delta", own + R"({"peer_id":"5"}})");
    EXPECT_TRUE(client->takeSent().empty());
    // A different id logs the reset and sends a new subscription.
    config("delta", own + R"({"peer_id":6}})");
    EXPECT_EQ((std::vector<std::string> {"INFO local peer_id change detected - will reset cache and reconnect"}),
              logs.lines());
    std::vector<std::string> sent = client->takeSent();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(std::string::npos, sent[0].find("subscribe")) << sent[0];
}

TEST_F(M2MsgHandlerTest, WifiConfigurationTakesTheOneWifiChannel)
{
    struct Case {
        const char* value;
        const char* log;
        std::vector<std::string> calls;
    };
    // A Wi-Fi list needs the wifi channel's attributes to act on. An empty list and a list of two
    // are refused with warnings. A channel without a list configures nothing.
    const std::vector<Case> cases = {
        {R"({"wifi_configs":[{"ssid":"x"}]})", "ERROR M2MsgHandler::handleWifiConfig() -no wifi config found", {}},
        {R"({"wifi_configs":[]})",
         "WARNING M2MsgHandler::handleWifiConfig() - WiFi configurations NONE not supported!",
         {}},
        {R"({"wifi_configs":[{},{}]})",
         "WARNING M2MsgHandler::handleWifiConfig() - multiple WiFi configurations not supported!",
         {}},
        {R"({"wifi:1:attributes":{"ssid":"net","wireless_auth_type":"wpa2","key":"k"},"wifi_configs":[{"ssid":"x"}]})",
         nullptr,
         {"configureWifi net wpa2 k"}},
        {R"({"wifi:1:attributes":{"ssid":"net"}})", nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        testsupport::LogCapture logs;
        config("wifi", c.value);
        EXPECT_EQ(c.log ? std::vector<std::string> {c.log} : std::vector<std::string> {}, logs.lines());
        EXPECT_EQ(c.calls, taken());
    }
}

TEST_F(M2MsgHandlerTest, BuildersWriteTheirExactLines)
{
    // The empty hash is written as {} and a null pointer as null. The type is escaped, so its
    // quotes cannot add members: parsing the third post finds no "reboot".
    dispatcher->postConfig(&JsonHash::EMPTY, "full");
    JsonArray selected;
    selected.append(JsonUtil::parse(R"({"adddrfam":"ipv4","ip":"10.0.0.9","iface":"eth0","priority":1})"));
    dispatcher->postSelectUnderlay(selected);
    dispatcher->postConfig(nullptr, "x\",\"reboot\":\"1");
    // The underlay selection comes out with its keys in sorted order.
    EXPECT_EQ(
        (std::vector<std::string> {
            "{ \"msg\": \"config\",\"type\": \"full\",\"config\":{}}\n",
            "{\"msg\":\"select_underlay\",\"selected\":[{\"adddrfam\":\"ipv4\",\"iface\":\"eth0\",\"ip\":\"10.0.0."
            "9\",\"priority\":1}]}\n",
            "{ \"msg\": \"config\",\"type\": \"x\\\",\\\"reboot\\\":\\\"1\",\"config\":null}\n"}),
        dispatcher->posted);
    // The selection reached the connection.
    EXPECT_FALSE(peer().underlays.empty());
    JsonMessage full(dispatcher->posted[0]);
    EXPECT_EQ("config", full.getMsg());
    EXPECT_EQ("full", full.getString("type"));
    ASSERT_NE(nullptr, full.getHash("config"));
    JsonMessage escaped(dispatcher->posted[2]);
    EXPECT_EQ(nullptr, escaped.get("reboot"));
}

TEST_F(M2MsgHandlerTest, IdleTicksTheServiceAboutEveryThreeSeconds)
{
    // The real M2MsgHandler is used with its own worker thread. The service must be set up with a
    // model before the worker can tick it.
    HipService::initWithModel("KTR-470");
    hipConfig.ticks.clear();
    M2MsgHandler worker(*client);
    worker.start();
    ASSERT_TRUE(testsupport::waitFor([] { return hipConfig.tickCount() >= 2; }, std::chrono::seconds(20)));
    worker.stop();
    // A gap of at least 2900 ms between the first two ticks shows a period of about three seconds,
    // allowing some timing slack.
    EXPECT_GE(hipConfig.ticks[1] - hipConfig.ticks[0], std::chrono::milliseconds(2900));
    // The service instance is dropped so later tests start without it.
    HipService::forgetInstance();
}

TEST_F(M2MsgHandlerTest, CommandHandlersReachTheirFeaturesAndTheServer)
{
    const std::string notify = "{\"" + ownChannel("notify") + "\":";
    const std::string publish = "{\"" + ownChannel("publish") + "\":";
    const std::string own = "{\"" + ownChannel("attributes") + "\":";
    struct Case {
        std::string line; // a message, or "delta " and a configuration
        bool blinkCapability;
        std::vector<std::string> calls;
        std::string published; // a part of the one publication, or ""
        std::string log; // a line that must be logged, or ""
    };
    // Blink "forever" becomes count -99 and "3x" becomes 3. Without a color, and with the
    // capability, "blink request" identifies for its duration, and a notify blink for 300. A
    // successful auth gets the message "User authenticated!" and the response object; a failed one
    // gets its status and no object. "relay_probe_interval" given as a string makes no call.
    const std::vector<Case> cases = {
        {R"({"msg":"blink request","color":"red","times":"forever"})", false, {"blinkColor red -99"}, "", ""},
        {R"({"msg":"blink request","color":"red","times":"3x","duration":"9"})", false, {"blinkColor red 3"}, "", ""},
        {R"({"msg":"blink request","duration":"20"})", true, {"blinkIdentify 1 20"}, "", ""},
        {"delta " + notify + R"({"blink":{}}})", true, {"blinkIdentify 1 300"}, "", ""},
        {"delta " + notify + R"({"blink":{}}})", false, {}, "", ""},
        {R"({"msg":"status","op":"set","status":"error","source":"disk"})", false, {"reportError disk 1"}, "", ""},
        {R"({"msg":"status","op":"clear","status":"busy"})", false, {"reportStatus busy 0"}, "", ""},
        {"delta " + notify + R"({"pcap_capture":{"control":"start","key":"k","options":{"n":1}}}})",
         false,
         {R"(startPacketCapture k {"n":1})"},
         "",
         ""},
        {"delta " + notify + R"({"pcap_capture":{"control":"stop","key":"k"}}})",
         false,
         {"stopPacketCapture k"},
         "",
         ""},
        {"delta " + notify + R"({"pcap_capture":{"control":"pause"}}})",
         false,
         {},
         "",
         "ERROR unexpected control command in pcap_capture message: control=pause"},
        {R"({"msg":"pcap_event","event":"capture_limit_reached"})", false, {"captureLimitExceeded"}, "", ""},
        {R"({"msg":"pcap_event","event":"other"})",
         false,
         {},
         "",
         "ERROR unexpected capture event notification: event=other"},
        {"delta " + notify + R"({"user_auth_response":{"success":true,"usid":"u1"}}})",
         false,
         {"handleAuthResponse 1 u1 User authenticated! object"},
         "",
         ""},
        {"delta " + notify + R"({"user_auth_response":{"success":false,"usid":"u1","status":"denied"}}})",
         false,
         {"handleAuthResponse 0 u1 denied none"},
         "",
         ""},
        {"delta " + notify + R"({"user_auth_response":{"success":true}}})",
         false,
         {},
         "",
         R"(ERROR No usid set in user authentication response: msg={"success":true})"},
        {"delta " + publish + R"({"user_auth_terminate":1}})",
         false,
         {"terminateSession"},
         R"("data":{"user_auth_terminated":true})",
         "INFO User Authentication session terminated from Ostrel!"},
        {"delta " + notify + R"({"support":{"request":"ping_ul","key":"k1"}}})", false, {"pingUnderlay k1"}, "", ""},
        {"delta " + notify + R"({"support":{"request":"ifconfig_set","key":"k2","options":{"a":1}}}})",
         false,
         {R"(ifconfigSet k2 {"a":1})"},
         "",
         ""},
        {"delta " + notify + R"({"support":{"request":"dig"}}})",
         false,
         {},
         "",
         "ERROR unsupported support request: request=dig"},
        {"delta " + own + R"({"advanced_networking":{"stp":true,"overlay_mtu":1400,"relay_probe_interval":"5"}}})",
         false,
         {"configureStp 1", "configureOverlayMtu 1400"},
         "",
         "INFO Configuring overlay MTU: MTU=1400"},
        {R"({"msg":"wifi_scan","interface":"wlan9"})",
         false,
         {},
         "",
         "ERROR M2MsgHandler::handleWifiScan() - no wifi interface found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The capability is added just for the row and removed right after, so it never leaks into
        // the next row.
        if (c.blinkCapability)
            DeviceUtils::addCapability("blink");
        calls().clear();
        client->takeSent();
        testsupport::LogCapture logs;
        if (c.line.rfind("delta ", 0) == 0)
            config("delta", c.line.substr(6));
        else
            run(c.line);
        DeviceUtils::removeCapability("blink");
        EXPECT_EQ(c.calls, taken());
        std::vector<std::string> sent = client->takeSent();
        if (c.published.empty()) {
            // front() runs only when the expectation fails, that is, when sent is not empty.
            EXPECT_TRUE(sent.empty()) << sent.front();
        } else {
            ASSERT_EQ(1u, sent.size());
            EXPECT_NE(std::string::npos, sent[0].find(ownChannel("oru_publish") + "\"," + c.published)) << sent[0];
        }
        const std::vector<std::string> lines = logs.lines();
        if (!c.log.empty()) {
            EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), c.log)) << testing::PrintToString(lines);
        }
    }
}

TEST_F(M2MsgHandlerTest, DeviceDescriptionTakesTheFeaturesPartsForAManagedDevice)
{
    struct Case {
        bool managed;
        bool priorityCapability;
        const char* ports; // the "ports" text, or null
    } cases[] = {
        {true, false, R"([{"name":"p1"},{"name":"p2"}])"},
        {true, true, R"([{"name":"p1","priority":3},{"name":"p2"}])"},
        {false, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ports ? c.ports : "unmanaged");
        client->setManaged(c.managed);
        client->serverCapabilities = std::make_unique<JsonHash>();
        if (c.priorityCapability)
            client->serverCapabilities->set("oru_publish",
                                            JsonUtil::parse(R"({"nodrik_info":{"ports":{"priority":true}}})"));
        client->takeSent();
        run(R"({"msg":"report_nodrik_info"})");
        std::vector<std::string> sent = client->takeSent();
        ASSERT_EQ(1u, sent.size());
        JsonHash body;
        // The JSON body follows the session id " S1 " in the sent line.
        ASSERT_TRUE(JsonUtil::parseInto(sent[0].substr(sent[0].find(" S1 ") + 4), body));
        const JsonHash* info = body.getHash("data") ? body.getHash("data")->getHash("nodrik_info") : nullptr;
        ASSERT_NE(nullptr, info) << sent[0];
        EXPECT_EQ("gw1", info->getString("hostname"));
        const JsonNode* ports = info->get("ports");
        EXPECT_EQ(c.ports ? std::string(c.ports) : std::string("(none)"), ports ? ports->toJson() : "(none)");
        EXPECT_EQ(c.managed ? std::vector<std::string> {"addDeviceDetails"} : std::vector<std::string> {}, taken());
    }
}

// The server file and the reconnection that follows a change of it.
class M2MsgHandlerServerFileTest : public M2MsgHandlerTest {
protected:
    std::string serverFile() { return fileText("mapconfig.static"); }
    std::string fileText(const std::string& name)
    {
        std::string text;
        FileUtils::readFile(text, dir + "/" + name);
        return text;
    }
    void write(const std::string& name, const std::string& text)
    {
        ASSERT_TRUE(FileUtils::writeTextFile(dir + "/" + name, text, false).isOk());
    }
    bool exists(const std::string& name) { return FileUtils::isRegularFile(dir + "/" + name); }
    // Whether the last step asked for a new connection; ends the attempt.
    bool reconnected(const testsupport::LogCapture& logs)
    {
        const std::vector<std::string> lines = logs.lines();
        const bool asked = std::find(lines.begin(), lines.end(), "INFO re-connecting to MAP...") != lines.end();
        peer().disconnect(false);
        peer().setSession("S1");
        return asked;
    }
};

TEST_F(M2MsgHandlerServerFileTest, MapConfigWritesTheWholeListOrNothing)
{
    struct Case {
        const char* list;
        bool clearCache;
        const char* file; // null: refused, the old file stays
    } cases[] = {
        {R"(["u1","u2","k=v"])", false, nullptr},
        {R"(["u1","map_cert_path=/tmp/x\nmap_uri=evil"])", false, nullptr},
        {R"(["u1",7])", false, nullptr},
        {R"(["https://a:1","https://b:2"])", false, "map_uri=https://a:1\nmap_uri2=https://b:2\n\n"},
        {R"(["https://a:1","map_ca_path=/etc/ca","https://c:3"])", true,
         "map_uri=https://a:1\nmap_ca_path=/etc/ca\nmap_uri2=https://c:3\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        write("mapconfig.static", "map_uri=https://old:1\n");
        write("mapconfig.cached", "map_uri=https://found:1\n");
        write("m2_cache", "{}\n");
        testsupport::LogCapture logs;
        run(std::string(R"({"msg":"map config","map_uri":)") + c.list +
            (c.clearCache ? R"(,"clear_m2_cache":true})" : "}"));
        if (c.file == nullptr) {
            // A refusal keeps the old file and the cached file, logs one ERROR and does not
            // reconnect.
            EXPECT_EQ("map_uri=https://old:1\n", serverFile());
            EXPECT_TRUE(exists("mapconfig.cached"));
            EXPECT_EQ(1, logs.count("ERROR", "Could not configure MAP URIs"));
            EXPECT_FALSE(reconnected(logs));
        } else {
            EXPECT_EQ(c.file, serverFile());
            EXPECT_FALSE(exists("mapconfig.cached"));
            // The m2 cache is deleted only when "clear_m2_cache" is sent.
            EXPECT_EQ(!c.clearCache, exists("m2_cache"));
            EXPECT_TRUE(reconnected(logs));
        }
    }
}

TEST_F(M2MsgHandlerServerFileTest, ServerUrlsReplaceTheirOwnKeysAndDropASessionNoLongerListed)
{
    write("mapconfig.static", "map_uri=https://a:1\nm2_uri_4=https://gone:1\n");
    peer().setEndpoints("https://a:1", "10.77.0.1", "10.77.0.2", "");
    const std::string system = R"({"system::attributes":{"map_urls":)";
    {
        testsupport::LogCapture logs;
        // Entry i is written as m2_uri_i. The empty entry 0 leaves map_uri as it was, and the
        // unlisted m2_uri_4 is dropped. The session's server is still listed, so there is no
        // reconnection.
        config("delta", system + R"(["","https://b:1"]}})");
        EXPECT_EQ("map_uri=https://a:1\nm2_uri_1=https://b:1\n", serverFile());
        EXPECT_FALSE(reconnected(logs));
    }
    {
        testsupport::LogCapture logs(BasicLog::DEBUG);
        config("delta", system + R"(["","https://b:1"]}})");
        EXPECT_EQ(1, logs.count("DEBUG", "No change to map config"));
        EXPECT_FALSE(reconnected(logs));
    }
    // The session's server is listed no more: what is queued is dropped and
    // the session starts over.
    write("mapconfig.static", "m2_uri_1=https://a:1\n");
    write("mapconfig.cached", "map_uri=https://a:1\n");
    bool queuedDropped = false;
    struct Probe : JsonMessage {
        explicit Probe(bool* dropped) : JsonMessage(R"({"msg":"test"})"), dropped(dropped) {}
        ~Probe() override { *dropped = true; }
        bool* dropped;
    };
    // The base post is called directly so the probe is queued and not handled at once. Its
    // destructor shows whether the queue was dropped.
    dispatcher->M2MsgHandler::post(new Probe(&queuedDropped));
    peer().setEndpoints("https://a:1", "10.77.0.1", "10.77.0.2", "");
    testsupport::LogCapture logs;
    config("delta", system + R"(["https://b:1"]}})");
    EXPECT_EQ("m2_uri_1=https://b:1\n", serverFile());
    EXPECT_EQ(1, logs.count("INFO", "disconnecting from Ostrel because URI not found in mapconfig.static"));
    EXPECT_FALSE(exists("mapconfig.cached"));
    EXPECT_TRUE(queuedDropped);
    EXPECT_TRUE(reconnected(logs));
}

TEST_F(M2MsgHandlerServerFileTest, PortRewritesEveryUrlAndVersionIsWrittenOnlyWhenNew)
{
    // Port 0 leaves the file and the connection alone.
    write("mapconfig.static", "map_ca_path=/etc/ca\nmap_uri=https://a:1/x\nm2_uri_1=https://[fd00::1]:2\n");
    {
        testsupport::LogCapture logs;
        config("delta", R"({"system::attributes":{"map_port":0}})");
        EXPECT_EQ("map_ca_path=/etc/ca\nmap_uri=https://a:1/x\nm2_uri_1=https://[fd00::1]:2\n", serverFile());
        EXPECT_FALSE(reconnected(logs));
    }
    {
        testsupport::LogCapture logs;
        config("delta", R"({"system::attributes":{"map_port":8443}})");
        // Every URL gets the new port, including a bracketed IPv6 host and a URL with a path.
        // Other lines are untouched, the global state's server URL follows, and the client
        // reconnects.
        EXPECT_EQ("map_ca_path=/etc/ca\nmap_uri=https://a:8443/x\nm2_uri_1=https://[fd00::1]:8443\n", serverFile());
        std::string url;
        ASSERT_TRUE(globalstate_get(url, "ostrel.url"));
        EXPECT_EQ(0u, url.rfind("https://", 0));
        EXPECT_NE(std::string::npos, url.find(":8443")) << url;
        EXPECT_TRUE(reconnected(logs));
    }

    write("vorn_version", "2.1\n");
    taken();
    const std::string path = dir + "/vorn_version";
    // The file's time is set far in the past, so a rewrite of the same version would show as a
    // changed mtime.
    struct utimbuf old {
        1000000000, 1000000000
    };
    ASSERT_EQ(0, utime(path.c_str(), &old));
    config("delta", R"({"system::attributes":{"version":"2.1"}})");
    struct stat info {};
    ASSERT_EQ(0, stat(path.c_str(), &info));
    EXPECT_EQ(1000000000, info.st_mtime);
    config("delta", R"({"system::attributes":{"version":"2.2"}})");
    EXPECT_EQ("2.2\n", fileText("vorn_version"));
    // The feature hears both versions, although only the new one is written.
    EXPECT_EQ((std::vector<std::string> {"setOruVersion 2.1", "setOruVersion 2.2"}), taken());
}

// A port is taken only as a JSON integer from 1 to 65535: read as an int,
// 4294977896 was 10600 and 10650.5 was 10650. Anything else leaves the port
// in use, with one WARNING that names the field and the value.
TEST_F(M2MsgHandlerServerFileTest, PortsAreWholeIntegersFromOneTo65535)
{
    const std::string file = "map_uri=https://a:8096\n";
    const struct {
        const char* value;
        bool taken;
    } cases[] = {
        {"10600", true}, {"65535", true}, {"1", true},       {"4294977896", false}, {"10650.5", false},
        {"\"10650\"", false}, {"0", false},   {"70000", false}, {"-1", false},         {"1e4", false},
        {"null", false},
    };
    // A taken "hip_port" goes to the feature and leaves the file alone. A taken "map_port"
    // rewrites the URL and reconnects.
    for (const char* field : {"hip_port", "map_port"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(field) + "=" + c.value);
            write("mapconfig.static", file);
            // Calls left from the previous case are discarded before this one.
            taken();
            testsupport::LogCapture logs;
            config("delta", std::string(R"({"system::attributes":{")") + field + "\":" + c.value + "}}");
            std::vector<std::string> warnings;
            for (const std::string& line : logs.lines())
                if (line.rfind("WARNING ", 0) == 0)
                    warnings.push_back(line);
            const std::vector<std::string> refusal {std::string("WARNING refusing a port from the server: field=") +
                                                    field + " value=" + c.value};
            EXPECT_EQ(c.taken ? std::vector<std::string> {} : refusal, warnings);
            const bool hip = std::string(field) == "hip_port";
            const std::vector<std::string> feature =
                hip && c.taken ? std::vector<std::string> {std::string("configureHipPort ") + c.value}
                               : std::vector<std::string> {};
            EXPECT_EQ(feature, taken());
            const bool rewritten = !hip && c.taken;
            EXPECT_EQ(rewritten ? "map_uri=https://a:" + std::string(c.value) + "\n" : file, serverFile());
            EXPECT_EQ(rewritten, reconnected(logs));
        }
    }
}

// The MTU, the relay probe interval and the autoconnect interval are taken
// only as JSON integers in their field's range: read as an int, 4294967306
// was 10 and 10.5 was 10. Anything else keeps the setting in use, with one
// WARNING that names the field and the value. Relay probe intervals 1 to 5
// are in range here and meet the feature's own refusal.
TEST_F(M2MsgHandlerTest, ServerNumbersAreWholeIntegersInTheirFieldsRange)
{
    const struct Field {
        const char* name;
        bool advanced; // inside "advanced_networking"
        const char* call;
        std::vector<const char*> taken;
        std::vector<const char*> refused;
    } fields[] = {
        {"overlay_mtu",
         true,
         "configureOverlayMtu",
         {"1400", "0", "65535"},
         {"65536", "4294967306", "10.5", "\"30\"", "-1", "1e3", "null"}},
        {"relay_probe_interval",
         true,
         "configureRelayProbeInterval",
         {"30", "0", "5", "2147483647"},
         {"2147483648", "4294967306", "10.5", "\"30\"", "-1", "true"}},
        {"peer_autoconnect_interval",
         false,
         "configurePeerAutoconnectInterval",
         {"30", "0", "2147483647"},
         {"2147483648", "4294967306", "10.5", "\"30\"", "-1", "{}"}},
    };
    for (const Field& field : fields) {
        // Each value is sent alone in its own delta, the accepted values first and then the
        // refused ones.
        for (bool take : {true, false}) {
            for (const char* value : take ? field.taken : field.refused) {
                SCOPED_TRACE(std::string(field.name) + "=" + value);
                const std::string member = std::string("\"") + field.name + "\":" + value;
                taken();
                testsupport::LogCapture logs;
                config("delta", "{\"" + ownChannel("attributes") + "\":{" +
                                    (field.advanced ? "\"advanced_networking\":{" + member + "}" : member) + "}}");
                std::vector<std::string> warnings;
                for (const std::string& line : logs.lines())
                    if (line.rfind("WARNING ", 0) == 0)
                        warnings.push_back(line);
                // A refused value gives exactly one WARNING naming it and makes no call. An
                // accepted value gives no WARNING and exactly one call with that value.
                EXPECT_EQ(take ? std::vector<std::string> {}
                               : std::vector<std::string> {std::string("WARNING refusing a number from the server: "
                                                                       "field=") +
                                                           field.name + " value=" + value},
                          warnings);
                EXPECT_EQ(take ? std::vector<std::string> {std::string(field.call) + " " + value}
                               : std::vector<std::string> {},
                          taken());
            }
        }
    }
}

} // namespace
