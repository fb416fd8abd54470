// The devices-basic feature behind the real dispatcher and management client:
// which "config" messages reach it, and the alert and device event it makes,
// as the client queues them on the device's channels.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeOverlayHost.h"
#include "common/FileUtils.h"
#include "hostnet/DevicesBasicFeature.h"
#include "mgmt/M2ClientTestPeer.h"
#include "mgmt/M2MsgHandler.h"
#include "support/ChannelConfig.h"

namespace {

using hostnettest::kDeviceConfig;
using testsupport::with;
using Texts = std::vector<std::string>;

// The dispatcher with its queue handed over by the test, as its thread would.
class QueuedDispatcher : public M2MsgHandler {
public:
    using M2MsgHandler::M2MsgHandler;
    void post(JsonMessage* message) override { queue.emplace_back(message); }
    void drain()
    {
        while (!queue.empty()) {
            std::unique_ptr<JsonMessage> message = std::move(queue.front());
            queue.erase(queue.begin());
            handle(message.get());
        }
    }
    std::vector<std::unique_ptr<JsonMessage>> queue;
};

// hip0 in memory; alerts, device events and posts go to the test's client
// and dispatcher, where the process's host would use the process's own.
class ClientHost : public hostnettest::FakeOverlayHost {
public:
    void publishAlert(JsonHash* alert) override { client->publishAlert(alert); }
    void publishDeviceEvent(const std::string& ip, const std::string& mac) override
    {
        client->publishDeviceEvent(ip, mac);
    }
    void post(JsonMessage* message) override { dispatcher->post(message); }

    M2Client* client = nullptr;
    M2MsgHandler* dispatcher = nullptr;
};

ClientHost host;
// Registered as "DevicesBasic" for the whole program.
DevicesBasicFeaturePluggableImpl feature(host);

class DevicesBasicDispatchTest : public mgmttest::ClientFixture {
protected:
    void SetUp() override
    {
        ClientFixture::SetUp();
        dispatcher = std::make_unique<QueuedDispatcher>(*client);
        host.client = client.get();
        host.dispatcher = dispatcher.get();
        host.requests.clear();
        FileUtils::removeFile(DeviceUtils::getAppConfPath());
        feature.setEnabled(true);
    }
    void TearDown() override
    {
        feature.setEnabled(false);
        host.client = nullptr;
        host.dispatcher = nullptr;
        dispatcher.reset();
        ClientFixture::TearDown();
    }

    void config(const std::string& type, const std::string& text)
    {
        auto parsed = testsupport::channelConfig(text);
        dispatcher->post(
            new JsonMessage(R"({"msg":"config","type":")" + type + R"(","config":)" + parsed->toJson() + "}"));
        dispatcher->drain();
    }
    // The queued publications on the device's channel with that suffix.
    Texts publishedOn(const Texts& sent, const std::string& suffix)
    {
        Texts out;
        for (const std::string& line : sent)
            if (line.find("\"channel\":\"" + own(suffix) + "\"") != std::string::npos)
                out.push_back(line);
        return out;
    }

    std::unique_ptr<QueuedDispatcher> dispatcher;
};

const std::string kActive =
    with(kDeviceConfig, R"("peer_id": 1,)",
         R"("peer_id": 1, "managed": true, "device_activity": {"enabled": true, "seconds": 120},)");

TEST_F(DevicesBasicDispatchTest, OnlyInitialAndFullConfigurationsReachTheFeature)
{
    config("delta", kActive);
    EXPECT_TRUE(host.requests.empty());
    EXPECT_FALSE(FileUtils::fileExists(DeviceUtils::getAppConfPath()));
    EXPECT_TRUE(publishedOn(client->takeSent(), "oru_fasttrack").empty());

    for (const char* type : {"full", "initial"}) {
        SCOPED_TRACE(type);
        FileUtils::removeFile(DeviceUtils::getAppConfPath());
        config(type, kActive);
        EXPECT_EQ("10.9.0.1", DeviceUtils::getAppConfValue("device_ip"));
        EXPECT_FALSE(publishedOn(client->takeSent(), "oru_fasttrack").empty());
    }
}

TEST_F(DevicesBasicDispatchTest, AlertAndDeviceEventGoOutOnTheDeviceChannels)
{
    host.refused.insert("192.0.2.1");
    config("initial", with(kActive, R"("lsi": "1.0.0.9")", R"("lsi": "192.0.2.1")"));
    const Texts sent = client->takeSent();

    const Texts alerts = publishedOn(sent, "oru_publish");
    ASSERT_EQ(1u, alerts.size()) << testing::PrintToString(sent);
    EXPECT_NE(std::string::npos,
              alerts[0].find(R"({"nodrik_alert":{"alert_type":"bad_route","level":"info","next_hop":"192.0.2.1",)"
                             R"("target":"10.1.0.0"}})"))
        << alerts[0];
    const Texts events = publishedOn(sent, "oru_fasttrack");
    ASSERT_EQ(1u, events.size()) << testing::PrintToString(sent);
    EXPECT_NE(std::string::npos,
              events[0].find(R"({"event":"device_event","json":"{\"ip\":\"10.9.0.1\",\"mac\":\"\"}",)"
                             R"("type":"send_data"})"))
        << events[0];

    // A line of the local command pipe is no status this process posted.
    dispatcher->post(new JsonMessage(R"({"msg":"ip_comms","ip":"10.66.0.1","mac":"02:00:00:00:00:01"})"));
    dispatcher->drain();
    EXPECT_TRUE(publishedOn(client->takeSent(), "oru_fasttrack").empty());
}

} // namespace
