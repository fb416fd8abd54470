// The management client with its real cache and the real plug-in against
// the management server stand-in (10.77.0.1 in a namespace of its own): a
// managed device subscribes what its channels name, fetches the peer's
// certificate, and configures the plug-in in full, then by deltas.
#include "hipcfg/engine_services.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "M2SandboxDevice.h"
#include "chanmodel/M2Utils.h"
#include "channels/M2ConfigReceiver.h"
#include "device/DeviceUtils.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hipcfg/ConfigMsgHandler.h"
#include "hipcfg/HipConfigMsgDirectWriter.h"
#include "hipcfg/MapClientMsgDirectWriter.h"
#include "integration/OverlayTunnel.h"
#include "features/Curler.h"
#include "mgmt/M2Client.h"
#include "support/ManagementServerStandin.h"
#include "support/PluginConf.h"
#include "support/ProgramPaths.h"
#include "support/QuietPluginCallbacks.h"
#include "support/VethNamespace.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ManagementServerStandin;

using testsupport::kQuietCallbacks;

// The plug-in's queue as the client reaches it: every text is kept (with
// when it came) and handed on to the plug-in's worker.
class ForwardToPlugin : public MessageHandler<JsonMessage> {
public:
    ForwardToPlugin() : MessageHandler<JsonMessage>("test-forward") {}
    void post(JsonMessage* message) override
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            texts_.emplace_back(std::chrono::steady_clock::now(), message->rawText());
        }
        ConfigMsgHandler::getInstance()->post(message);
    }
    void handle(JsonMessage*) override {}

    // When the first text holding `part` came, if one did.
    bool find(const std::string& part, std::chrono::steady_clock::time_point& at)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& [when, text] : texts_)
            if (text.find(part) != std::string::npos) {
                at = when;
                return true;
            }
        return false;
    }

    // How long before the first text holding `part` the text ahead of it came.
    std::chrono::steady_clock::duration quietBefore(const std::string& part)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (size_t i = 1; i < texts_.size(); ++i)
            if (texts_[i].second.find(part) != std::string::npos)
                return texts_[i].first - texts_[i - 1].first;
        return {};
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> texts_;
};

// The client as the client thread runs it: the delayed pass once a second,
// and on a reconnection request a disconnect, a pause and a new connection.
class RunningClient : public M2Client {
public:
    RunningClient()
    {
        reconnectDelayBase = 1;
        reconnectDelayRange = 0;
        firstDelayRange = 0;
    }
    ~RunningClient() override
    {
        stopping = true;
        if (thread_.joinable())
            thread_.join();
        disconnect(false);
    }
    void start()
    {
        disconnected();
        connect();
        thread_ = std::thread([this] {
            while (!stopping) {
                doDelayed();
                if (isReconnectRequested()) {
                    disconnect(false);
                    std::this_thread::sleep_for(200ms);
                    if (!stopping)
                        connect();
                }
                std::this_thread::sleep_for(1s);
            }
        });
    }

private:
    std::atomic<bool> stopping {false};
    std::thread thread_;
};

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(M2ClientSandbox, AManagedDeviceIsConfiguredFromTheServersChannels)
{
    testsupport::VethNamespace veth("m2c");
    veth.setUp({"10.77.0.2/24"}, {"10.77.0.1/24"}, 1500);

    // This device (peer 20) and its peer (21), whose certificate only the
    // server has.
    mgmttest::SandboxDevice device;
    std::string error;
    ASSERT_TRUE(device.stage(error)) << error;
    const overlaytest::NodeIdentity& self = device.self;
    const overlaytest::NodeIdentity& peer = device.peer;
    const std::string profile = device.profile;
    testsupport::TestIdentity& identity = mgmttest::identity();
    std::filesystem::create_directories(profile + "peer_certs");
    std::filesystem::copy_file(mgmttest::certificates().trusted.file("ca.pem"), profile + "ca-certs/server-ca.pem");
    testsupport::TestCa::run({"openssl", "rehash", profile + "ca-certs"});
    std::ofstream(profile + "mapconfig.static") << "map_uri=https://10.77.0.1:8096\n";

    // The plug-in, fed through the recording queue.
    hipcfg_install_engine_services();
    testsupport::PluginConf plugin;
    read_conf_file(&plugin.conf, (profile + "hip.conf").c_str());
    ASSERT_EQ(0, hipcfg_init(&plugin.conf, &kQuietCallbacks));
    ForwardToPlugin forward;
    HipConfigMsgDirectWriter::setHandler(&forward);
    std::vector<std::string> features;
    std::mutex featuresLock;
    setM2ConfigReceiver([&](const std::string& text) {
        std::lock_guard<std::mutex> guard(featuresLock);
        features.push_back(text);
    });

    // The server's store: the overlay of the two devices, the own attributes
    // managed, and no certificate named by the own peer channel.
    std::string channels = device.channels();
    channels = std::regex_replace(channels, std::regex(R"(\{"peer_id": 20\})"), R"({"managed": true, "peer_id": 20})");
    channels = std::regex_replace(channels, std::regex(", \"cert_digest\": \"" + self.digest + "\""), "");
    std::string certificate = fileText(device.b.profileDir() + "device.pem");
    std::string certificates =
        "{\"" + peer.digest + "\": \"" + std::regex_replace(certificate, std::regex("\n"), "\\n") + "\"}";
    testsupport::TempDir work;
    ManagementServerStandin::Options options;
    options.cert = mgmttest::certificates().trusted.file("server.pem");
    options.key = mgmttest::certificates().trusted.file("server.key");
    options.clientCa = identity.caCertificatePath();
    options.httpsPort = 443;
    options.lines = true;
    options.listen = "10.77.0.1";
    options.netns = veth.name();
    options.scenario = work.write("scenario.json", R"({"shared_key": "k1", "new_session": {"status": "success",
        "managed": true, "instance_uid": "i1", "version": "2.1.0"}, "channels": )" +
                                                       channels + R"(, "certificates": )" + certificates + "}");
    ManagementServerStandin server(options);

    RunningClient client;
    client.start();

    // Every channel the documents name is subscribed, and the certificate
    // fetched once.
    const std::string uid = self.uid;
    auto sentLines = [&](const std::string& part) {
        int n = 0;
        for (const std::string& event : server.lineEvents())
            n += event.find("\"event\": \"line\"") != std::string::npos && event.find(part) != std::string::npos;
        return n;
    };
    for (const std::string& channel :
         {"nodrik:" + uid + ":devices", "nodrik:" + uid + ":policy", std::string("peer:20:attributes"),
          std::string("peer:21:attributes"), std::string("system::attributes"), std::string("overlay:7:attributes"),
          std::string("device_group:1:attributes"), std::string("device_group:2:attributes")})
        EXPECT_TRUE(testsupport::waitFor([&] { return sentLines("subscribe") && sentLines(channel) >= 1; })) << channel;
    const std::string certPath = profile + "peer_certs/" + peer.digest;
    ASSERT_TRUE(testsupport::waitFor([&] { return std::filesystem::exists(certPath); })) << [&] {
        std::string all;
        for (const std::string& event : server.lineEvents())
            all += event.substr(0, 300) + "\n";
        return all;
    }();
    EXPECT_EQ(1, sentLines("get "));
    EXPECT_EQ(1, sentLines(peer.digest));
    struct stat info {};
    ASSERT_EQ(0, stat(certPath.c_str(), &info));
    EXPECT_EQ(0640u, info.st_mode & 0777);
    EXPECT_EQ(peer.digest, M2Utils::getFingerprint(certPath));

    // The full configuration follows the last answer after the delay, and the
    // plug-in's next tick shows the peer.
    std::chrono::steady_clock::time_point fullAt;
    ASSERT_TRUE(testsupport::waitFor([&] { return forward.find(R"("type": "full")", fullAt); }));
    // The last delta came with the last answers; the once-a-second pass
    // performs the update two seconds after the last change. Those seconds
    // are whole ones: a change late in a second is followed little more than
    // a second later, and the delta's own hand-over may come a moment after
    // the change.
    EXPECT_GE(forward.quietBefore(R"("type": "full")"), 500ms);
    EXPECT_LE(forward.quietBefore(R"("type": "full")"), 4s);
    EXPECT_TRUE(testsupport::waitFor([&] {
        return fileText(profile + "hip.state").find(peer.hit) != std::string::npos;
    })) << fileText(profile + "hip.state");
    {
        std::lock_guard<std::mutex> guard(featuresLock);
        bool full = false;
        for (const std::string& text : features)
            full = full || text.find(R"("type": "full")") != std::string::npos;
        EXPECT_TRUE(full);
    }
    EXPECT_TRUE(std::filesystem::exists(profile + "m2_cache"));
    const std::string subscriptions = fileText(profile + "m2_subscriptions");
    EXPECT_NE(std::string::npos, subscriptions.find("peer:21:attributes Subscribed")) << subscriptions;
    EXPECT_EQ(std::string::npos, subscriptions.find("SubscribeSent")) << subscriptions;
    for (size_t at = 0, end; (end = subscriptions.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_NE(std::string::npos, subscriptions.substr(at, end - at).find(" Subscribed"))
            << subscriptions.substr(at, end - at);

    // A pushed change reaches the plug-in as a delta at once. The stand-in
    // answers its control command after it sent the update, so the time
    // counts from a moment when the update was already on its way, and the
    // stand-in's own pace does not count against the device.
    ASSERT_TRUE(server.control(R"(push peer:21:attributes {"underlay_ip":"10.77.1.9"})"));
    const auto pushed = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point deltaAt;
    ASSERT_TRUE(testsupport::waitFor([&] { return forward.find("10.77.1.9", deltaAt); }));
    EXPECT_LT(deltaAt - pushed, 1s);
    EXPECT_TRUE(forward.find(R"("type": "delta")", deltaAt));

    // The session start described the device to a server older than 2.1.3.
    EXPECT_EQ(1, sentLines("nodrik_info"));
    EXPECT_EQ(1, sentLines(R"(\"data\"],)"));

    // A feature's upload with the client's HTTPS settings reaches the server
    // by its name with the device's certificate.
    std::unique_ptr<JsonHash> upload = client.makeAuthenticatedCurlConfig("/api/v1/upload");
    ASSERT_NE(nullptr, upload);
    EXPECT_EQ("https://10.77.0.1/api/v1/upload", upload->getString("url"));
    upload->setString("method", "POST");
    upload->setInt("timeout_s", 20);
    auto* parts = new JsonArray();
    auto* part = new JsonHash();
    part->setString("name", "report");
    part->setString("data", "contents");
    parts->append(part);
    upload->set("formparts", parts);
    Curler curler;
    curler.configure(*upload);
    curler.doRequest();
    EXPECT_EQ(200, curler.getHttpCode()) << curler.getStatus() << " " << curler.getError();
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(1u, requests.size());
    std::string deviceCn;
    for (const std::string& event : server.lineEvents())
        if (deviceCn.empty() && event.find("\"event\": \"connect\"") != std::string::npos)
            deviceCn = event.substr(event.find("\"client_cn\""));
    ASSERT_FALSE(deviceCn.empty());
    deviceCn = deviceCn.substr(0, deviceCn.find_first_of(",}"));
    EXPECT_NE(std::string::npos, requests[0].find(deviceCn)) << requests[0] << " " << deviceCn;
    EXPECT_NE(std::string::npos, requests[0].find("\"part.0.name\": \"report\"")) << requests[0];

    // The plug-in's reconnect request ends the session and starts another.
    MapClientFifoWriter::getInstance()->sendMessage("{\"msg\": \"reconnect\"}\n");
    EXPECT_EQ(1, sentLines("end_session"));
    EXPECT_TRUE(testsupport::waitFor([&] { return sentLines("new_session") == 2; }));

    HipConfigMsgDirectWriter::setHandler(nullptr);
    setM2ConfigReceiver(nullptr);
}

} // namespace
