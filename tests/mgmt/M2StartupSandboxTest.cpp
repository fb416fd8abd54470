// Start-up order with the real plug-in: the plug-in's hello, sent by
// hipcfg_init before the dispatcher exists, waits in the plug-in's writer; the
// dispatcher takes it when it registers, and the plug-in then gets the one
// "initial" configuration of the saved channel cache and shows the peer.
#include "hipcfg/engine_services.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "M2SandboxDevice.h"
#include "chanmodel/M2Utils.h"
#include "common/JsonUtil.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hipcfg/ConfigMsgHandler.h"
#include "hipcfg/HipConfigMsgDirectWriter.h"
#include "mgmt/M2Client.h"
#include "mgmt/M2MsgHandler.h"
#include "support/PluginConf.h"
#include "support/QuietPluginCallbacks.h"
#include "support/WaitFor.h"

namespace {

// The plug-in's queue as the client reaches it: texts kept, then handed on.
class ForwardToPlugin : public MessageHandler<JsonMessage> {
public:
    ForwardToPlugin() : MessageHandler<JsonMessage>("test-forward") {}
    void post(JsonMessage* message) override
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            texts_.push_back(message->rawText());
        }
        ConfigMsgHandler::getInstance()->post(message);
    }
    void handle(JsonMessage*) override {}
    int count(const std::string& part)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        int n = 0;
        for (const std::string& text : texts_)
            n += text.find(part) != std::string::npos;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(M2StartupSandbox, TheEarlyHelloBringsThePluginTheSavedInitialConfiguration)
{
    mgmttest::SandboxDevice device;
    std::string error;
    ASSERT_TRUE(device.stage(error)) << error;
    const std::string& profile = device.profile;
    std::filesystem::create_directories(profile + "peer_certs");
    std::filesystem::copy_file(device.b.profileDir() + "device.pem", profile + "peer_certs/" + device.peer.digest);

    // The channel store an earlier run saved.
    std::unique_ptr<JsonNode> parsed(JsonUtil::parse(device.channels()));
    ASSERT_TRUE(parsed && parsed->asHash());
    {
        std::ofstream saved(profile + "m2_cache");
        saved << "{\"instance_id\":\"i1\"}\n";
        for (const auto& [name, data] : parsed->asHash()->entries())
            saved << "{\"channel\":" << JsonString(name).toJson() << ",\"marker\":\"m1\",\"data\":" << data->toJson()
                  << "}\n";
    }

    // The plug-in starts first; its hello finds no dispatcher.
    hipcfg_install_engine_services();
    testsupport::PluginConf plugin;
    read_conf_file(&plugin.conf, (profile + "hip.conf").c_str());
    ASSERT_EQ(0, hipcfg_init(&plugin.conf, &testsupport::kQuietCallbacks));
    ForwardToPlugin forward;
    HipConfigMsgDirectWriter::setHandler(&forward);

    M2Client client;
    M2MsgHandler dispatcher(client);
    dispatcher.start();
    ASSERT_TRUE(testsupport::waitFor([&] {
        return fileText(profile + "hip.state").find(device.peer.hit) != std::string::npos;
    })) << fileText(profile + "hip.state");
    dispatcher.stop();
    EXPECT_EQ(1, forward.count(R"("type": "initial")"));
    EXPECT_EQ(0, forward.count(R"("type": "full")"));
    HipConfigMsgDirectWriter::setHandler(nullptr);
}

} // namespace
