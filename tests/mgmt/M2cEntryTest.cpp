// The management client thread of the daemon: it waits for the device
// identity, starts the client with the renewal interval of the application
// configuration, and ends promptly when the daemon stops it.
#include "mgmt/m2c_entry.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigMsgDirectWriter.h"
#include "mgmt/M2Client.h"
#include "support/ProgramPaths.h"
#include "support/RecordingQueue.h"
#include "support/WaitFor.h"

namespace {

class M2cAppThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = testsupport::programPaths().path() + "/";
        for (const char* name : {"peer_certs", "nodrik.conf", "mapconfig.static", "m2_cache", "lastboot"})
            std::filesystem::remove_all(dir + name);
        // Refused at once: the connection never gets a session.
        std::ofstream(dir + "mapconfig.static") << "map_uri=https://127.0.0.1:1\n";
        HipConfigMsgDirectWriter::setHandler(&plugin);
        m2c_init_features();
    }
    void TearDown() override { HipConfigMsgDirectWriter::setHandler(nullptr); }

    // Runs the thread until `ready` holds, stops it and expects it to end
    // well within one of its pauses.
    template <typename Ready>
    void runUntil(Ready ready)
    {
        std::future<void*> thread = std::async(std::launch::async, [] { return m2c_app_thread(nullptr); });
        EXPECT_TRUE(testsupport::waitFor(ready, std::chrono::seconds(10)));
        const auto stopAt = std::chrono::steady_clock::now();
        m2c_app_thread_stop();
        ASSERT_EQ(std::future_status::ready, thread.wait_for(std::chrono::seconds(20))) << "the thread did not end";
        EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(2));
    }

    std::string dir;
    testsupport::RecordingQueue plugin;
};

TEST_F(M2cAppThreadTest, WithoutIdentityWaitsQuietlyAndStopsAtOnce)
{
    DeviceUtils::setDeviceIdentity("");
    runUntil([] { return true; });
    EXPECT_FALSE(std::filesystem::exists(dir + "peer_certs"));
    EXPECT_TRUE(plugin.texts.empty());
}

TEST_F(M2cAppThreadTest, AStopBeforeTheThreadRunsIsKept)
{
    DeviceUtils::setDeviceIdentity("");
    m2c_app_thread_stop();
    std::future<void*> thread = std::async(std::launch::async, [] { return m2c_app_thread(nullptr); });
    EXPECT_EQ(std::future_status::ready, thread.wait_for(std::chrono::seconds(2)));
}

TEST_F(M2cAppThreadTest, StartsTheClientWithTheConfiguredRenewalInterval)
{
    struct Case {
        const char* line; // null: no "map_renew_interval"
        int interval;
    };
    for (const Case& c : {Case {nullptr, 120}, Case {"map_renew_interval=0", 0}, Case {"map_renew_interval=-5", -5},
                          Case {"map_renew_interval=7s", 7}}) {
        SCOPED_TRACE(c.line ? c.line : "(none)");
        std::filesystem::remove_all(dir + "peer_certs");
        std::ofstream conf(dir + "nodrik.conf");
        if (c.line)
            conf << c.line << "\n";
        conf.close();
        DeviceUtils::setDeviceIdentity("dev1");
        plugin.texts.clear();
        M2Client::getInstance().setRenewInterval(-1000);
        runUntil([&] { return std::filesystem::exists(dir + "peer_certs"); });
        EXPECT_EQ(c.interval, M2Client::getInstance().getRenewInterval());
        struct stat st {};
        ASSERT_EQ(0, stat((dir + "peer_certs").c_str(), &st));
        EXPECT_EQ(0750u, st.st_mode & 0777);
        // The plug-in hears of the client before the connection starts.
        ASSERT_FALSE(plugin.texts.empty());
        EXPECT_NE(std::string::npos, plugin.texts.front().find("\"nkm2\""));
    }
}

} // namespace
