// Runs in the test sandbox: /etc/qvr and /tmp/lock are private tmpfs folders.
#include "common/LogSetup.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "common/LogOutput.h"
#include "support/ChildProcess.h"
#include "support/EnvironmentHostServices.h"
#include "support/TempDir.h"

#include "LogTestFiles.h"

using namespace FileUtils;
using logtest::withoutTimes;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// Works on the sandbox's real /etc/qvr/profiles, rebuilt before each test with one profile, p1,
// and removed afterwards.
class LogSetupSandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::installEnvironmentHostServices();
        removeTree("/etc/qvr/profiles");
        ASSERT_TRUE(makeDir("/etc/qvr/profiles", 0755).isOk());
        ASSERT_TRUE(makeDir("/etc/qvr/profiles/p1", 0755).isOk());
    }
    void TearDown() override { removeTree("/etc/qvr/profiles"); }
};

TEST_F(LogSetupSandboxTest, LogFileGoesToTheCurrentProfileElseTheConfigurationDirectory)
{
    struct Case {
        std::string current;
        bool inProfile;
    };
    // ".current" names the profile with a trailing newline. A missing profile and a name that
    // climbs out of the profiles directory both fall back to the configuration directory.
    for (const Case& c : {Case {"p1\n", true}, Case {"gone\n", false}, Case {"../../tmp\n", false}}) {
        ASSERT_TRUE(writeTextFile("/etc/qvr/profiles/.current", c.current, false).isOk());
        removeFile("/etc/qvr/profiles/p1/hip.log");
        TempDir config;
        config.write("nodrik.conf", "log_dest=hip.log\n");
        auto result = testsupport::runInChild([&] {
            drainLogOutput(); // what earlier tests of the program left queued
            setenv("QVR_CONFIG_DIR", (config.path() + "/").c_str(), 1);
            initLogging("idcore");
            QVR_LOG_INFO(getLogger("test"), "hello");
            drainLogOutput();
        });
        EXPECT_EQ("", result.err) << c.current;
        std::string inProfile = readFile("/etc/qvr/profiles/p1/hip.log");
        std::string inConfig = readFile(config.file("hip.log"));
        // withoutTimes replaces each record's time with T. The file starts with the stream's two
        // opening line ends.
        EXPECT_EQ(c.inProfile ? "\n\n[INFO T] hello\n" : "", withoutTimes(inProfile)) << c.current;
        EXPECT_EQ(c.inProfile ? "" : "\n\n[INFO T] hello\n", withoutTimes(inConfig)) << c.current;
        // An empty profile path must never turn the destination into a file at the root.
        EXPECT_FALSE(fileExists("/hip.log"));
    }
}

} // namespace
