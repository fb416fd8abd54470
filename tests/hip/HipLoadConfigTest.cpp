/*
 * Checks that hip_load_config reads command-line options and a configuration file, hands the
 * global HCNF and the caller's callbacks to the installed plugin's init, takes the plugin's host
 * identity and sizes the association table. The plugin hooks are captureless lambdas, so they
 * share state with the tests only through the global loadPlugin, which SetUp resets. TearDown
 * frees the table and restores option and configuration defaults so no test sees another's state.
 */
#include "hip/hip_load_config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HipTestKeys.h"
#include "hip/hip_assoc.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "support/HipcfgDouble.h"
#include "support/NkLogRecorder.h"
#include "support/TempDir.h"

namespace {

// init_result is what init returns and identity is what getHostIdentity hands back; conf and
// callbacks record the arguments init received.
struct LoadPlugin {
    int init_result = 0;
    hi_node* identity = nullptr;
    hip_conf* conf = nullptr;
    const hipcfg_callbacks* callbacks = nullptr;
} loadPlugin;

hipcfg_ops loadPluginOps()
{
    hipcfg_ops ops {};
    ops.init = [](hip_conf* conf, const hipcfg_callbacks* callbacks) {
        loadPlugin.conf = conf;
        loadPlugin.callbacks = callbacks;
        conf->nodrik_heartbeat_time.store(10);
        return loadPlugin.init_result;
    };
    ops.getHostIdentity = [] { return loadPlugin.identity; };
    return ops;
}

class HipLoadConfig : public ::testing::Test {
protected:
    testsupport::InstalledHipcfg installed {loadPluginOps()};

    void SetUp() override { loadPlugin = LoadPlugin {}; }
    void TearDown() override
    {
        hip_assoc_table_free();
        my_hi_head = nullptr;
        hip_options_defaults();
        hip_conf_defaults(&HCNF);
    }

    // argv[0] is the program name, as on a real command line; the pointers in argv point into
    // args, which outlives the call.
    int load(std::vector<std::string> args)
    {
        args.insert(args.begin(), "hip");
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        return hip_load_config(static_cast<int>(argv.size()), argv.data(), &callbacks);
    }

    hipcfg_callbacks callbacks {nullptr, hipd_is_running, nullptr};
    testsupport::TempDir dir;
    testsupport::NkLogRecorder log;
};

TEST_F(HipLoadConfig, OptionsFileIdentityAndTable)
{
    hiptest::HiPtr own = hiptest::rsaIdentity();
    loadPlugin.identity = own.get();
    std::string conf = dir.write("hip.conf", "max_hits=3\nsa_stats_interval=5\n");
    ASSERT_EQ(load({"-vv", "-nr", "-p", "4000", "-conf", conf}), 1);
    EXPECT_EQ(hip_options.debug, BasicLog::TRACE);
    EXPECT_EQ(hip_options.no_retransmit, 1);
    EXPECT_TRUE(log.has("INFO Setting options: daemon = no  debug level = TRACE no_retransmit = yes"));
    EXPECT_TRUE(log.has("INFO Using configuration file:\t" + conf));
    EXPECT_EQ(loadPlugin.conf, &HCNF);
    EXPECT_EQ(loadPlugin.callbacks, &callbacks);
    EXPECT_EQ(HCNF.nodrik_heartbeat_time.load(), 10);
    EXPECT_EQ(get_preferred_hi(my_hi_head), own.get());
    EXPECT_EQ(hip_assoc_table_size, 3);
    EXPECT_EQ(hip_bw_history_count, 6);
}

TEST_F(HipLoadConfig, FailsWithoutPluginOrIdentity)
{
    // First init fails, then init succeeds but the plugin has no identity. Each load returns 0 and
    // leaves the association table unallocated.
    std::string conf = dir.write("hip.conf", "");
    loadPlugin.init_result = -1;
    EXPECT_EQ(load({"-conf", conf}), 0);
    EXPECT_TRUE(log.has("ERROR Error initializing hip config."));
    loadPlugin.init_result = 0;
    EXPECT_EQ(load({"-conf", conf}), 0);
    EXPECT_TRUE(log.has("ERROR Error retrieving host identity from cert"));
    EXPECT_EQ(hip_assoc_table, nullptr);
}

TEST_F(HipLoadConfig, UnknownOptionPrintsUsageAndEnds)
{
    // An unknown option prints usage and exits with code 0, so the call runs in a death-test child
    // process.
    EXPECT_EXIT(load({"-t", "5"}), ::testing::ExitedWithCode(0), "");
}

} // namespace
