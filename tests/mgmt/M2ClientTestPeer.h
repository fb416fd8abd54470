#pragma once

// The management client on a connection without a socket: the test sets
// the session, reads what the client queued and answers as the server.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/M2ConfigReceiver.h"
#include "common/JsonMessage.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigMsgDirectWriter.h"
#include "mgmt/M2Client.h"
#include "support/ProgramPaths.h"
#include "support/RecordingQueue.h"

namespace mgmttest {

class ClientPeer : public M2Client {
public:
    using M2Client::serverCapabilities;
    using M2Client::serverIdentity;
    using M2Client::serverVersion;
    using M2Client::tracker;
    using M2Connection::handlePollData;
    using M2Connection::reconnectRequested;

    void setSession(const std::string& session, const std::string& instance = "I1")
    {
        std::lock_guard<std::mutex> guard(mutex);
        connState = 2;
        sessionId = session;
        instanceId = instance;
    }
    // The addresses and names a connected socket would have given.
    void setEndpoints(const std::string& url, const std::string& server, const std::string& local,
                      const std::string& interfaceName)
    {
        std::lock_guard<std::mutex> guard(mutex);
        serverUrl = url;
        serverAddress = server.empty() ? IpAddr() : IpAddr::fromString(server);
        localAddress = local.empty() ? IpAddr() : IpAddr::fromString(local);
        boundInterface = interfaceName;
    }
    // The texts queued since the last call, which forgets them.
    std::vector<std::string> takeSent()
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> lines;
        for (const auto& message : sendQueue)
            lines.push_back(message->toString(true));
        sendQueue.clear();
        return lines;
    }
    // A line as the server would send it.
    void receive(std::string line)
    {
        line += "\n";
        handlePollData(line.data(), line.size());
    }
    bool takeReconnect()
    {
        std::lock_guard<std::mutex> guard(mutex);
        bool requested = reconnectRequested;
        reconnectRequested = false;
        return requested;
    }
};

// A fresh configuration directory's client state, the receivers recording,
// and a client with session "S1".
class ClientFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = testsupport::programPaths().path();
        DeviceUtils::setDeviceIdentity("dev1");
        for (const char* name : {"m2_cache", "factory_reset", "ostrel_identity", "skip_map_delay", "lastboot",
                                 "m2_subscriptions", "peer_certs"})
            std::filesystem::remove_all(dir + "/" + name);
        std::filesystem::create_directory(dir + "/peer_certs");
        HipConfigMsgDirectWriter::setHandler(&plugin);
        setM2ConfigReceiver([this](const std::string& text) { dispatcher.push_back(text); });
        client = std::make_unique<ClientPeer>();
        client->setSession("S1");
    }
    void TearDown() override
    {
        client.reset();
        HipConfigMsgDirectWriter::setHandler(nullptr);
        setM2ConfigReceiver(nullptr);
    }

    static std::string uid() { return DeviceUtils::getBHI_UID(); }
    static std::string own(const std::string& suffix) { return "nodrik:" + uid() + ":" + suffix; }

    // The id of the queued request whose text holds `part`; "" when none.
    static std::string idOf(const std::vector<std::string>& sent, const std::string& part)
    {
        for (const std::string& line : sent)
            if (line.find(part) != std::string::npos)
                return line.substr(line.find(' ') + 1, line.find(' ', line.find(' ') + 1) - line.find(' ') - 1);
        return std::string();
    }
    // Answers the subscribe of `channel` among `sent` with its data.
    void answer(const std::vector<std::string>& sent, const std::string& channel, const std::string& data,
                const std::string& marker = "m1")
    {
        const std::string id = idOf(sent, "\"channel\":\"" + channel + "\"");
        ASSERT_FALSE(id.empty()) << channel;
        client->receive("status " + id + " S1 {\"channel\":\"" + channel + "\",\"data\":" + data + ",\"marker\":\"" +
                        marker + "\",\"status\":\"success\"}");
    }
    // Runs handleUpdate on a body text.
    void update(const std::string& body)
    {
        std::unique_ptr<JsonNode> parsed(JsonUtil::parse(body));
        ASSERT_TRUE(parsed && parsed->asHash()) << body;
        client->handleUpdate(*parsed->asHash());
    }

    std::string dir;
    testsupport::RecordingQueue plugin;
    std::vector<std::string> dispatcher;
    std::unique_ptr<ClientPeer> client;
};

} // namespace mgmttest
