/*
 * Tests the process-wide table of host operations returned by hostServices(). Calling an operation
 * that was never installed aborts with a message naming it, which death tests check.
 * installHostServices merges: it replaces only the callables set in the given HostServices and
 * keeps the earlier ones.
 */
#include "common/HostServices.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Each death test re-runs the program from its start, so it sees the services
// as a program that never installed them.
class HostServicesTest : public ::testing::Test {
protected:
    // Set in SetUp so the style is in force before any EXPECT_DEATH in the fixture runs.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(HostServicesTest, OperationsCalledBeforeInstallationAbortWithTheirName)
{
    // The second argument is a regular expression matched against the dying child's standard
    // error.
    EXPECT_DEATH(hostServices().configPath("hip.conf"), "host services not installed: configPath");
    EXPECT_DEATH(hostServices().statePath("hipvars.txt"), "host services not installed: statePath");
    EXPECT_DEATH(hostServices().appConfPath(), "host services not installed: appConfPath");
    EXPECT_DEATH(hostServices().resolvePaths(), "host services not installed: resolvePaths");
    EXPECT_DEATH(hostServices().hipRunning(), "host services not installed: hipRunning");
    EXPECT_DEATH(hostServices().restartDaemon(), "host services not installed: restartDaemon");
}

TEST_F(HostServicesTest, InstallationReplacesOnlyTheOperationsItSets)
{
    HostServices paths;
    paths.configPath = [](const std::string& name) { return "/etc/qvr/" + name; };
    installHostServices(paths);
    HostServices engine;
    engine.hipRunning = [] { return true; };
    // This second install sets only hipRunning, so configPath from the first install must survive.
    installHostServices(engine);

    EXPECT_EQ(hostServices().configPath("hip.conf"), "/etc/qvr/hip.conf");
    EXPECT_TRUE(hostServices().hipRunning());
    // The death child re-runs this test up to this point, so both installs happen in it too.
    // Neither install set statePath.
    EXPECT_DEATH(hostServices().statePath("hipvars.txt"), "host services not installed: statePath");
}

} // namespace
