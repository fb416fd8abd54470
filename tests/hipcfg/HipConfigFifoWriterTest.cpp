// The texts of the messages from the management client to the plug-in, as
// the receiver gets them: exact spacing, text values escaped.
#include "hipcfg/HipConfigFifoWriter.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonUtil.h"
#include "support/LogCapture.h"

namespace {

// Registered as the plug-in's handler for its lifetime; records raw texts and
// the parsed messages.
class RecordingHandler : public MessageHandler<JsonMessage> {
public:
    RecordingHandler() : MessageHandler<JsonMessage>("test-plugin-mh")
    {
        heartbeatName.clear();
        // The handler is started before it is registered with the direct writer; the destructor
        // undoes both in reverse order.
        start();
        HipConfigMsgDirectWriter::setHandler(this);
    }
    ~RecordingHandler() override
    {
        HipConfigMsgDirectWriter::setHandler(nullptr);
        stop();
    }

    void handle(JsonMessage* message) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Stores a copy under the mutex and wakes any at() caller waiting for it.
        messages_.emplace_back(new JsonMessage(*message));
        arrived_.notify_all();
    }

    // The message that arrived as number `index`, waiting for it.
    const JsonMessage& at(size_t index)
    {
        std::unique_lock<std::mutex> held(mutex_);
        // Waits up to 20 seconds; on timeout it returns the static empty message, so the
        // comparison fails instead of indexing past the end.
        arrived_.wait_for(held, std::chrono::seconds(20), [&] { return messages_.size() > index; });
        static const JsonMessage none("");
        return messages_.size() > index ? *messages_[index] : none;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::unique_ptr<JsonMessage>> messages_;
};

HipConfigFifoWriter& writer()
{
    // All tests share the one writer instance.
    return *HipConfigFifoWriter::getInstance();
}

TEST(HipConfigFifoWriter, EachMessageHasItsExactText)
{
    JsonHash options;
    options.setString("depth", "1");
    JsonArray selected;
    JsonHash token;
    token.setInt("ts", 5);
    struct Case {
        std::function<void()> send;
        std::string text;
    };
    // Spacing differs from message to message, and the expected texts match it byte for byte,
    // including the trailing newline.
    const std::vector<Case> cases = {
        {[] { writer().setEspEncryption("x", false); },
         "{ \"msg\": \"esp_encryption\",\"transform\": \"x\",\"reboot\": false }\n"},
        {[] { writer().configureSaStats(60, -1); },
         "{ \"msg\": \"configure_sa_stats\", \"interval\": 60, \"window\": -1}\n"},
        {[] { writer().getUnderlayIp(); }, "{\"msg\": \"get underlay ip\"}\n"},
        {[] { writer().resetConfig(); }, "{\"msg\": \"reset config\"}\n"},
        {[] { writer().setManaged(); }, "{\"msg\": \"managed\"}\n"},
        {[] { writer().setUnmanaged(); }, "{\"msg\": \"unmanaged\"}\n"},
        {[] { writer().setOruVersion("2.2"); }, "{\"msg\": \"oru_version\",\"version\":\"2.2\"}\n"},
        {[] { writer().setRelayProbeInterval(30, true); },
         "{ \"msg\": \"relay_probe_interval\",\"interval\": 30,\"reboot\": true }\n"},
        {[] { writer().setRelayEnabled(true); }, "{ \"msg\": \"set_relay_enabled\", \"enabled\": true }\n"},
        {[] { writer().setAdvancedNetworking(1400); }, "{ \"msg\": \"advanced_networking\",\"overlay_mtu\": 1400}\n"},
        {[&] { writer().sendConfig(&options, "delta"); },
         "{ \"msg\": \"config\",\"type\": \"delta\",\"config\":{\"depth\":\"1\"}}\n"},
        {[] { writer().setHaMode(false); }, "{\"msg\": \"ha_mode\", \"active\": false}\n"},
        {[] { writer().deactivateHaConfig(); }, "{ \"msg\": \"ha config\", \"op\": \"deactivate\" }\n"},
        {[] { writer().setUserAuth(true); }, "{ \"msg\": \"user_auth\", \"enabled\": true}\n"},
        {[&] { writer().setUserAuthToken(token); }, "{ \"msg\": \"user_auth_token\", \"data\": {\"ts\":5}}\n"},
        {[] { writer().setHipPort(10500); }, "{ \"msg\": \"set_hip_port\", \"portnum\": 10500 }\n"},
        {[] { writer().setLsiPrefix("10"); }, "{ \"msg\": \"lsi_prefix\", \"lsi_prefix\": \"10\" }\n"},
        {[] { writer().sendHipdRequest("check_relay_connections", "k1", nullptr); },
         "{ \"msg\": \"hipd_request\", \"request\": \"check_relay_connections\", \"key\": \"k1\"}\n"},
        {[&] { writer().sendHipdRequest("rekey_tunnels", "k2", &options); },
         "{ \"msg\": \"hipd_request\", \"request\": \"rekey_tunnels\", \"key\": "
         "\"k2\",\"options\":{\"depth\":\"1\"}}\n"},
        {[&] { writer().selectUnderlay(selected); }, "{\"msg\": \"select_underlay\",\"selected\":[]}\n"},
        {[] { writer().selectUnderlayInterface("eth0", "192.0.2.1"); },
         "{\"msg\": "
         "\"select_underlay\",\"selected\":[{\"addrfam\":\"ipv4\",\"iface\":\"eth0\",\"ip\":\"192.0.2.1\"}]}\n"},
        {[] { writer().sendTimeDrift(-3); }, "{\"msg\": \"time_drift\",\"secs\":-3}\n"},
        {[] { writer().sendHello("nkm2"); }, "{ \"msg\": \"hello\", \"source\": \"nkm2\"}\n"},
    };
    // Registered after the cases are built and before any is sent, so message i belongs to case i.
    RecordingHandler handler;
    for (size_t i = 0; i < cases.size(); ++i) {
        cases[i].send();
        // Passing relies on each call producing exactly one message, delivered in call order.
        EXPECT_EQ(handler.at(i).rawText(), cases[i].text) << "case " << i;
    }
}

TEST(HipConfigFifoWriter, TextValuesCannotAddMembers)
{
    RecordingHandler handler;
    // Left unescaped, this value would close the "transform" string and add "reboot": true and a
    // "y" member.
    const std::string hostile = "x\", \"reboot\": true, \"y\": \"\\";
    writer().setEspEncryption(hostile, false);
    const JsonMessage& message = handler.at(0);
    JsonHash parsed;
    EXPECT_TRUE(JsonUtil::parseInto(message.rawText(), parsed));
    // Three members (msg, transform, reboot) and a false "reboot" show that the value stayed one
    // string.
    EXPECT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed.getString("transform"), hostile);
    EXPECT_FALSE(parsed.getBool("reboot"));
}

TEST(HipConfigFifoWriter, BridgeUpAndPortGroupMapping)
{
    BridgePortGroup plain;
    plain.ovl_id = 5;
    plain.index = 1;
    plain.ovl_ns = "ns5";
    plain.bridge_device = "br5";
    plain.bridge_device_mac = MacAddr::fromText("02:00:00:00:00:05");
    plain.tap_device = "tap5";
    BridgePortGroup natted = plain;
    natted.ovl_id = 7;
    natted.index = 2;
    natted.snat = true;
    natted.mac_masq = true;
    natted.stp = false;
    natted.device_ifs = {"eth1", "eth2"};
    PortGroupInfos groups = {{5, plain}, {7, natted}};

    RecordingHandler handler;
    testsupport::LogCapture log;
    writer().bridgeUp(groups);
    writer().portGroupMapping({{"10.1.0.0/16", {7, 9, 5}}, {"10.2.0.0/16", {9}}}, groups);

    // "mac_masq" is written as the string "0" or "1" and "stp" as a bool. "snat" appears only in
    // the second entry.
    EXPECT_EQ(handler.at(0).rawText(),
              "{\"msg\": \"bridge_up\",\"port_groups\":["
              "{\"ovl_id\":5,\"index\":1,\"ovl_ns\":\"ns5\",\"bridge_device\":\"br5\",\"bridge_device_mac\":"
              "\"02:00:00:00:00:05\",\"tap_device\":\"tap5\",\"mac_masq\":\"0\",\"stp\":true,\"device_ifs\":[]},"
              "{\"ovl_id\":7,\"index\":2,\"ovl_ns\":\"ns5\",\"bridge_device\":\"br5\",\"bridge_device_mac\":"
              "\"02:00:00:00:00:05\",\"tap_device\":\"tap5\",\"mac_masq\":\"1\",\"stp\":false,\"snat\":true,"
              "\"device_ifs\":[\"eth1\",\"eth2\"]}]}\n");
    // Each ovl_id becomes its group's index, in order: 7 becomes 2 and 5 becomes 1. The unknown 9
    // is dropped, leaving the second list empty.
    EXPECT_EQ(handler.at(1).rawText(),
              "{\"msg\": \"port_group_mapping\",\"map\":[{\"ip\":\"10.1.0.0/16\",\"groups\":[2,"
              "1]},{\"ip\":\"10.2.0.0/16\",\"groups\":[]}]}\n");
    // One error is logged per unknown ovl_id occurrence: 9 appears twice, so two lines.
    EXPECT_EQ(log.lines(), (std::vector<std::string> {"ERROR Port group info not found: ovl_id=9",
                                                      "ERROR Port group info not found: ovl_id=9"}));
}

TEST(HipConfigFifoWriter, MessagesBeforeTheHandlerRegisteredAreLost)
{
    // Sent while no handler is registered, so it never reaches the handler below.
    writer().setManaged();
    RecordingHandler handler;
    writer().setUnmanaged();
    EXPECT_EQ(handler.at(0).rawText(), "{\"msg\": \"unmanaged\"}\n");
}

} // namespace
