// The daemon runs in its active profile directory; without directory
// variables every kind of file is found there.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include "device/DeviceUtils.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"

namespace {

// An absolute directory that SetUp creates and TearDown removes, so the test needs write access
// under /etc.
const std::string kProfileDir = "/etc/qvr/profiles/default";

class ProfileDirectory : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(kProfileDir); }
    void TearDown() override { std::filesystem::remove_all(kProfileDir); }

    // The child clears the four directory variables and moves into the profile directory. It
    // prints the four resolved directories (hip with hip.conf appended) and the application file
    // path, then the captured log lines. If chdir fails, the child prints nothing and the expected
    // text cannot match.
    static testsupport::ChildResult resolveInProfile()
    {
        return testsupport::runInChild([] {
            for (const char* name : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
                unsetenv(name);
            if (chdir(kProfileDir.c_str()) != 0)
                return;
            // An earlier test of the program may have resolved them.
            DeviceUtils::forgetPaths();
            testsupport::LogCapture capture(BasicLog::TRACE);
            std::printf("%s|%s|%s|%s\n", DeviceUtils::getConfigPath("").c_str(), DeviceUtils::getStatePath("").c_str(),
                        DeviceUtils::getRunPath("").c_str(), DeviceUtils::getHipPath("hip.conf").c_str());
            std::printf("%s\n", DeviceUtils::getAppConfPath().c_str());
            for (const std::string& line : capture.lines())
                std::printf("%s\n", line.c_str());
        });
    }
};

// With nodrik.conf present, no trace lines follow the paths.
TEST_F(ProfileDirectory, EveryKindIsTheProfileDirectory)
{
    std::FILE* conf = std::fopen((kProfileDir + "/nodrik.conf").c_str(), "w");
    ASSERT_NE(conf, nullptr);
    std::fclose(conf);

    auto result = resolveInProfile();
    EXPECT_EQ(result.out, "/etc/qvr/profiles/default/|/etc/qvr/profiles/default/|/etc/qvr/profiles/default/|"
                          "/etc/qvr/profiles/default/hip.conf\n"
                          "/etc/qvr/profiles/default/nodrik.conf\n");
}

// Without nodrik.conf, the same paths are printed, followed by four "found working dir" trace
// lines.
TEST_F(ProfileDirectory, WithoutApplicationFileTheDirectoryIsLogged)
{
    auto result = resolveInProfile();
    const std::string found = "TRACE found working dir: dir=/etc/qvr/profiles/default/\n";
    EXPECT_EQ(result.out, "/etc/qvr/profiles/default/|/etc/qvr/profiles/default/|/etc/qvr/profiles/default/|"
                          "/etc/qvr/profiles/default/hip.conf\n"
                          "/etc/qvr/profiles/default/nodrik.conf\n" +
                              found + found + found + found);
}

} // namespace
