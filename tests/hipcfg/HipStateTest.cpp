// The state files the loader writes: "hip.state" with the engine tables and
// the HA role, and "peers". Each load runs in a child process of its own (the
// plug-in exists once per process); the parent reads the files it left.
#include "hipcfg/engine_services.h"
#include "hipcfg/HipConfigPlugin.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TestIdentity.h"

namespace {

// Runs at static initialization, so the host and engine services are in place before any test and
// are inherited by every child; the comma expression runs both calls and yields true.
const bool hostServicesInstalled = (DeviceUtils::installHostServices(), hipcfg_install_engine_services(), true);

bool running()
{
    return true;
}
// Callback table for hipcfg_init; only its middle entry is set, to a function that always answers
// true.
const hipcfg_callbacks kEngine = {nullptr, running, nullptr};

class HipState : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::TestIdentity identity;
        // Each test starts from a device identity numbered 7, a CA folder and HA keys in a fresh
        // folder; the error text explains a failure.
        ASSERT_TRUE(identity.writeDevice(dir.path(), "7") && identity.writeCaFolder(dir.path()) &&
                    identity.writeHaKeys(dir.path()))
            << identity.error();
        // An empty hip.conf gives read_conf_file in load a file to read.
        dir.write("hip.conf", "");
    }

    // Runs the body in a child whose daemon folders are the test folder.
    void inChild(const std::function<void()>& body)
    {
        testsupport::ChildResult child = testsupport::runInChild([&] {
            // The trailing slash is needed because load appends "hip.conf" straight onto
            // QVR_HIP_DIR.
            for (const char* name : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
                setenv(name, (dir.path() + "/").c_str(), 1);
            body();
        });
        // The child's stdout and stderr are shown when it crashed or exited nonzero.
        EXPECT_TRUE(child.exited && child.exitStatus == 0) << child.out << child.err;
    }

    std::string load()
    {
        inChild([] {
            hip_conf conf;
            read_conf_file(&conf, (getenv("QVR_HIP_DIR") + std::string("hip.conf")).c_str());
            // The exit status carries hipcfg_init's result, with any nonzero result mapped to 1,
            // which inChild reports as a failure.
            exit(hipcfg_init(&conf, &kEngine) == 0 ? 0 : 1);
        });
        // The parent reads hip.state only after the child has exited.
        return testsupport::readFile(dir.file("hip.state"));
    }

    // Returns the whole line that begins with start, or "" if there is none; "\n" + start matches
    // only at line starts, and the fallback covers the first line. Example: text "a=1\n   _x=2\n"
    // with start "   _x=" finds at=3 and returns substr(4, 11-3-1), which is "   _x=2".
    static std::string line(const std::string& text, const std::string& start)
    {
        size_t at = text.find("\n" + start);
        if (at == std::string::npos)
            return text.compare(0, start.size(), start) == 0 ? text.substr(0, text.find('\n')) : "";
        return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    }

    testsupport::TempDir dir;
};

TEST_F(HipState, WithoutHaTheStateHasNoHaLinesAndTheOwnLsiMapping)
{
    std::string state = load();
    // The device number 7 written in SetUp appears in the nkuid.
    EXPECT_EQ(line(state, "   _nkuid="), "   _nkuid=BHI@32473#7");
    EXPECT_EQ(line(state, "   _ha_mode="), "");
    EXPECT_EQ(line(state, "   _ha_active="), "");
    EXPECT_EQ(line(state, "_device_map_v4:"), "_device_map_v4:");
    // Some entry keyed by a /32 address must be present.
    EXPECT_NE(state.find("/32]="), std::string::npos) << state;
    EXPECT_EQ(line(state, "_allowed_peers:"), "_allowed_peers:<empty>");
    // The 15 characters are "_vlan_configs:" and its newline, so the file ends with that heading
    // and has no entries after it.
    EXPECT_EQ(state.substr(state.size() - 15), "_vlan_configs:\n");
    EXPECT_EQ(line(testsupport::readFile(dir.file("peers")), "local.nkuid="), "local.nkuid=BHI@32473#7");
}

TEST_F(HipState, AnInactiveSecondaryShowsItsRole)
{
    // The HA file names this device (#7) as the secondary and another device as the primary.
    dir.write("ha.conf", R"({"ha_id":"pair-1","primary_bhiuid":"BHI@32473#9","secondary_bhiuid":"BHI@32473#7"})");
    std::string state = load();
    EXPECT_EQ(line(state, "   _ha_mode="), "   _ha_mode=secondary");
    EXPECT_EQ(line(state, "   _ha_active="), "   _ha_active=false");
}

TEST_F(HipState, AnEmptyDeviceMapIsMarkedOnItsHeadingLine)
{
    inChild([] {
        HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
        // writeHipState is called directly on a plug-in that was never loaded, while hipCfgLock is
        // held through RwLockGuard.
        RwLockGuard hold(&hipCfgLock, true);
        plugin.writeHipState();
    });
    std::string state = testsupport::readFile(dir.file("hip.state"));
    EXPECT_EQ(line(state, "_device_map_v4:"), "_device_map_v4:<empty>");
    EXPECT_EQ(line(state, "_nodrik2LlipMap:"), "_nodrik2LlipMap:<empty>");
    EXPECT_EQ(line(state, "   _DN="), "   _DN=");
}

} // namespace
