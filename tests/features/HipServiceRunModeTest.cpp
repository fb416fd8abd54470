/*
 * Tests how the service derives its run mode and records it. The sources are marker files in the
 * configuration directory, a diag directory in the working directory, and the HA feature's role
 * answers. The mode is written word by word to the run_mode file, and changes are broadcast to the
 * listed features. The fixture points every program path at one temporary folder and makes it the
 * working directory. It also forgets any service instance, disables all registered features, and
 * resets the HA answers and management client hooks. The factory-reset tests install hooks that
 * record their calls and then check which files and global state entries are gone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "RecordingFeatures.h"
#include "common/FileUtils.h"
#include "common/StatusVars.h"
#include "features/HipService.h"
#include "features/ManagementClientHooks.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"

namespace {

using testsupport::featureEvents;
using testsupport::recordingHa;

// The configuration, state and working directories are one temporary
// folder; each test starts from an empty one and a fresh service.
class RunMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved so TearDown can move the process back out of the temporary folder.
        char here[4096];
        ASSERT_NE(nullptr, getcwd(here, sizeof here));
        previousDir = here;
        paths.pointAt(folder.path());
        ASSERT_EQ(0, chdir(folder.path().c_str()));
        HipService::forgetInstance();
        // All registered features start disabled, so a test sees only what the service it creates
        // enables.
        for (auto& [name, feature] : featureRegistry())
            feature->setEnabled(false);
        recordingHa.primary = recordingHa.secondary = recordingHa.active = false;
        installManagementClientHooks({});
    }

    void TearDown() override
    {
        HipService::forgetInstance();
        installManagementClientHooks({});
        ASSERT_EQ(0, chdir(previousDir.c_str()));
    }

    // The appliance kind lists the HA feature, so its answers count.
    HipService& applianceService()
    {
        // KTR-470 gives the kind whose feature list includes HA (see HipServiceTest), so the HA
        // answers reach the run mode. The events of the initial load are cleared so that a test
        // sees only its own.
        HipService::initWithModel("KTR-470");
        featureEvents().clear();
        return *HipService::instance();
    }

    std::string runModeFile() { return testsupport::readFile(folder.file("run_mode")); }

    testsupport::TempDir folder;
    testsupport::PointedPaths paths;
    std::string previousDir;
};

TEST_F(RunMode, WithoutSourcesTheDeviceIsProtected)
{
    HipService::initWithModel("APPkv");
    EXPECT_EQ(0x1u, HipService::instance()->getRunMode());
    // With no source present only the protected bit 0x1 is set. The file holds one word per line,
    // followed by an empty line.
    EXPECT_EQ("protected\n\n", runModeFile());
}

TEST_F(RunMode, DirectoryNamedTransparentModeCountsAsAbsent)
{
    // Only a regular file counts: a directory under the same name leaves the mode at protected.
    ASSERT_EQ(0, mkdir(folder.file("transparent_mode").c_str(), 0755));
    HipService::initWithModel("APPkv");
    EXPECT_EQ(0x1u, HipService::instance()->getRunMode());
}

TEST_F(RunMode, EverySourceSetsItsBitAndItsWord)
{
    HipService& service = applianceService();
    folder.write("transparent_mode", "");
    folder.write("factory_reset", "reset");
    // Relative path: diag is created in the working directory, which SetUp made the temporary
    // folder.
    ASSERT_EQ(0, mkdir("diag", 0755));
    recordingHa.primary = recordingHa.active = true;

    service.loadRunMode();
    // 0x2D0002 is 2949122, the number in the event below. It contains ha_primary 0x80000 and
    // ha_active 0x200000 from the next test's table, and the protected bit 0x1 is no longer set.
    EXPECT_EQ(0x2D0002u, service.getRunMode());
    EXPECT_EQ("transparent\ndiag\nfactory_reset\nha_primary\nha_active\n\n", runModeFile());
    // One runModeChanged event for each of the seven listed features, HipConfig first.
    EXPECT_EQ("runModeChanged 1->2949122 HipConfig", featureEvents().front());
    EXPECT_EQ(7u, featureEvents().size());
    EXPECT_TRUE(service.isDiagMode());
    EXPECT_FALSE(service.isHaStandby());
}

TEST_F(RunMode, HaRolesGiveOneRoleBitAndStandbyWithoutActive)
{
    HipService& service = applianceService();
    struct Case {
        bool primary, secondary, active;
        uint32_t haBits;
        bool standby;
    };
    // Primary outranks secondary: both true gives only 0x80000. Secondary with active gives
    // 0x100000 | 0x200000 = 0x300000. Standby means a role without active, and active alone adds
    // 0x200000 with no role bit.
    for (const Case& c : {Case {true, true, false, 0x80000, true}, Case {false, true, false, 0x100000, true},
                          Case {false, true, true, 0x300000, false}, Case {false, false, true, 0x200000, false},
                          Case {false, false, false, 0, false}}) {
        recordingHa.primary = c.primary;
        recordingHa.secondary = c.secondary;
        recordingHa.active = c.active;
        service.loadRunMode();
        EXPECT_EQ(0x1u | c.haBits, service.getRunMode()) << c.primary << c.secondary << c.active;
        EXPECT_EQ(c.standby, service.isHaStandby()) << c.primary << c.secondary << c.active;
    }
}

TEST_F(RunMode, UnchangedReloadWritesAndBroadcastsNothing)
{
    HipService& service = applianceService();
    // The file is deleted so the test can show an unchanged reload does not rewrite it. The only
    // log line is the TRACE comparison, with both modes at 00000001.
    ASSERT_EQ(0, unlink(folder.file("run_mode").c_str()));
    testsupport::LogCapture logs(BasicLog::TRACE);
    service.loadRunMode();
    EXPECT_FALSE(FileUtils::fileExists(folder.file("run_mode")));
    EXPECT_TRUE(featureEvents().empty());
    EXPECT_EQ((std::vector<std::string> {"TRACE HIPService::loadRunMode: old_mode=00000001 run_mode=00000001"}),
              logs.lines());
}

TEST_F(RunMode, FactoryResetRemovesIdentityAndStateEvenWhenThePublishFails)
{
    HipService& service = applianceService();
    std::vector<std::string> calls;
    // Hooks in order: client configuration (left empty here), markFactoryReset, which fails by
    // returning false, and setManaged.
    installManagementClientHooks(
        {{},
         [&](bool blocking) {
             calls.push_back(blocking ? "markFactoryReset(true)" : "markFactoryReset(false)");
             return false;
         },
         [&](bool managed) { calls.push_back(managed ? "setManaged(true)" : "setManaged(false)"); }});
    const std::vector<std::string> removed {"device.key", "device.pem", "idcore.save",
                                            "m2_cache",   "map.state",  "peers"};
    for (const std::string& name : removed)
        folder.write(name, "x");
    folder.write("device_id", "1234");
    globalstate_set("peers", "3");

    // Called with false, the reset keeps device_id. The expected calls show that each reset,
    // whatever its argument, publishes markFactoryReset(true) and then setManaged(false), despite
    // the failed publish.
    service.doFactoryReset(false);
    EXPECT_TRUE(FileUtils::fileExists(folder.file("device_id")));

    service.doFactoryReset(true);
    EXPECT_EQ((std::vector<std::string> {"markFactoryReset(true)", "setManaged(false)", "markFactoryReset(true)",
                                         "setManaged(false)"}),
              calls);
    for (const std::string& name : removed)
        EXPECT_FALSE(FileUtils::fileExists(folder.file(name))) << name;
    EXPECT_FALSE(FileUtils::fileExists(folder.file("device_id")));
    EXPECT_FALSE(FileUtils::fileExists(folder.file("factory_reset")));
    std::string peers;
    // The peers entry in global state is cleared as well as the peers file.
    EXPECT_FALSE(globalstate_get(peers, "peers"));
}

TEST_F(RunMode, FactoryResetClearsTheDeviceIdOfTheConfigurationDirectory)
{
    // The working directory is elsewhere: the id is read from the
    // configuration directory, and that is where the reset removes it.
    HipService& service = applianceService();
    testsupport::TempDir elsewhere;
    elsewhere.write("device_id", "working");
    folder.write("device_id", "1234");
    ASSERT_EQ(0, chdir(elsewhere.path().c_str()));
    service.doFactoryReset(true);
    EXPECT_FALSE(FileUtils::fileExists(folder.file("device_id")));
    EXPECT_TRUE(FileUtils::fileExists(elsewhere.file("device_id")));
}

} // namespace
