// The configuration pipe of a running daemon: started only with
// QVR_CONFIG_FIFO=1, it hands a "config" line to the plug-in as the
// management client would.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/FifoLine.h"
#include "support/HipDaemonFixture.h"
#include "support/ScopedEnvironment.h"

namespace {

namespace fs = std::filesystem;
using testsupport::waitFor;

const std::string kRunDir = "/run/qvr-fifo-test/";
const std::string kPipe = kRunDir + "hipconfig-fifo";

class HipConfigFifo : public testsupport::HipDaemonFixture {
protected:
    void SetUp() override
    {
        HipDaemonFixture::SetUp();
        // The plug-in's first log line of a configuration is a TRACE record.
        testsupport::writeTextFile(kProfiles + "office/nodrik.conf", "log_level=TRACE\nlog_dest=hip.log\n");
        fs::create_directories(kRunDir);
        // The daemon inherits the environment of the test.
        environment.set("QVR_RUN_DIR", kRunDir);
    }
    void TearDown() override
    {
        environment.restore();
        fs::remove_all(kRunDir);
        HipDaemonFixture::TearDown();
    }

    testsupport::ScopedEnvironment environment;
};

TEST_F(HipConfigFifo, AConfigLineReachesThePlugIn)
{
    environment.set("QVR_CONFIG_FIFO", "1");
    testsupport::HipDaemonProcess daemon({});
    ASSERT_TRUE(waitFor([] { return running(); }, std::chrono::seconds(60))) << daemon.err();
    struct stat info {};
    ASSERT_EQ(stat(kPipe.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);

    ASSERT_TRUE(testsupport::writeFifoLine(kPipe, "{ \"msg\": \"config\",\"type\": \"initial\",\"config\":{}}",
                                          testsupport::scaled(std::chrono::seconds(30))));
    EXPECT_TRUE(waitFor([] { return log().find("HipConfigPlugin::handleConfig()") != std::string::npos; },
                        std::chrono::seconds(30)))
        << log();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

TEST_F(HipConfigFifo, WithoutTheSwitchThereIsNoPipe)
{
    testsupport::HipDaemonProcess daemon({});
    ASSERT_TRUE(waitFor([] { return running(); }, std::chrono::seconds(60))) << daemon.err();
    // The plug-in is loaded by the time the daemon runs.
    EXPECT_FALSE(fs::exists(kPipe));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

} // namespace
